// SPDX-License-Identifier: GPL-3.0-or-later
// Remembered SSH host keys, in OpenSSH's known_hosts format: the core's own file
// (written, mode 0600) and the user's ~/.ssh/known_hosts (only read). A key that
// matches an entry for the server passes; a key of the same type that differs
// from one is refused before any credential is sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "lib/base/error.h"

namespace quorval::provision {

// The server's host key as it came in the key exchange.
struct HostKey {
  std::string type;         // OpenSSH key type, e.g. "ssh-ed25519"
  std::string blob;         // standard Base64 of the key in SSH wire encoding
  std::string fingerprint;  // "SHA256:..."
};

enum class KeyState {
  kNew,         // no entry of this type for the server
  kRemembered,  // in the core's own file
  kKnownHosts,  // in the user's known_hosts
  kChanged,     // an entry of this type holds another key (or the key is marked revoked)
};

// "new", "remembered", "known_hosts"; "changed" for the last.
std::string_view KeyStateName(KeyState s);

// "[host]:port", the name an entry is kept under.
std::string KnownHostName(std::string_view host, int64_t port);

class KnownHosts {
 public:
  KnownHosts() = default;
  // own: the file this program writes; user: the user's own file, never written. Either may be empty.
  KnownHosts(std::string own, std::string user) : own_(std::move(own)), user_(std::move(user)) {}

  // What the files say of this key for the server; where a changed entry was
  // found goes to *changed_in.
  KeyState Check(std::string_view host, int64_t port, const HostKey& key,
                 std::string* changed_in = nullptr) const;
  // Adds the key to the own file unless it is there already (atomic rewrite, mode 0600).
  Status Remember(std::string_view host, int64_t port, const HostKey& key) const;

  const std::string& own() const { return own_; }
  bool empty() const { return own_.empty() && user_.empty(); }

 private:
  std::string own_;
  std::string user_;
};

// The user's message for a changed key: it names the server and the file to mend.
std::string ChangedKeyMessage(std::string_view host, int64_t port, std::string_view file);

// The key type named at the start of a key blob, or empty when it is malformed.
std::string BlobKeyType(std::string_view blob);

}  // namespace quorval::provision
