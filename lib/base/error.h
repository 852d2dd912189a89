// SPDX-License-Identifier: GPL-3.0-or-later
// Errors as values: a text, an optional kind for identification, and an
// optional wrapped cause so that "prefix: cause" keeps the cause findable.
#pragma once

#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quorval {

// Kinds that callers test for, wherever they sit in a chain of wrapped errors.
enum class ErrorKind {
  kGeneric,
  kCanceled,          // "context canceled"
  kDeadlineExceeded,  // "context deadline exceeded"
  kClosed,            // use of a closed connection, socket or device
  kEndOfFile,         // input ended
  kShortWrite,        // "short write"
  kNotExist,          // a file that does not exist
  kExist,             // a file that exists already
  kSystem,            // an operating-system error; errno() holds the code
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string text, ErrorKind kind = ErrorKind::kGeneric, int sys_errno = 0)
      : text_(std::move(text)), kind_(kind), errno_(sys_errno) {}

  // "prefix" + cause text, keeping the cause for Is().
  static Error Wrap(std::string_view prefix, const Error& cause);
  // An operating-system error: "op: strerror(errnum)" (or just strerror when op is empty).
  static Error FromErrno(int errnum, std::string_view op = {});

  static Error Canceled() { return Error("context canceled", ErrorKind::kCanceled); }
  static Error DeadlineExceeded() { return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded); }
  static Error Closed() { return Error("use of closed network connection", ErrorKind::kClosed); }
  static Error EndOfFile() { return Error("EOF", ErrorKind::kEndOfFile); }
  static Error ShortWrite() { return Error("short write", ErrorKind::kShortWrite); }

  const std::string& text() const { return text_; }
  ErrorKind kind() const { return kind_; }
  int sys_errno() const { return errno_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or any error it wraps has the given kind.
  bool Is(ErrorKind kind) const;

 private:
  std::string text_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  int errno_ = 0;
  std::shared_ptr<const Error> cause_;
};

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(std::string text) { return std::unexpected(Error(std::move(text))); }
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }
inline Status Ok() { return {}; }

}  // namespace quorval
