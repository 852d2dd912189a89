// SPDX-License-Identifier: GPL-3.0-or-later
// One node fed a link's frames by a fuzzed peer: the bytes after the version
// handshake, as the node's routing core reads them from the stream. The node
// lives for the whole run, so what one input leaves behind (tree, paths, Bloom
// filters, sessions) meets the next. The peer is node B of the recorded link
// and the node is A, so the recorded stream B sent is valid input whose
// signatures check.
//
// The link stays up across inputs, as a real peer's would: setting up a link
// (its writer thread, its buffers) costs far more than the frames of one input.
// Each input hands the link its whole frames (a cut-off last frame is left out,
// so that no frame spans two inputs) and waits until the node has handled them
// and reads again. A frame that ends the link ends it for the rest of the input,
// and a new link is set up before the input returns. The node asks each new
// link's peer to sign its tree position; the target answers that request with
// B's key where the input carries one of B's recorded answers, so the node can
// take B as its parent.
#include <sodium.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "fuzz/crypto_shim.h"
#include "fuzz/no_input_leak_check.h"
#include "lib/ygg/network/crypto.h"
#include "lib/ygg/network/messages.h"
#include "lib/ygg/network/wire.h"
#include "lib/ygg/session/encrypted_network.h"
#include "lib/ygg/types/network.h"

using namespace quorval;
using namespace quorval::ygg;

namespace {

PrivateKey FromSeed(uint8_t fill) {
  std::array<uint8_t, 32> seed;
  seed.fill(fill);
  PrivateKey key;
  std::array<uint8_t, 32> pub;
  crypto_sign_seed_keypair(pub.data(), key.data(), seed.data());
  return key;
}

// The link's stream: bytes handed over by the target, read in small pieces as
// from a socket; what the node writes is dropped.
class FeedStream final : public ByteStream {
 public:
  Result<size_t> Read(std::span<uint8_t> buf) override {
    std::unique_lock lock(mu_);
    if (at_ == pending_.size()) {
      reading_ = true;
      cv_.notify_all();
      cv_.wait(lock, [&] { return at_ < pending_.size() || closed_; });
      reading_ = false;
    }
    if (closed_) return Fail(Error::EndOfFile());
    size_t n = std::min({buf.size(), pending_.size() - at_, size_t{997}});
    std::copy_n(pending_.begin() + at_, n, buf.begin());
    at_ += n;
    return n;
  }
  // What the node sends is dropped, except that its latest signature request is
  // kept so that the peer can answer it.
  Status Write(std::span<const uint8_t> bytes) override {
    std::lock_guard lock(mu_);
    out_.insert(out_.end(), bytes.begin(), bytes.end());
    size_t at = 0;
    while (at < out_.size()) {
      uint64_t n = 0;
      size_t len = 0;
      if (network::DecodeUvarint(std::span(out_).subspan(at), n, len) != network::UvarintResult::kOk ||
          n > out_.size() - at - len)
        break;
      std::span<const uint8_t> frame(out_.data() + at + len, n);
      network::SigReq req;
      if (!frame.empty() && frame[0] == static_cast<uint8_t>(network::FrameType::kSigReq) &&
          network::DecodeSigReq(frame.subspan(1), req)) {
        request_ = req;
        cv_.notify_all();
      }
      at += len + n;
    }
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(at));
    return Ok();
  }
  void Close() override {
    std::lock_guard lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

  // Waits until the link reads and has asked for a signature; returns the request.
  network::SigReq Ready() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reading_ && request_; });
    return *request_;
  }

  // Hands bytes to the link and returns once it has read them all and waits
  // for more. When a frame ends the link, returns once the next link is up, so
  // that the end and the set-up count for the input that caused them.
  void Feed(std::span<const uint8_t> bytes) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return reading_; });
    const uint64_t link = generation_;
    pending_.assign(bytes.begin(), bytes.end());
    at_ = 0;
    cv_.notify_all();
    cv_.wait(lock, [&] { return (reading_ && at_ == pending_.size()) || generation_ != link; });
    if (generation_ != link) cv_.wait(lock, [&] { return reading_; });
  }
  // Called by the link thread between links.
  void Reopen() {
    std::lock_guard lock(mu_);
    pending_.clear();
    at_ = 0;
    closed_ = false;
    out_.clear();
    request_.reset();
    ++generation_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<uint8_t> pending_;
  size_t at_ = 0;
  bool reading_ = false;
  bool closed_ = false;
  uint64_t generation_ = 0;   // links so far
  std::vector<uint8_t> out_;  // what the node wrote, up to a whole frame
  std::optional<network::SigReq> request_;
};

