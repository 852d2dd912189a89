// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/provision/ssh.h"

#include <fcntl.h>
#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <optional>

#include "lib/base/base64.h"
#include "lib/base/wipe.h"

namespace quorval::provision {
namespace {

constexpr std::string_view kKeyUnreadable = "SSH приватный ключ не прочитан; проверьте формат и пароль ключа";

// libssh writes its log to standard error when asked to through its environment;
// nothing of it may reach ours, so the log goes nowhere. Its logging settings
// belong to each thread, so every entry point sets them.
void DropLog(int, const char*, const char*, void*) {}

void InitLibrary() {
  static std::once_flag once;
  std::call_once(once, [] { ssh_init(); });
  ssh_set_log_callback(DropLog);
  ssh_set_log_level(SSH_LOG_NOLOG);
}

// Asked for a pass phrase that the form did not give: refuse, so that no
// library falls back to prompting on the terminal.
int NoPassPhrase(const char*, char*, size_t, int, int, void*) { return -1; }

Error SessionError(ssh_session s, std::string_view fallback) {
  const char* text = s ? ssh_get_error(s) : nullptr;
  if (text && *text) return Error(text);
  return Error(std::string(fallback));
}

struct SessionFree {
  void operator()(ssh_session s) const {
    ssh_disconnect(s);
    ssh_free(s);
  }
};
using SessionPtr = std::unique_ptr<ssh_session_struct, SessionFree>;

std::string MethodName(AuthMethod::Kind k) {
  switch (k) {
    case AuthMethod::Kind::kPublicKey:
      return "publickey";
    case AuthMethod::Kind::kPassword:
      return "password";
    case AuthMethod::Kind::kKeyboardInteractive:
      return "keyboard-interactive";
  }
  return "";
}

unsigned MethodBit(AuthMethod::Kind k) {
  switch (k) {
    case AuthMethod::Kind::kPublicKey:
      return SSH_AUTH_METHOD_PUBLICKEY;
    case AuthMethod::Kind::kPassword:
      return SSH_AUTH_METHOD_PASSWORD;
    case AuthMethod::Kind::kKeyboardInteractive:
      return SSH_AUTH_METHOD_INTERACTIVE;
  }
  return 0;
}

// One keyboard-interactive conversation: each challenge goes to the answerer.
int KeyboardInteractive(ssh_session s, const std::string& password, const Answerer& answer,
                        std::optional<Error>& refused) {
  int rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  while (rc == SSH_AUTH_INFO) {
    int n = ssh_userauth_kbdint_getnprompts(s);
    if (n < 0) return SSH_AUTH_ERROR;
    auto answers = answer(password, static_cast<size_t>(n));
    if (!answers) {
      refused = answers.error();
      return SSH_AUTH_ERROR;
    }
    bool ok = answers->size() == static_cast<size_t>(n);
    for (int i = 0; ok && i < n; ++i) ok = ssh_userauth_kbdint_setanswer(s, i, (*answers)[i].c_str()) == 0;
    for (auto& a : *answers) Wipe(a);
    if (!ok) return SSH_AUTH_ERROR;
    rc = ssh_userauth_kbdint(s, nullptr, nullptr);
  }
  return rc;
}

// Tries the methods in order, skipping those the server does not list. The
// first exchange ("none") only asks the server which methods it takes.
Status Authenticate(ssh_session s, const std::vector<AuthMethod>& methods) {
  int rc = ssh_userauth_none(s, nullptr);
  if (rc == SSH_AUTH_SUCCESS) return Ok();
  if (rc == SSH_AUTH_ERROR) return Fail(SessionError(s, "ssh: authentication failed"));
  std::string tried = "none";
  for (const auto& m : methods) {
    if ((ssh_userauth_list(s, nullptr) & MethodBit(m.kind)) == 0) continue;
    tried += " " + MethodName(m.kind);
    std::optional<Error> refused;
    switch (m.kind) {
      case AuthMethod::Kind::kPublicKey:
        rc = ssh_userauth_publickey(s, nullptr, m.key->get());
        break;
      case AuthMethod::Kind::kPassword:
        rc = ssh_userauth_password(s, nullptr, m.password.c_str());
        break;
      case AuthMethod::Kind::kKeyboardInteractive:
        rc = KeyboardInteractive(s, m.password, m.answer, refused);
        break;
    }
    if (refused) return Fail(*refused);
    if (rc == SSH_AUTH_SUCCESS) return Ok();
    if (rc == SSH_AUTH_ERROR) return Fail(SessionError(s, "ssh: authentication failed"));
  }
  return Fail("ssh: unable to authenticate, attempted methods [" + tried + "], no supported methods remain");
}

Status SetTimeout(ssh_session s, std::chrono::milliseconds limit) {
  long sec = static_cast<long>(limit.count() / 1000);
  long usec = static_cast<long>((limit.count() % 1000) * 1000);
  if (sec == 0 && usec == 0) usec = 1000;  // 0 would mean libssh's default
  if (ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &sec) != 0 ||
      ssh_options_set(s, SSH_OPTIONS_TIMEOUT_USEC, &usec) != 0)
    return Fail(SessionError(s, "ssh: cannot set the time limit"));
  return Ok();
}

}  // namespace

