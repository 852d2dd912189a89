// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/base/random.h"

#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace quorval {

Status RandomBytes(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    ssize_t n = getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno(errno, "getrandom"));
    }
    done += static_cast<size_t>(n);
  }
  return Ok();
}

void MustRandomBytes(std::span<uint8_t> buf) {
  auto st = RandomBytes(buf);
  if (st) return;
  std::string msg = "fatal: secure random source failed: " + st.error().text() + "\n";
  (void)!write(STDERR_FILENO, msg.data(), msg.size());
  _exit(2);
}

uint32_t MustRandomUint32() {
  uint8_t b[4];
  MustRandomBytes(b);
  return uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
}

}  // namespace quorval
