// SPDX-License-Identifier: GPL-3.0-or-later
// A thin SSH client on libssh: a handshake over a descriptor that the caller
// has already connected, a host-key callback that runs before any credential
// is sent, authentication methods tried in order, and sessions that run one
// command. libssh objects are not shared between threads: another thread may
// only end a blocked call by shutting the descriptor down.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "core/provision/known_hosts.h"
#include "core/provision/stream.h"
#include "lib/base/error.h"

struct ssh_session_struct;
struct ssh_key_struct;
struct ssh_channel_struct;

namespace quorval::provision {

// "SHA256:" and the unpadded standard Base64 of the SHA-256 of a public key in
// SSH wire encoding, as OpenSSH prints it.
std::string FingerprintSHA256(std::span<const uint8_t> key_blob);

class PrivateKey {
 public:
  // The key file text; an empty pass phrase parses the key as unencrypted.
  // Every failure gives the same text: nothing about the key is echoed.
  static Result<std::shared_ptr<const PrivateKey>> Parse(const std::string& text,
                                                         const std::string& pass_phrase);
  ~PrivateKey();
  PrivateKey(const PrivateKey&) = delete;
  PrivateKey& operator=(const PrivateKey&) = delete;
  ssh_key_struct* get() const { return key_; }

 private:
  explicit PrivateKey(ssh_key_struct* key) : key_(key) {}
  ssh_key_struct* key_;
};

// Answers a keyboard-interactive challenge of `questions` prompts, or refuses it.
using Answerer =
    std::function<Result<std::vector<std::string>>(const std::string& password, size_t questions)>;

struct AuthMethod {
  enum class Kind { kPublicKey, kPassword, kKeyboardInteractive };
  Kind kind = Kind::kPassword;
  std::shared_ptr<const PrivateKey> key;  // kPublicKey
  std::string password;                   // kPassword, kKeyboardInteractive
  Answerer answer;                        // kKeyboardInteractive

  AuthMethod() = default;
  AuthMethod(const AuthMethod&) = default;
  AuthMethod& operator=(const AuthMethod&) = default;
  ~AuthMethod();
};

struct ClientConfig {
  std::string user;
  std::vector<AuthMethod> methods;
  // Sees the server's host-key fingerprint right after the key exchange;
  // an error ends the handshake before authentication starts.
  std::function<Status(const std::string& fingerprint)> host_key;
  // The whole key (type, blob, fingerprint), seen just before host_key; an error ends the handshake too.
  std::function<Status(const HostKey& key)> host_key_seen;
};

class Channel;

class Client {
 public:
  // Version exchange, key exchange, the host-key callback and authentication on
  // the stream, which the client keeps until Close. `limit` bounds the whole
  // handshake; the established client has no time limit of its own.
  static Result<std::unique_ptr<Client>> Handshake(std::shared_ptr<Stream> stream, const std::string& host,
                                                   int port, const ClientConfig& config,
                                                   std::chrono::milliseconds limit);
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // A session channel for one command.
  Result<std::unique_ptr<Channel>> NewSession();
  // Disconnects and closes the stream; idempotent. Channels must be closed first.
  void Close();
  // The stream under the client: shutting it down from another thread is the
  // one way to end a blocked call.
  const std::shared_ptr<Stream>& stream() const { return stream_; }

 private:
  Client(ssh_session_struct* s, std::shared_ptr<Stream> stream) : s_(s), stream_(std::move(stream)) {}
  ssh_session_struct* s_;
  std::shared_ptr<Stream> stream_;
};

class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Starts the command line (the server runs it through the user's login shell).
  Status Exec(const std::string& command);
  // Sends all of data to the command's standard input.
  Status Write(std::string_view data);
  // Ends the command's standard input.
  Status CloseStdin();
  // Standard output: waits up to `wait` for bytes. Standard error is read and
  // thrown away on the way. Returns 0 with *eof set once the output has ended.
  Result<size_t> Read(std::span<char> buf, std::chrono::milliseconds wait, bool* eof);
  // Waits for the command to end; a non-zero status, a signal or a lost
  // connection is an error.
  Status Wait();
  void Close();

 private:
  friend class Client;
  Channel(ssh_session_struct* s, ssh_channel_struct* c) : s_(s), c_(c) {}
  Error LastError() const;
  ssh_session_struct* s_;
  ssh_channel_struct* c_;
};

}  // namespace quorval::provision