std::string FingerprintSHA256(std::span<const uint8_t> key_blob) {
  uint8_t digest[32];
  unsigned len = 0;
  EVP_Digest(key_blob.data(), key_blob.size(), digest, &len, EVP_sha256(), nullptr);
  std::string b64 = Base64Encode(std::span<const uint8_t>(digest, len));
  while (!b64.empty() && b64.back() == '=') b64.pop_back();
  return "SHA256:" + b64;
}

// ---- PrivateKey ----

Result<std::shared_ptr<const PrivateKey>> PrivateKey::Parse(const std::string& text,
                                                            const std::string& pass_phrase) {
  InitLibrary();
  ssh_key key = nullptr;
  // An encrypted key without a pass phrase fails at once (OpenSSL would
  // otherwise ask on the terminal for a PEM key).
  int rc = ssh_pki_import_privkey_base64(text.c_str(), pass_phrase.empty() ? nullptr : pass_phrase.c_str(),
                                         NoPassPhrase, nullptr, &key);
  if (rc != SSH_OK || key == nullptr) {
    if (key) ssh_key_free(key);
    return Fail(std::string(kKeyUnreadable));
  }
  return std::shared_ptr<const PrivateKey>(new PrivateKey(key));
}

PrivateKey::~PrivateKey() { ssh_key_free(key_); }

AuthMethod::~AuthMethod() { Wipe(password); }

// ---- Client ----

Result<std::unique_ptr<Client>> Client::Handshake(std::shared_ptr<Stream> stream, const std::string& host,
                                                  int port, const ClientConfig& config,
                                                  std::chrono::milliseconds limit) {
  int fd = stream->fd();
  InitLibrary();
  SessionPtr s(ssh_new());
  if (!s) return Fail("ssh: out of memory");
  // Since libssh 0.10 a descriptor handed in stays the caller's: the stream
  // closes it, after the session is gone.
  socket_t sock = fd;
  int no = 0, verbosity = SSH_LOG_NOLOG;
  unsigned int uport = static_cast<unsigned int>(port);
  if (ssh_options_set(s.get(), SSH_OPTIONS_FD, &sock) != 0)
    return Fail(SessionError(s.get(), "ssh: cannot use the connection"));
  // The user's ~/.ssh/config and the system's must not redirect or reshape this
  // connection: it goes exactly where the form says.
  if (ssh_options_set(s.get(), SSH_OPTIONS_PROCESS_CONFIG, &no) != 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_LOG_VERBOSITY, &verbosity) != 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_HOST, host.c_str()) != 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_PORT, &uport) != 0 ||
      ssh_options_set(s.get(), SSH_OPTIONS_USER, config.user.c_str()) != 0)
    return Fail(SessionError(s.get(), "ssh: bad settings"));
  if (auto st = SetTimeout(s.get(), limit); !st) return std::unexpected(st.error());

  if (ssh_connect(s.get()) != SSH_OK) return Fail(SessionError(s.get(), "ssh: handshake failed"));

  ssh_key server_key = nullptr;
  if (ssh_get_server_publickey(s.get(), &server_key) != SSH_OK || server_key == nullptr)
    return Fail("сервер не прислал SSH ключ");
  // The key blob as sent in the key exchange, by way of its Base64 form.
  char* b64 = nullptr;
  int rc = ssh_pki_export_pubkey_base64(server_key, &b64);
  ssh_key_free(server_key);
  std::optional<std::vector<uint8_t>> blob;
  std::string blob_text;
  if (rc == SSH_OK && b64 != nullptr) {
    blob = Base64Decode(b64);
    blob_text = b64;
  }
  ssh_string_free_char(b64);
  if (!blob) return Fail("сервер не прислал SSH ключ");
  std::string fingerprint = FingerprintSHA256(*blob);
  if (config.host_key_seen) {
    HostKey key{BlobKeyType(std::string_view(reinterpret_cast<const char*>(blob->data()), blob->size())),
                blob_text, fingerprint};
    if (auto st = config.host_key_seen(key); !st) return std::unexpected(st.error());
  }
  if (config.host_key) {
    if (auto st = config.host_key(fingerprint); !st) return std::unexpected(st.error());
  }

  if (auto st = Authenticate(s.get(), config.methods); !st) return std::unexpected(st.error());
  // The established client waits as long as its user does; the user's context ends it.
  if (auto st = SetTimeout(s.get(), std::chrono::hours(24 * 365)); !st) return std::unexpected(st.error());
  return std::unique_ptr<Client>(new Client(s.release(), std::move(stream)));
}

