// SPDX-License-Identifier: GPL-3.0-or-later
// A real OpenSSH server for tests: sshd with its own host key, configuration,
// port and log inside a network namespace, and test users, sudo rules and a
// small PAM stack inside a private mount namespace (an overlay over /etc and
// fresh tmpfs over /run and /var/log), so nothing of the machine changes.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/netns/netns.h"

namespace quorval::testing {

// Why sshd cannot run here, or empty.
std::string SshdUnavailableReason();

struct SshUser {
  std::string name;
  std::string password;  // empty: no password login
  enum class Sudo { kNone, kNoPassword, kPassword } sudo = Sudo::kNone;
};

struct SshdOptions {
  bool password_auth = true;
  bool kbd_interactive = false;
};

class SshdLab {
 public:
  static constexpr int kPort = 2222;

  // Makes the namespace, the working folder and host keys of both kinds; the
  // users are made when sshd starts.
  SshdLab(const std::string& tag, std::vector<SshUser> users);
  ~SshdLab();
  SshdLab(const SshdLab&) = delete;
  SshdLab& operator=(const SshdLab&) = delete;

  // Empty when ready, else what went wrong.
  const std::string& error() const { return error_; }
  Netns& netns() { return *ns_; }
  const std::string& dir() const { return dir_; }

  // Starts sshd with the host key of the given kind ("ed25519" or "rsa"); a
  // running sshd is stopped first. Empty on success, else the reason.
  std::string Start(const std::string& key_kind, SshdOptions options = {});
  void Stop();

  // The host key's fingerprint as ssh-keygen prints it.
  std::string HostFingerprint(const std::string& key_kind) const;
  // Replaces the host key of that kind with a new one (takes effect at the next Start).
  void RegenerateHostKey(const std::string& key_kind);
  // Allows the public half of a client key to log in as user.
  void Authorize(const std::string& user, const std::string& public_key_line);
  // Starts the overlay test peer (tests/tools/ygg-peer) on a kernel TUN in the
  // namespace, once, with a key of its own; sshd answers on its overlay address.
  // Empty address when it did not come up. listen_host: where it takes peerings
  // (loopback unless a linked namespace is to peer with it).
  struct OverlayPeer {
    std::string address;  // inside 200::/7
    std::string uri;      // "tcp://<listen_host>:port"
    std::string log;      // of its latest start
  };
  const OverlayPeer& StartOverlayPeer(const std::string& peer_tool,
                                      const std::string& listen_host = "127.0.0.1");
  // Restarts the overlay peer as a service manager restarts a daemon: SIGTERM, then
  // the same program with the same key on the same listener. False (the reason in
  // the peer's log) unless it came back on the same overlay address and URI.
  bool RestartOverlayPeer();

  // Runs argv inside sshd's own mount and network namespaces, where what a
  // login does on the server (files under /etc, /run, devices) is seen.
  int ExecOnServer(const std::vector<std::string>& argv, std::string* output = nullptr) const;

  // Everything sshd has logged so far.
  std::string Log() const;
  // Clears the log.
  void ClearLog();

 private:
  std::unique_ptr<Netns> ns_;
  std::vector<SshUser> users_;
  std::string dir_;
  std::string error_;
  int pid_ = -1;
  std::unique_ptr<OverlayPeer> peer_;
  std::string peer_tool_, peer_seed_, peer_host_;
  int peer_pid_ = -1;
  int peer_starts_ = 0;
  // Spawns the peer listening on peer_host_:port (0: any port) and waits for it;
  // fills peer_ once it is up.
  bool SpawnOverlayPeer(int port);
};

// A client key made by ssh-keygen: its private key file text and public key line.
struct ClientKey {
  std::string private_text;
  std::string public_line;
};
// kind: "ed25519" or "rsa"; an empty pass phrase leaves the key unencrypted.
ClientKey MakeClientKey(const std::string& dir, const std::string& kind, const std::string& pass_phrase = "");

std::string ReadFile(const std::string& path);
bool WriteFile(const std::string& path, const std::string& text, int mode = 0644);

}  // namespace quorval::testing