struct World {
  std::unique_ptr<Network> net;
  PrivateKey peer_key = FromSeed(0x22);
  PublicKey peer = network::PublicOf(peer_key);
  PublicKey node = network::PublicOf(FromSeed(0x11));
  FeedStream stream;
  std::atomic<bool> stopping{false};
  std::thread reader, linker;

  World() {
    network::InitCrypto();
    NetworkConfig cfg;
    cfg.private_key = FromSeed(0x11);
    net = session::NewNetwork(cfg);
    // Session payloads that get through are taken as the node's packet pipe would.
    reader = std::thread([this] {
      std::array<uint8_t, 65536> buf;
      PublicKey from;
      while (net->ReadFrom(buf, from)) {
      }
    });
    // The peer's link, set up again whenever one ends.
    linker = std::thread([this] {
      while (!stopping) {
        (void)net->HandleConn(peer, stream, 0);
        stream.Reopen();
      }
    });
  }

  // Ends the node before LeakSanitizer's check at exit: the link's threads keep
  // packet buffers in thread-local caches, which the check would call leaks
  // while those threads still run.
  void Stop() {
    stopping = true;
    net->Close();
    linker.join();
    reader.join();
    net.reset();
  }
};

// The longest prefix of whole frames; a length that cannot be read ends the
// prefix there, with the rest kept when it is malformed (the node must refuse it).
size_t WholeFrames(std::span<const uint8_t> in) {
  size_t at = 0;
  while (at < in.size()) {
    uint64_t n = 0;
    size_t len = 0;
    switch (network::DecodeUvarint(in.subspan(at), n, len)) {
      case network::UvarintResult::kShort:
        return at;
      case network::UvarintResult::kOverflow:
        return in.size();
      case network::UvarintResult::kOk:
        break;
    }
    if (n > in.size() - at - len) return at;
    at += len + n;
  }
  return at;
}

// The signature requests node A made in the recorded link. B's answers to them
// (and the fuzzer's variants with other ports) are answered again here for the
// request the node made on this link, signed with B's key as B would; a SigRes
// for any other request goes to the node as it is.
constexpr network::SigReq kRecordedRequests[] = {{2, 0x6e7fac6f1b398ca0}, {3, 0x1af6ae734b60dbec}};

std::vector<uint8_t> AnswerLive(std::span<const uint8_t> in, const network::SigReq& live,
                                const PrivateKey& peer_key, const PublicKey& node, const PublicKey& peer) {
  std::vector<uint8_t> out;
  out.reserve(in.size() + 16);
  size_t at = 0;
  while (at < in.size()) {
    uint64_t n = 0;
    size_t len = 0;
    if (network::DecodeUvarint(in.subspan(at), n, len) != network::UvarintResult::kOk ||
        n > in.size() - at - len)
      break;
    std::span<const uint8_t> frame = in.subspan(at + len, n);
    network::SigRes res;
    if (!frame.empty() && frame[0] == static_cast<uint8_t>(network::FrameType::kSigRes) &&
        network::DecodeSigRes(frame.subspan(1), res) &&
        std::ranges::find(kRecordedRequests, res.req) != std::end(kRecordedRequests)) {
      res.req = live;
      res.psig = network::Sign(peer_key, network::TreeSigBytes(node, peer, live, res.port));
      std::vector<uint8_t> body;
      network::EncodeSigRes(body, res);
      auto answer = network::MakeFrame(network::FrameType::kSigRes, body);
      out.insert(out.end(), answer.begin(), answer.end());
    } else {
      out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(at),
                 in.begin() + static_cast<std::ptrdiff_t>(at + len + n));
    }
    at += len + n;
  }
  out.insert(out.end(), in.begin() + static_cast<std::ptrdiff_t>(at), in.end());  // a malformed rest as it is
  return out;
}

}  // namespace

// The node frees what an input queued (frames for the writer, timers) after the
// input has returned.
QUORVAL_FUZZ_NO_INPUT_LEAK_CHECK()

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = [] {
    auto* world = new World;
    // Runs before LeakSanitizer's own exit handler, which was registered first.
    std::atexit([] { w->Stop(); });
    return world;
  }();
  std::span<const uint8_t> in(data, size);
  // The recorded streams start with the meta message, which the link layer has taken by now.
  if (in.size() >= 4 && in[0] == 'm' && in[1] == 'e' && in[2] == 't' && in[3] == 'a') {
    in = in.subspan(std::min<size_t>(in.size(), 123));
  }
  const network::SigReq live = w->stream.Ready();
  w->stream.Feed(AnswerLive(in.first(WholeFrames(in)), live, w->peer_key, w->node, w->peer));
  (void)w->net->Peers();
  (void)w->net->TreeKeys();
  return 0;
}
