// SPDX-License-Identifier: GPL-3.0-or-later
// A TUN device and a transport for driving our WireGuard device from a fuzz
// target: nothing ever arrives by itself (the target hands datagrams to the
// device directly), and what the device sends or writes is kept for the target.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <vector>

#include "lib/wireguard/bind.h"
#include "lib/wireguard/endpoint.h"
#include "lib/wireguard/tun.h"

namespace quorval::fuzz {

// Blocks the calling routine until Close.
class Gate {
 public:
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return closed_; });
  }
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  bool closed() {
    std::lock_guard lock(mu_);
    return closed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
};

// What the device put out, shared between its routines and the target.
struct Outputs {
  std::mutex mu;
  std::deque<std::vector<uint8_t>> sent;     // datagrams to the peer
  std::deque<std::vector<uint8_t>> written;  // packets to the TUN device

  std::deque<std::vector<uint8_t>> TakeSent() {
    std::lock_guard lock(mu);
    return std::exchange(sent, {});
  }
};

class FuzzTun final : public wireguard::TunDevice {
 public:
  explicit FuzzTun(Outputs& out) : out_(out) {}
  Result<size_t> Read(std::span<const std::span<uint8_t>>, std::span<size_t>, size_t) override {
    gate_.Wait();
    return Fail(Error::Closed());
  }
  Result<size_t> Write(std::span<const std::span<uint8_t>> bufs, size_t offset) override {
    std::lock_guard lock(out_.mu);
    for (auto b : bufs) {
      if (out_.written.size() < 256) out_.written.emplace_back(b.begin() + offset, b.end());
    }
    return bufs.size();
  }
  Result<int> MTU() override { return 1420; }
  std::optional<wireguard::TunEvent> NextEvent() override {
    if (!announced_up_) {
      announced_up_ = true;
      return wireguard::TunEvent::kUp;
    }
    gate_.Wait();
    return std::nullopt;
  }
  size_t BatchSize() override { return 1; }
  Status Close() override {
    gate_.Close();
    return Ok();
  }
  int File() override { return -1; }
  Result<std::string> Name() override { return std::string("fuzz0"); }

 private:
  Outputs& out_;
  Gate gate_;
  bool announced_up_ = false;
};

class FuzzBind final : public wireguard::Bind {
 public:
  explicit FuzzBind(Outputs& out) : out_(out) {}
  // No receive routines: nothing arrives by itself, and every listen_port line
  // reopens the transport, which would start and end a thread per line.
  Result<Opened> Open(uint16_t port) override {
    Opened o;
    o.port = port ? port : 51820;
    return o;
  }
  Status Close() override { return Ok(); }
  Status SetMark(uint32_t) override { return Ok(); }
  Status Send(std::span<const std::span<const uint8_t>> bufs, const wireguard::Endpoint&) override {
    std::lock_guard lock(out_.mu);
    for (auto b : bufs) {
      if (out_.sent.size() < 256) out_.sent.emplace_back(b.begin(), b.end());
    }
    return Ok();
  }
  Result<wireguard::Endpoint> ParseEndpoint(std::string_view text) override {
    wireguard::Endpoint ep;
    if (!wireguard::ParseEndpoint(text, ep)) return Fail("bad endpoint");
    return ep;
  }
  size_t BatchSize() override { return 1; }

 private:
  Outputs& out_;
};

}  // namespace quorval::fuzz
