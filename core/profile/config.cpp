// SPDX-License-Identifier: GPL-3.0-or-later
#include <string>

#include "lib/base/hex.h"
#include "lib/base/wipe.h"
#include "core/profile/profile.h"

namespace quorval::profile {

std::string Profile::Endpoint() const {
  std::string p = std::to_string(port);
  if (server_ygg.find(':') != std::string::npos) return "[" + server_ygg + "]:" + p;
  return server_ygg + ":" + p;
}

Result<std::string> Profile::UAPI() const {
  if (auto st = Validate(); !st) return std::unexpected(st.error());
  auto priv = KeyBytes(private_key);
  auto pub = KeyBytes(server_public_key);
  auto psk = KeyBytes(preshared_key);
  if (!priv || !pub || !psk) return Fail("неверный ключ WireGuard");  // unreachable after Validate
  std::string priv_hex = HexEncode(*priv), psk_hex = HexEncode(*psk);
  // Appended into one buffer sized for the whole text: no temporary copy of a key is left behind.
  const std::string endpoint = Endpoint();
  std::string out;
  out.reserve(384 + endpoint.size());
  out.append("private_key=").append(priv_hex).append("\nreplace_peers=true\npublic_key=");
  out.append(HexEncode(*pub));
  out.append("\npreshared_key=").append(psk_hex).append("\nendpoint=").append(endpoint);
  out.append("\nallowed_ip=0.0.0.0/0\npersistent_keepalive_interval=25\n");
  Wipe(*priv);
  Wipe(*psk);
  Wipe(priv_hex);
  Wipe(psk_hex);
  return out;
}

}  // namespace quorval::profile
