// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/base/error.h"

#include <cstring>

namespace quorval {

Error Error::Wrap(std::string_view prefix, const Error& cause) {
  Error e(std::string(prefix) + cause.text_, ErrorKind::kGeneric);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

Error Error::FromErrno(int errnum, std::string_view op) {
  char buf[256];
  const char* msg = strerror_r(errnum, buf, sizeof buf);
  std::string text = op.empty() ? std::string(msg) : std::string(op) + ": " + msg;
  ErrorKind kind = ErrorKind::kSystem;
  if (errnum == ENOENT) kind = ErrorKind::kNotExist;
  if (errnum == EEXIST) kind = ErrorKind::kExist;
  return Error(std::move(text), kind, errnum);
}

bool Error::Is(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return true;
  }
  return false;
}

}  // namespace quorval
