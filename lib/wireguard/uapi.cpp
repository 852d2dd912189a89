// SPDX-License-Identifier: GPL-3.0-or-later
// The text configuration protocol: "set" lines applied in order, "get" as
// wireguard-go prints it.
#include <charconv>
#include <cinttypes>
#include <cstring>
#include <optional>

#include "lib/base/hex.h"
#include "lib/wireguard/device_impl.h"

namespace quorval::wireguard {
namespace {

bool ParseHexKey(std::string_view text, Key& out) {
  Key k{};
  if (!HexDecodeInto(text, k)) return false;
  out = k;
  crypto::Wipe(k);
  return true;
}

template <typename T>
bool ParseUnsigned(std::string_view text, T& out) {
  if (text.empty()) return false;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
  }
  auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
  return ec == std::errc() && ptr == text.data() + text.size();
}

void AppendHex(std::string& out, const char* key, const Key& value) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += key;
  out += '=';
  for (uint8_t b : value) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  out += '\n';
}

void AppendLine(std::string& out, const char* key, std::string_view value) {
  out += key;
  out += '=';
  out += value;
  out += '\n';
}

std::unexpected<Error> Invalid(std::string text) { return Fail(std::move(text)); }

}  // namespace

// The peer an IpcSet is configuring now.
struct SetPeer {
  std::shared_ptr<Peer> peer;
  bool dummy = false;    // lines are checked but change nothing
  bool created = false;  // made by this operation
  bool pka_on = false;   // persistent keepalive was just switched on
  // The interval before this operation's first keepalive line for the peer: "just
  // switched on" compares with it, so that a repeated line does not undo that.
  std::optional<uint32_t> pka_before;
};

static void PostConfig(Device::Impl& dev, SetPeer& sp) REQUIRES(dev.ipc_mu) {
  if (!sp.peer || sp.dummy) return;
  if (dev.up) {
    dev.StartPeerLocked(sp.peer);
    if (sp.pka_on) dev.SendKeepalive(sp.peer);
    dev.SendStaged(sp.peer);
  }
}

static Status DeviceLine(Device::Impl& dev, std::string_view key, std::string_view value)
    REQUIRES(dev.ipc_mu) {
  if (key == "private_key") {
    Key k;
    if (!ParseHexKey(value, k)) return Invalid("failed to set private_key: invalid key");
    dev.Verbose("UAPI: Updating private key");
    dev.SetPrivateKeyLocked(k);
    crypto::Wipe(k);
    return Ok();
  }
  if (key == "listen_port") {
    uint16_t port;
    if (!ParseUnsigned(value, port))
      return Invalid("failed to parse listen_port: invalid value " + std::string(value));
    dev.Verbose("UAPI: Updating listen port");
    dev.listen_port = port;
    if (auto st = dev.BindUpdateLocked(); !st)
      return Fail(Error::Wrap("failed to set listen_port: ", st.error()));
    return Ok();
  }
  if (key == "fwmark") {
    uint32_t mark;
    if (!ParseUnsigned(value, mark))
      return Invalid("failed to set fwmark: invalid value " + std::string(value));
    dev.Verbose("UAPI: Updating fwmark");
    bool changed = mark != dev.fwmark;
    dev.fwmark = mark;
    if (changed && dev.up) {
      if (auto st = dev.bind->SetMark(mark); !st)
        return Fail(Error::Wrap("failed to update fwmark: ", st.error()));
    }
    return Ok();
  }
  if (key == "replace_peers") {
    if (value != "true") return Invalid("failed to set replace_peers, invalid value: " + std::string(value));
    dev.Verbose("UAPI: Removing all peers");
    dev.RemoveAllPeersLocked();
    return Ok();
  }
  return Invalid("invalid UAPI device key: " + std::string(key));
}

static Status PublicKeyLine(Device::Impl& dev, SetPeer& sp, std::string_view value) REQUIRES(dev.ipc_mu) {
  sp = SetPeer{};
  Key k;
  if (!ParseHexKey(value, k)) return Invalid("failed to set public_key: invalid key");
  {
    std::shared_lock id(dev.identity_mu);
    sp.dummy = dev.identity.has_key && crypto::Equal(dev.identity.public_key.data(), k.data(), k.size());
  }
  if (sp.dummy) return Ok();
  sp.peer = dev.LookupPeer(k);
  if (!sp.peer) {
    sp.peer = dev.NewPeerLocked(k);
    if (!sp.peer) return Invalid("failed to set public_key: too many peers");
    sp.created = true;
    dev.Verbose("%s - UAPI: Created", sp.peer->name());
  }
  return Ok();
}

