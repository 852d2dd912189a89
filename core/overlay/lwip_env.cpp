// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/overlay/lwip_env.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>
#include <future>
#include <mutex>

namespace quorval::overlay::lwip {
namespace {

unsigned SecureSeed() {
  unsigned seed = 0;
  for (;;) {
    ssize_t n = getrandom(&seed, sizeof seed, 0);
    if (n == static_cast<ssize_t>(sizeof seed)) return seed;
    if (n < 0 && errno != EINTR) std::abort();  // no safe way on without randomness
  }
}

void InitDone(void* arg) { static_cast<std::promise<void>*>(arg)->set_value(); }

void Nothing(void*) {}

}  // namespace

void EnsureStarted() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Ephemeral ports come from rand(); without this every process would use the same ones.
    srand(SecureSeed());
    std::promise<void> ready;
    auto done = ready.get_future();
    tcpip_init(InitDone, &ready);
    done.wait();
  });
}

void Barrier() { tcpip_callback_wait(Nothing, nullptr); }

std::string ErrText(err_t err) {
  switch (err) {
    case ERR_OK: return "ok";
    case ERR_MEM: return "out of memory";
    case ERR_BUF: return "no buffer space available";
    case ERR_TIMEOUT: return "operation timed out";
    case ERR_RTE: return "no route to host";
    case ERR_INPROGRESS: return "operation in progress";
    case ERR_VAL: return "invalid argument";
    case ERR_WOULDBLOCK: return "operation would block";
    case ERR_USE: return "address already in use";
    case ERR_ALREADY: return "operation already in progress";
    case ERR_ISCONN: return "already connected";
    case ERR_CONN: return "not connected";
    case ERR_IF: return "network interface error";
    case ERR_ABRT: return "connection aborted";
    case ERR_RST: return "connection reset by peer";
    case ERR_CLSD: return "connection closed";
    case ERR_ARG: return "invalid argument";
    default: return "lwIP error " + std::to_string(static_cast<int>(err));
  }
}

}  // namespace quorval::overlay::lwip