Client::~Client() { Close(); }

void Client::Close() {
  if (s_) SessionFree{}(s_);
  s_ = nullptr;
  if (stream_) stream_->Close();
}

Result<std::unique_ptr<Channel>> Client::NewSession() {
  if (!s_) return Fail(Error::Closed());
  ssh_channel c = ssh_channel_new(s_);
  if (!c) return Fail(SessionError(s_, "ssh: cannot open a session"));
  if (ssh_channel_open_session(c) != SSH_OK) {
    Error err = SessionError(s_, "ssh: cannot open a session");
    ssh_channel_free(c);
    return Fail(err);
  }
  return std::unique_ptr<Channel>(new Channel(s_, c));
}

// ---- Channel ----

Channel::~Channel() { Close(); }

void Channel::Close() {
  if (!c_) return;
  ssh_channel_close(c_);
  ssh_channel_free(c_);
  c_ = nullptr;
}

Error Channel::LastError() const { return SessionError(s_, "ssh: session failed"); }

Status Channel::Exec(const std::string& command) {
  if (ssh_channel_request_exec(c_, command.c_str()) != SSH_OK) return Fail(LastError());
  return Ok();
}

Status Channel::Write(std::string_view data) {
  while (!data.empty()) {
    uint32_t n = static_cast<uint32_t>(std::min<size_t>(data.size(), 32768));
    int rc = ssh_channel_write(c_, data.data(), n);
    if (rc == SSH_ERROR || rc < 0) return Fail(LastError());
    data.remove_prefix(static_cast<size_t>(rc));
  }
  return Ok();
}

Status Channel::CloseStdin() {
  if (ssh_channel_send_eof(c_) != SSH_OK) return Fail(LastError());
  return Ok();
}

Result<size_t> Channel::Read(std::span<char> buf, std::chrono::milliseconds wait, bool* eof) {
  *eof = false;
  char sink[16384];
  // Standard error first, so that its buffer never holds back the window.
  while (ssh_channel_read_nonblocking(c_, sink, sizeof sink, 1) > 0) {
  }
  int n =
      ssh_channel_read_timeout(c_, buf.data(), static_cast<uint32_t>(std::min<size_t>(buf.size(), 1 << 20)),
                               0, static_cast<int>(wait.count()));
  if (n > 0) return static_cast<size_t>(n);
  if (n == SSH_ERROR) return Fail(LastError());
  while (ssh_channel_read_nonblocking(c_, sink, sizeof sink, 1) > 0) {
  }
  *eof = ssh_channel_is_eof(c_) != 0 || ssh_channel_is_closed(c_) != 0;
  return size_t{0};
}

Status Channel::Wait() {
  int status = ssh_channel_get_exit_status(c_);
  if (status == 0) return Ok();
  if (status < 0) return Fail("ssh: the command ended without an exit status");
  return Fail("ssh: the command exited with status " + std::to_string(status));
}

}  // namespace quorval::provision
