// The privileged tunnel mode ("--vpn"): one input line with the profile and
// the node seed, then the connection run until standard input ends or the
// first SIGTERM, SIGINT or SIGHUP.
#pragma once

#include <string>
#include <string_view>

#include "core/base/error.h"
#include "core/profile/profile.h"

namespace quorval::core {

inline constexpr size_t kMaxVpnInput = 131072;  // line end included

struct VpnInput {
  profile::Profile profile;
  std::string seed;
};

Result<VpnInput> DecodeVpnInput(std::string_view line);

Status RootVPN();

}  // namespace quorval::core
