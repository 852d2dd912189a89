#include "core/overlay/peers.h"

#include "core/profile/profile.h"

namespace quorval::overlay {

Status checkPeers(const std::vector<std::string>& peers) { return profile::ValidatePeers(peers); }

}  // namespace quorval::overlay
