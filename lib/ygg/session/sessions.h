// SPDX-License-Identifier: GPL-3.0-or-later
// The encrypted layer's session table: sessions by remote key, the one
// payload buffered per key while a session is being set up, and the
// Init/Ack/Traffic handling between them. Lock order: the table's mutex,
// then a session's, then the router's.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <unordered_map>

#include "lib/ygg/network/key_hash.h"
#include "lib/ygg/network/packet.h"
#include "lib/ygg/network/pathfinder.h"
#include "lib/ygg/session/network_layer.h"
#include "lib/ygg/session/recv_queue.h"
#include "lib/ygg/session/session_state.h"
#include "lib/ygg/types/keys.h"

namespace quorval::ygg::session {

// Sessions this node keeps at once. When full, a new one replaces the least
// recently used session that we never sent on; sessions of ours are replaced
// only for a key we are waiting for (one holding a buffered packet of ours).
constexpr size_t kMaxSessions = 4096;
constexpr size_t kMaxSendBuffers = 1024;
// A remote takes an Init only when its seq (Unix seconds) is above the last it took
// from our key, so an Init from the second we started in is lost when our previous run
// with this key sent its last Init or Ack in that same second. Such an Init, unanswered
// this long and with the second turned, goes out once more; by then an answer to the
// first would normally be back, so the repeat rarely crosses one.
constexpr int64_t kInitResendAfterNs = 500'000'000;
// Inits sent per second in answer to traffic from senders we do not know.
constexpr int kUnknownSenderRepliesPerSecond = 16;

class Sessions {
 public:
  using SendFn = std::function<void(const PublicKey& dest, Packet payload, Origin origin)>;
  // Takes an opened payload directly (true) or leaves it for the receive queue.
  // May move the payload out when it takes it.
  using TakeFn = std::function<bool(const PublicKey& from, Packet& payload)>;

  Sessions(const PrivateKey& key, SendFn send, RecvQueue& recv, size_t capacity = kMaxSessions,
           TakeFn take = {});
  ~Sessions();

  // A local payload for key: sent on its session, or buffered while an Init goes out.
  void WriteTo(const PublicKey& to, ByteParts payload);
  void WriteTo(const PublicKey& to, std::span<const uint8_t> payload) {
    const std::span<const uint8_t> one[] = {payload};
    WriteTo(to, ByteParts(one));
  }
  // An encrypted-layer message that the network delivered from key.
  void HandleData(const PublicKey& from, std::span<const uint8_t> msg);
  // Once per second: drops idle sessions and stale buffers.
  void Maintain(int64_t now_ns);
  // On every timer round: sends once more, with a later second, a buffered Init from
  // this table's first second that is still unanswered (see kInitResendAfterNs).
  // Returns when it wants to run again (NowNs clock; 0: nothing waits).
  int64_t ResendInits(int64_t now_ns);

  size_t session_count() const;

 private:
  struct SendBuffer {
    HandshakeContent init;
    BoxKeyPair current, next;
    Packet payload;
    int64_t expires_ns = 0;
    int64_t sent_ns = 0;
    bool resend = false;  // an Init from our first second that may have been lost
    ~SendBuffer();
  };

  void OnHandshake(const PublicKey& from, SessionMessageType type, const HandshakeContent& m);
  void OnTraffic(const PublicKey& from, std::span<const uint8_t> msg);
  // Finds or creates the session for an Init/Ack from key, adopting a buffer. Table mutex held.
  std::shared_ptr<SessionState> SessionFor(const PublicKey& from, const HandshakeContent& m,
                                           std::unique_ptr<SendBuffer>& adopted, int64_t now_ns);
  void SendHandshake(const PublicKey& to, SessionMessageType type, const HandshakeContent& content,
                     Origin origin = Origin::kOwn);
  // Drops the session to make room for one from key; false when none may go. Table mutex held.
  bool MakeRoom(bool awaited);
  // Whether another reply to an unknown sender fits in this second's budget.
  bool ReplyAllowed(int64_t now_ns);
  void SendTraffic(SessionState& s, const PublicKey& to, ByteParts payload, int64_t now_ns);

  const size_t capacity_;
  const uint64_t start_second_;
  PrivateKey key_;
  BoxPriv box_priv_;
  SendFn send_;
  RecvQueue& recv_;
  TakeFn take_;
  mutable std::mutex mu_;
  struct Entry {
    std::shared_ptr<SessionState> session;
    bool ours = false;  // we sent on it, or set it up for a packet of ours
  };
  std::unordered_map<PublicKey, Entry, KeyHash> sessions_;
  int64_t reply_window_ns_ = 0;
  int replies_in_window_ = 0;
  std::unordered_map<PublicKey, std::unique_ptr<SendBuffer>, KeyHash> buffers_;
};

}  // namespace quorval::ygg::session
