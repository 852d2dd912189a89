// quorval-core: without arguments the control service, with "--vpn" the
// privileged tunnel mode. A fatal error becomes an "error" event, the same
// text on standard error, and exit status 1.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "cmd/quorval-core/output.h"
#include "cmd/quorval-core/serve.h"
#include "cmd/quorval-core/vpn_mode.h"

int main(int argc, char** argv) {
  // A reader that went away must not kill us; write errors are ignored instead.
  signal(SIGPIPE, SIG_IGN);
  quorval::Status st;
  if (argc == 1) {
    st = quorval::core::Serve();
  } else if (argc == 2 && std::strcmp(argv[1], "--vpn") == 0) {
    st = quorval::core::RootVPN();
  } else {
    st = quorval::Fail("неверные аргументы");
  }
  if (st) return 0;
  const std::string& text = st.error().text();
  quorval::core::SendErrorEvent(text);
  std::string line = text + "\n";
  (void)!write(STDERR_FILENO, line.data(), line.size());
  return 1;
}
