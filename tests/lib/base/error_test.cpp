// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/base/error.h"

#include <cerrno>

#include <gtest/gtest.h>

namespace quorval {
namespace {

TEST(Error, WrapKeepsCauseFindable) {
  Error e = Error::Wrap("WireGuard не установил handshake: ", Error::DeadlineExceeded());
  EXPECT_EQ(e.text(), "WireGuard не установил handshake: context deadline exceeded");
  EXPECT_TRUE(e.Is(ErrorKind::kDeadlineExceeded));
  EXPECT_FALSE(e.Is(ErrorKind::kCanceled));
  Error twice = Error::Wrap("SSH: ", e);
  EXPECT_TRUE(twice.Is(ErrorKind::kDeadlineExceeded));
}

TEST(Error, FromErrnoKinds) {
  EXPECT_TRUE(Error::FromErrno(ENOENT, "open x").Is(ErrorKind::kNotExist));
  EXPECT_TRUE(Error::FromErrno(EEXIST).Is(ErrorKind::kExist));
  EXPECT_EQ(Error::FromErrno(EACCES, "open x").text(), "open x: Permission denied");
}

}  // namespace
}  // namespace quorval
