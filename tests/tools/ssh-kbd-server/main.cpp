// SPDX-License-Identifier: GPL-3.0-or-later
// ssh-kbd-server: a scripted SSH server for the one case real sshd cannot make:
// a keyboard-interactive challenge with several questions in one round.
//
//   ssh-kbd-server --host-key FILE --questions N
//
// Listens on 127.0.0.1 at a free port, prints "port P" and "ready", then serves
// connections one after another: it offers only keyboard-interactive, sends one
// challenge of N questions, and prints "answers K" when answers come back
// ("auth ok" when each answer is "secret"). Runs until killed.
#include <arpa/inet.h>
#include <libssh/libssh.h>
#include <libssh/server.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

void Serve(ssh_session s, int questions) {
  if (ssh_handle_key_exchange(s) != SSH_OK) {
    std::printf("kex failed: %s\n", ssh_get_error(s));
    return;
  }
  std::vector<std::string> texts;
  for (int i = 0; i < questions; ++i) texts.push_back("Question " + std::to_string(i + 1) + ": ");
  std::vector<const char*> prompts;
  std::vector<char> echo(static_cast<size_t>(questions), 0);
  for (const auto& t : texts) prompts.push_back(t.c_str());
  while (ssh_message m = ssh_message_get(s)) {
    bool handled = false;
    if (ssh_message_type(m) == SSH_REQUEST_AUTH) {
      if (ssh_message_subtype(m) == SSH_AUTH_METHOD_INTERACTIVE) {
        if (!ssh_message_auth_kbdint_is_response(m)) {
          ssh_message_auth_interactive_request(m, "qv", "", static_cast<unsigned>(questions), prompts.data(),
                                               echo.data());
        } else {
          int n = ssh_userauth_kbdint_getnanswers(s);
          bool ok = n == questions;
          for (int i = 0; ok && i < n; ++i) ok = std::string(ssh_userauth_kbdint_getanswer(s, i)) == "secret";
          std::printf("answers %d\n%s", n, ok ? "auth ok\n" : "");
          std::fflush(stdout);
          if (ok) {
            ssh_message_auth_reply_success(m, 0);
          } else {
            ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_INTERACTIVE);
            ssh_message_reply_default(m);
          }
        }
        handled = true;
      } else {
        ssh_message_auth_set_methods(m, SSH_AUTH_METHOD_INTERACTIVE);
      }
    }
    if (!handled) ssh_message_reply_default(m);
    ssh_message_free(m);
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string key;
  int questions = 2;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string opt = argv[i];
    if (opt == "--host-key") key = argv[i + 1];
    if (opt == "--questions") questions = std::atoi(argv[i + 1]);
  }
  if (key.empty()) {
    std::fprintf(stderr, "usage: ssh-kbd-server --host-key FILE --questions N\n");
    return 2;
  }
  ssh_init();
  ssh_bind b = ssh_bind_new();
  unsigned port = 0;
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_BINDADDR, "127.0.0.1");
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_BINDPORT, &port);
  ssh_bind_options_set(b, SSH_BIND_OPTIONS_HOSTKEY, key.c_str());
  if (ssh_bind_listen(b) != SSH_OK) {
    std::fprintf(stderr, "listen: %s\n", ssh_get_error(b));
    return 1;
  }
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  getsockname(ssh_bind_get_fd(b), reinterpret_cast<sockaddr*>(&bound), &len);
  std::printf("port %d\nready\n", ntohs(bound.sin_port));
  std::fflush(stdout);
  for (;;) {
    ssh_session s = ssh_new();
    if (ssh_bind_accept(b, s) == SSH_OK) Serve(s, questions);
    ssh_disconnect(s);
    ssh_free(s);
  }
}
