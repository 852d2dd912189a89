// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/session/sessions.h"

#include <algorithm>

#include "lib/base/wipe.h"
#include "lib/ygg/network/clock.h"
#include "lib/ygg/network/traffic_frame.h"

namespace quorval::ygg::session {

Sessions::SendBuffer::~SendBuffer() {
  current.Wipe();
  next.Wipe();
}

Sessions::Sessions(const PrivateKey& key, SendFn send, RecvQueue& recv, size_t capacity, TakeFn take)
    : capacity_(capacity),
      start_second_(UnixSeconds()),
      key_(key),
      box_priv_(EdToBoxPriv(key)),
      send_(std::move(send)),
      recv_(recv),
      take_(std::move(take)) {}

Sessions::~Sessions() {
  quorval::Wipe(key_.data(), key_.size());
  quorval::Wipe(box_priv_.data(), box_priv_.size());
}

void Sessions::SendHandshake(const PublicKey& to, SessionMessageType type, const HandshakeContent& content,
                             Origin origin) {
  Packet p = EncodeHandshake(type, content, key_, to, kTrafficHeadroom);
  if (!p.empty()) send_(to, std::move(p), origin);
}

void Sessions::SendTraffic(SessionState& s, const PublicKey& to, ByteParts payload, int64_t now_ns) {
  // Under the session's mutex, so nonces reach the network in order.
  send_(to, s.Encrypt(payload, now_ns), Origin::kOwn);
}

void Sessions::WriteTo(const PublicKey& to, ByteParts payload) {
  const int64_t now = CoarseNowNs();
  std::unique_lock lock(mu_);
  if (auto it = sessions_.find(to); it != sessions_.end()) {
    it->second.ours = true;
    std::shared_ptr<SessionState> s = it->second.session;
    std::lock_guard slock(s->mu);
    lock.unlock();
    SendTraffic(*s, to, payload, now);
    return;
  }
  auto& buf = buffers_[to];
  if (!buf) {
    if (buffers_.size() > kMaxSendBuffers) {
      buffers_.erase(to);
      return;
    }
    buf = std::make_unique<SendBuffer>();
    buf->current = BoxKeyPair::Generate();
    buf->next = BoxKeyPair::Generate();
    buf->init.current = buf->current.pub;
    buf->init.next = buf->next.pub;
    buf->init.key_seq = 0;
  }
  // A remote drops an Init whose seq is not above the last it took from this key. After
  // a restart within the same second as our previous Init, the first one is dropped;
  // ResendInits asks again with a later second, and so does the next write.
  buf->init.seq = UnixSeconds();
  buf->resend = buf->init.seq == start_second_;
  buf->sent_ns = now;
  buf->payload = Packet::CopyOf(payload);  // only the newest payload waits
  buf->expires_ns = now + kSessionTimeoutNs;
  SendHandshake(to, kSessionInit, buf->init);
}

void Sessions::HandleData(const PublicKey& from, std::span<const uint8_t> msg) {
  if (msg.empty()) return;
  switch (msg[0]) {
    case kSessionInit:
    case kSessionAck: {
      HandshakeContent m;
      if (DecodeHandshake(msg, box_priv_, from, m))
        OnHandshake(from, static_cast<SessionMessageType>(msg[0]), m);
      return;
    }
    case kSessionTraffic:
      OnTraffic(from, msg);
      return;
    default:
      return;  // dummy or unknown: ignored
  }
}

std::shared_ptr<SessionState> Sessions::SessionFor(const PublicKey& from, const HandshakeContent& m,
                                                   std::unique_ptr<SendBuffer>& adopted, int64_t now_ns) {
  if (auto it = sessions_.find(from); it != sessions_.end()) return it->second.session;
  auto b = buffers_.find(from);
  if (sessions_.size() >= capacity_ && !MakeRoom(b != buffers_.end())) return nullptr;
  auto s = std::make_shared<SessionState>(from, m, now_ns);
  if (b != buffers_.end()) {
    // Our Init already named keys; the remote will use them.
    adopted = std::move(b->second);
    buffers_.erase(b);
    s->Adopt(adopted->current, adopted->next);
  }
  sessions_.emplace(from, Entry{s, adopted != nullptr});
  return s;
}

bool Sessions::MakeRoom(bool awaited) {
  auto victim = sessions_.end(), victim_ours = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    auto& best = it->second.ours ? victim_ours : victim;
    if (best == sessions_.end() || it->second.session->expires_ns() < best->second.session->expires_ns())
      best = it;
  }
  if (victim == sessions_.end() && awaited) victim = victim_ours;
  if (victim == sessions_.end()) return false;
  sessions_.erase(victim);
  return true;
}