static Status PeerLine(Device::Impl& dev, SetPeer& sp, std::string_view key, std::string_view value)
    REQUIRES(dev.ipc_mu) {
  Peer* peer = sp.dummy ? nullptr : sp.peer.get();
  if (key == "update_only") {
    if (value != "true") return Invalid("failed to set update_only, invalid value: " + std::string(value));
    if (sp.created && peer != nullptr) {
      dev.RemovePeerLocked(peer->public_key());
      sp.peer.reset();
      sp.dummy = true;
    }
    return Ok();
  }
  if (key == "remove") {
    if (value != "true") return Invalid("failed to set remove, invalid value: " + std::string(value));
    if (peer != nullptr) {
      dev.Verbose("%s - UAPI: Removing", peer->name());
      dev.RemovePeerLocked(peer->public_key());
    }
    sp.peer.reset();
    sp.dummy = true;
    return Ok();
  }
  if (key == "preshared_key") {
    Key k;
    if (!ParseHexKey(value, k)) return Invalid("failed to set preshared_key: invalid key");
    if (peer != nullptr) {
      dev.Verbose("%s - UAPI: Updating preshared key", peer->name());
      std::lock_guard hs(peer->handshake_mu);
      peer->handshake.preshared_key = k;
    }
    crypto::Wipe(k);
    return Ok();
  }
  if (key == "endpoint") {
    auto ep = dev.bind->ParseEndpoint(value);
    if (!ep) return Fail(Error::Wrap("failed to set endpoint " + std::string(value) + ": ", ep.error()));
    if (peer != nullptr) {
      dev.Verbose("%s - UAPI: Updating endpoint", peer->name());
      peer->SetEndpoint(*ep);
    }
    return Ok();
  }
  if (key == "persistent_keepalive_interval") {
    uint16_t secs;
    if (!ParseUnsigned(value, secs)) {
      return Invalid("failed to set persistent_keepalive_interval: invalid value " + std::string(value));
    }
    if (peer != nullptr) {
      dev.Verbose("%s - UAPI: Updating persistent keepalive interval", peer->name());
      uint32_t old = peer->persistent_keepalive.exchange(secs);
      if (!sp.pka_before) sp.pka_before = old;
      sp.pka_on = *sp.pka_before == 0 && secs != 0;
    }
    return Ok();
  }
  if (key == "replace_allowed_ips") {
    if (value != "true")
      return Invalid("failed to set replace_allowed_ips, invalid value: " + std::string(value));
    if (peer != nullptr) {
      dev.Verbose("%s - UAPI: Removing all allowedips", peer->name());
      std::unique_lock lock(dev.routes_mu);
      dev.routes.RemoveByValue(sp.peer);
      dev.routes_version.fetch_add(1, std::memory_order_release);
    }
    return Ok();
  }
  if (key == "allowed_ip") {
    bool add = true;
    std::string_view text = value;
    if (!text.empty() && text[0] == '-') {
      add = false;
      text.remove_prefix(1);
    }
    auto prefix = Prefix::Parse(text);
    if (!prefix) return Invalid("failed to set allowed_ip: invalid prefix " + std::string(value));
    if (peer != nullptr) {
      dev.Verbose("%s - UAPI: %s allowedip", peer->name(), add ? "Adding" : "Removing");
      std::unique_lock lock(dev.routes_mu);
      if (add) {
        dev.routes.Insert(*prefix, sp.peer);
      } else {
        dev.routes.Remove(*prefix, sp.peer);
      }
      dev.routes_version.fetch_add(1, std::memory_order_release);
    }
    return Ok();
  }
  if (key == "protocol_version") {
    if (value != "1") return Invalid("invalid protocol_version: " + std::string(value));
    return Ok();
  }
  return Invalid("invalid UAPI peer key: " + std::string(key));
}

Status Device::Impl::IpcSet(std::string_view text) {
  std::lock_guard lock(ipc_mu);
  if (closed) return Fail(Error::Closed());
  SetPeer sp;
  bool device_config = true;
  Status result = Ok();
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
    if (line.empty()) break;  // a blank line ends the operation
    size_t eq = line.find('=');
    if (eq == std::string_view::npos) {
      // Quote only short lines: a long one may be a key that lost its name.
      result = Invalid(line.size() < 32 ? "failed to parse line \"" + std::string(line) + "\""
                                        : std::string("failed to parse line: no '='"));
      break;
    }
    std::string_view key = line.substr(0, eq), value = line.substr(eq + 1);
    if (key == "public_key") {
      device_config = false;
      PostConfig(*this, sp);
      result = PublicKeyLine(*this, sp, value);
    } else if (device_config) {
      result = DeviceLine(*this, key, value);
    } else {
      result = PeerLine(*this, sp, key, value);
    }
    if (!result) break;
  }
  if (result) PostConfig(*this, sp);
  if (!result) Errorf("%s", result.error().text().c_str());
  return result;
}

std::string Device::Impl::IpcGet() {
  std::lock_guard lock(ipc_mu);
  std::string out;
  out.reserve(512);
  {
    std::shared_lock id(identity_mu);
    if (identity.has_key) AppendHex(out, "private_key", identity.private_key);
  }
  if (listen_port != 0) AppendLine(out, "listen_port", std::to_string(listen_port));
  if (fwmark != 0) AppendLine(out, "fwmark", std::to_string(fwmark));
  std::shared_lock peers_lock(peers_mu);
  for (auto& [key, peer] : peers) {
    AppendHex(out, "public_key", peer->public_key());
    {
      std::lock_guard hs(peer->handshake_mu);
      AppendHex(out, "preshared_key", peer->handshake.preshared_key);
    }
    AppendLine(out, "protocol_version", "1");
    Endpoint ep;
    if (peer->GetEndpoint(ep)) AppendLine(out, "endpoint", ToString(ep));
    int64_t ns = peer->last_handshake_wall_ns.load();
    AppendLine(out, "last_handshake_time_sec", std::to_string(ns / kSecond));
    AppendLine(out, "last_handshake_time_nsec", std::to_string(ns % kSecond));
    AppendLine(out, "tx_bytes", std::to_string(peer->tx_bytes.load()));
    AppendLine(out, "rx_bytes", std::to_string(peer->rx_bytes.load()));
    AppendLine(out, "persistent_keepalive_interval", std::to_string(peer->persistent_keepalive.load()));
    std::shared_lock routes_lock(routes_mu);
    routes.EntriesFor(peer, [&](const Prefix& p) { AppendLine(out, "allowed_ip", p.ToString()); });
  }
  out += "errno=0\n";
  return out;
}

}  // namespace quorval::wireguard
