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

#include "lib/ygg/keys.h"
#include "lib/ygg/routing/key_hash.h"
#include "lib/ygg/routing/packet.h"
#include "lib/ygg/routing/recv_queue.h"
#include "lib/ygg/routing/session.h"

namespace quorval::ygg::routing {

// Sessions this node keeps at once; Inits for more are ignored until some expire.
constexpr size_t kMaxSessions = 4096;
constexpr size_t kMaxSendBuffers = 1024;

class Sessions {
 public:
  using SendFn = std::function<void(const PublicKey& dest, Packet payload)>;

  Sessions(const PrivateKey& key, SendFn send, RecvQueue& recv);
  ~Sessions();

  // A local payload for key: sent on its session, or buffered while an Init goes out.
  void WriteTo(const PublicKey& to, std::span<const uint8_t> payload);
  // An encrypted-layer message that the network delivered from key.
  void HandleData(const PublicKey& from, std::span<const uint8_t> msg);
  // Once per second: drops idle sessions and stale buffers.
  void Maintain(int64_t now_ns);

  size_t session_count() const;

 private:
  struct SendBuffer {
    HandshakeContent init;
    BoxKeyPair current, next;
    Packet payload;
    int64_t expires_ns = 0;
    ~SendBuffer();
  };

  void OnHandshake(const PublicKey& from, SessionMessageType type, const HandshakeContent& m);
  void OnTraffic(const PublicKey& from, std::span<const uint8_t> msg);
  // Finds or creates the session for an Init/Ack from key, adopting a buffer. Table mutex held.
  std::shared_ptr<Session> SessionFor(const PublicKey& from, const HandshakeContent& m,
                                      std::unique_ptr<SendBuffer>& adopted, int64_t now_ns);
  void SendHandshake(const PublicKey& to, SessionMessageType type, const HandshakeContent& content);
  void SendTraffic(Session& s, const PublicKey& to, std::span<const uint8_t> payload, int64_t now_ns);

  PrivateKey key_;
  BoxPriv box_priv_;
  SendFn send_;
  RecvQueue& recv_;
  mutable std::mutex mu_;
  std::unordered_map<PublicKey, std::shared_ptr<Session>, KeyHash> sessions_;
  std::unordered_map<PublicKey, std::unique_ptr<SendBuffer>, KeyHash> buffers_;
};

}  // namespace quorval::ygg::routing
