// SPDX-License-Identifier: GPL-3.0-or-later
// The control service's input: one request line from the GUI, and the
// privileged tunnel mode's single input line (profile and node seed).
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "cmd/quorval-core/request.h"
#include "cmd/quorval-core/vpn_mode.h"

using namespace quorval;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto request = core::DecodeRequest(line);
  if (request && request->server.peers) {
    for (const auto& peer : *request->server.peers) (void)peer.size();
  }
  auto input = core::DecodeVpnInput(line);
  if (input) (void)input->profile.Validate();
  return 0;
}
