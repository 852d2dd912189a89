// SPDX-License-Identifier: GPL-3.0-or-later
// One session's transport keys, counters and replay window.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>

#include "lib/wireguard/crypto.h"
#include "lib/wireguard/replay.h"

namespace quorval::wireguard {

class Peer;

struct Keypair {
  // The owner. A keypair lives only while its peer or the index table holds it,
  // and removing a peer drops both, so this does not keep peers alive for ever.
  std::shared_ptr<Peer> peer;
  crypto::Key send_key{};
  crypto::Key receive_key{};
  std::atomic<uint64_t> send_nonce{0};
  std::mutex replay_mu;
  ReplayFilter replay;
  int64_t created = 0;  // monotonic ns
  bool is_initiator = false;
  uint32_t local_index = 0;
  uint32_t remote_index = 0;

  ~Keypair() {
    crypto::Wipe(send_key);
    crypto::Wipe(receive_key);
  }
};

}  // namespace quorval::wireguard
