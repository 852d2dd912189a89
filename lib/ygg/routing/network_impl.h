// Network: the routing core behind the seam of lib/ygg/network.h. Each link
// runs on its caller's thread (reading and dispatching frames) plus a writer
// thread; one timer thread drives link deadlines, keepalives and the
// once-a-second maintenance of the tree, filters, paths and sessions.
#pragma once

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "lib/ygg/network.h"
#include "lib/ygg/routing/link.h"
#include "lib/ygg/routing/recv_queue.h"
#include "lib/ygg/routing/router.h"
#include "lib/ygg/routing/sessions.h"

namespace quorval::ygg::routing {

// The network layer's frame overhead around a payload with empty paths:
// type, two empty paths, two keys, a 10-byte watermark.
constexpr size_t kNetworkOverhead = 1 + 1 + 1 + 32 + 32 + kMaxUvarintLen;  // 77

class NetworkImpl final : public Network {
 public:
  explicit NetworkImpl(NetworkConfig config);
  ~NetworkImpl() override;

  Status HandleConn(const PublicKey& peer, ByteStream& stream, uint8_t priority) override;
  Result<size_t> ReadFrom(std::span<uint8_t> buf, PublicKey& from) override;
  Status WriteTo(std::span<const uint8_t> payload, const PublicKey& to) override;
  void SendLookup(const PublicKey& partial_key) override;
  size_t MTU() const override;
  std::vector<PeerInfo> Peers() const override;
  std::vector<PublicKey> TreeKeys() const override;
  void Close() override;

 private:
  Status ReadLoop(Link& link);
  Status Dispatch(Link& link, std::span<const uint8_t> frame);
  void RunTimers();

  const size_t max_message_;
  const PublicKey self_;
  Router router_;
  RecvQueue recv_;
  Sessions sessions_;
  std::atomic<uint64_t> link_order_{0};

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::shared_ptr<Link>> links_;
  size_t active_links_ = 0;
  bool closed_ = false;
  std::atomic<bool> closing_{false};  // closed_, readable without the mutex
  std::thread timers_;
};

}  // namespace quorval::ygg::routing
