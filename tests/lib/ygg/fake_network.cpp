// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/lib/ygg/fake_network.h"

#include <algorithm>
#include <cstring>

namespace quorval::ygg::testing {
namespace {

constexpr size_t kMaxInbox = 1024;

Status ReadExactly(ByteStream& s, std::span<uint8_t> buf) {
  while (!buf.empty()) {
    auto n = s.Read(buf);
    if (!n) return std::unexpected(n.error());
    buf = buf.subspan(*n);
  }
  return Ok();
}

}  // namespace

Status FakeNetwork::HandleConn(const PublicKey& peer, ByteStream& stream, uint8_t priority) {
  std::list<Link>::iterator self;
  {
    std::lock_guard lock(mu_);
    if (closed_) {
      stream.Close();
      return Fail(Error::Closed());
    }
    links_.emplace_back();
    self = std::prev(links_.end());
    self->peer = peer;
    self->stream = &stream;
    self->priority = priority;
  }
  Status result = Ok();
  std::vector<uint8_t> frame;
  for (;;) {
    uint8_t len_be[4];
    if (auto st = ReadExactly(stream, len_be); !st) {
      result = st;
      break;
    }
    const size_t len = size_t{len_be[0]} << 24 | size_t{len_be[1]} << 16 | size_t{len_be[2]} << 8 | len_be[3];
    if (len == 0 || len > config_.max_message_size) {
      result = Fail("oversized message");
      break;
    }
    frame.resize(len);
    if (auto st = ReadExactly(stream, frame); !st) {
      result = st;
      break;
    }
    if (config_.take_payload) {
      Packet offered = Packet::Copy(frame);
      if (config_.take_payload(peer, offered)) continue;
    }
    std::lock_guard lock(mu_);
    if (inbox_.size() < kMaxInbox) inbox_.emplace_back(peer, frame);
    cv_.notify_all();
  }
  stream.Close();
  std::lock_guard lock(mu_);
  { std::lock_guard wl(self->write_mu); }  // a writer that still holds the link finishes first
  links_.erase(self);
  return result;
}

Result<size_t> FakeNetwork::ReadFrom(std::span<uint8_t> buf, PublicKey& from) {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !inbox_.empty(); });
  if (closed_) return Fail(Error::Closed());
  auto [key, payload] = std::move(inbox_.front());
  inbox_.pop_front();
  from = key;
  const size_t n = std::min(buf.size(), payload.size());
  std::memcpy(buf.data(), payload.data(), n);
  return n;
}

Status FakeNetwork::WriteTo(std::span<const uint8_t> payload, const PublicKey& to) {
  if (payload.size() > kMtu) return Fail("oversized message");
  std::unique_lock lock(mu_);
  if (closed_) return Fail(Error::Closed());
  if (sent_.size() < 10000) sent_.emplace_back(to, std::vector<uint8_t>(payload.begin(), payload.end()));
  auto it = std::find_if(links_.begin(), links_.end(), [&](const Link& l) { return l.peer == to; });
  if (it == links_.end()) return Ok();  // no route: dropped, as the real network would
  std::vector<uint8_t> frame(4 + payload.size());
  const uint32_t n = static_cast<uint32_t>(payload.size());
  frame[0] = static_cast<uint8_t>(n >> 24);
  frame[1] = static_cast<uint8_t>(n >> 16);
  frame[2] = static_cast<uint8_t>(n >> 8);
  frame[3] = static_cast<uint8_t>(n);
  std::memcpy(frame.data() + 4, payload.data(), payload.size());
  std::lock_guard wl(it->write_mu);
  ByteStream* s = it->stream;
  lock.unlock();  // HandleConn takes the write lock before it forgets the link
  return s->Write(frame);
}

void FakeNetwork::SendLookup(const PublicKey& partial_key) {
  std::vector<PublicKey> found;
  {
    std::lock_guard lock(mu_);
    ++lookups_;
    if (!answer_lookups_) return;
    const PublicKey want = config_.bloom_transform(partial_key);
    for (const auto& l : links_) {
      if (config_.bloom_transform(l.peer) == want) found.push_back(l.peer);
    }
  }
  for (const auto& k : found) config_.path_notify(k);
}

std::vector<PeerInfo> FakeNetwork::Peers() const {
  std::lock_guard lock(mu_);
  std::vector<PeerInfo> out;
  for (const auto& l : links_) out.push_back(PeerInfo{l.peer, 0, l.priority, 0, 0});
  return out;
}

void FakeNetwork::Close() {
  std::lock_guard lock(mu_);
  if (closed_) return;
  closed_ = true;
  for (auto& l : links_) l.stream->Close();
  cv_.notify_all();
}

size_t FakeNetwork::lookups() const {
  std::lock_guard lock(mu_);
  return lookups_;
}

size_t FakeNetwork::links() const {
  std::lock_guard lock(mu_);
  return links_.size();
}

void FakeNetwork::Inject(const PublicKey& from, std::vector<uint8_t> payload) {
  // Offered first, as the real network does on its link threads.
  if (config_.take_payload) {
    Packet offered = Packet::Copy(payload);
    if (config_.take_payload(from, offered)) return;
    // What the taker declined is the payload as it was offered.
    payload.assign(offered.data(), offered.data() + offered.size());
  }
  std::lock_guard lock(mu_);
  inbox_.emplace_back(from, std::move(payload));
  cv_.notify_all();
}

std::vector<std::pair<PublicKey, std::vector<uint8_t>>> FakeNetwork::Sent() const {
  std::lock_guard lock(mu_);
  return sent_;
}

void FakeNetwork::set_answer_lookups(bool on) {
  std::lock_guard lock(mu_);
  answer_lookups_ = on;
}

}  // namespace quorval::ygg::testing