bool Sessions::ReplyAllowed(int64_t now_ns) {
  std::lock_guard lock(mu_);
  if (now_ns - reply_window_ns_ >= 1'000'000'000) {
    reply_window_ns_ = now_ns;
    replies_in_window_ = 0;
  }
  return replies_in_window_++ < kUnknownSenderRepliesPerSecond;
}

void Sessions::OnHandshake(const PublicKey& from, SessionMessageType type, const HandshakeContent& m) {
  const int64_t now = NowNs();
  std::unique_ptr<SendBuffer> adopted;
  std::unique_lock lock(mu_);
  const bool existed = sessions_.contains(from);
  std::shared_ptr<SessionState> s = SessionFor(from, m, adopted, now);
  if (!s) return;
  // Anyone can make a key and sign an Init: answering one we never asked for
  // must not take room from lookups of our own.
  const Origin origin = sessions_[from].ours ? Origin::kOwn : Origin::kReply;
  std::lock_guard slock(s->mu);
  lock.unlock();
  if (type == kSessionAck && existed) {
    s->HandleAck(m, now);
  } else if (s->HandleInit(m, now)) {
    SendHandshake(from, kSessionAck, s->Content(UnixSeconds()), origin);
  }
  if (adopted && !adopted->payload.empty()) {
    const std::span<const uint8_t> one[] = {adopted->payload.span()};
    SendTraffic(*s, from, one, now);
  }
}

void Sessions::OnTraffic(const PublicKey& from, std::span<const uint8_t> msg) {
  const int64_t now = CoarseNowNs();
  std::shared_ptr<SessionState> s;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(from); it != sessions_.end()) s = it->second.session;
  }
  if (!s) {
    // Unknown (maybe spoofed) sender: answer with throwaway keys and keep no state;
    // its Ack will set the session up. Anyone can forge such traffic, so the
    // answers are few per second.
    if (!ReplyAllowed(now)) return;
    BoxKeyPair a = BoxKeyPair::Generate(), b = BoxKeyPair::Generate();
    a.Wipe();
    b.Wipe();
    HandshakeContent c;
    c.current = a.pub;
    c.next = b.pub;
    c.seq = UnixSeconds();
    SendHandshake(from, kSessionInit, c, Origin::kReply);
    return;
  }
  Packet plain;
  {
    std::lock_guard slock(s->mu);
    switch (s->Decrypt(msg, plain, now)) {
      case SessionState::Recv::kDelivered:
        break;
      case SessionState::Recv::kNeedInit:
        SendHandshake(from, kSessionInit, s->Content(UnixSeconds()));
        return;
      case SessionState::Recv::kDropped:
        return;
    }
  }
  // Offered outside the session's lock, which the taker knows nothing about.
  if (take_ && take_(from, plain)) return;
  // Only a payload bound for the receive queue waits for its reader, and with no
  // session lock held, so that our own sends to this peer go on meanwhile; what
  // the taker had went on at once, however far behind that reader is.
  recv_.WaitForRoom(plain.size());
  recv_.Push(from, std::move(plain));
}

void Sessions::Maintain(int64_t now_ns) {
  std::lock_guard lock(mu_);
  std::erase_if(sessions_, [&](const auto& kv) { return kv.second.session->expires_ns() <= now_ns; });
  std::erase_if(buffers_, [&](const auto& kv) { return kv.second->expires_ns <= now_ns; });
}

int64_t Sessions::ResendInits(int64_t now_ns) {
  const uint64_t second = UnixSeconds();
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const int64_t into_second =
      std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count() % 1'000'000'000;
  const int64_t turn_ns = now_ns + (1'000'000'000 - into_second) + 1'000'000;  // just past it
  int64_t next = 0;
  std::lock_guard lock(mu_);
  for (auto& [to, buf] : buffers_) {
    if (!buf->resend) continue;
    const int64_t due =
        std::max(buf->init.seq < second ? now_ns : turn_ns, buf->sent_ns + kInitResendAfterNs);
    if (due > now_ns) {
      next = next == 0 ? due : std::min(next, due);
      continue;
    }
    buf->resend = false;  // once: a later second is one the remote has not seen from us
    buf->init.seq = second;
    buf->sent_ns = now_ns;
    SendHandshake(to, kSessionInit, buf->init);
  }
  return next;
}

size_t Sessions::session_count() const {
  std::lock_guard lock(mu_);
  return sessions_.size();
}

}  // namespace quorval::ygg::session
