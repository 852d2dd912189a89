// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/base/line_reader.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

namespace quorval {
namespace {

// Feeds text through a pipe and collects what the reader gives; the last
// entry is "<error text>" when reading ended with something other than EOF.
std::vector<std::string> ReadAll(const std::string& text, size_t max) {
  int fds[2];
  EXPECT_EQ(pipe(fds), 0);
  std::thread writer([&] {
    size_t off = 0;
    while (off < text.size()) {
      ssize_t n = write(fds[1], text.data() + off, std::min<size_t>(text.size() - off, 777));
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    close(fds[1]);
  });
  LineReader r(fds[0], 16, max);
  std::vector<std::string> out;
  for (;;) {
    auto line = r.Next();
    if (!line) {
      if (!line.error().Is(ErrorKind::kEndOfFile)) out.push_back("<" + line.error().text() + ">");
      break;
    }
    out.emplace_back(*line);
  }
  close(fds[0]);
  writer.join();
  return out;
}

TEST(LineReader, LineEnds) {
  using V = std::vector<std::string>;
  EXPECT_EQ(ReadAll("a\nb\r\n\n\r\nlast", 100), (V{"a", "b", "", "", "last"}));
  EXPECT_EQ(ReadAll("x\r\r\n", 100), (V{"x\r"}));  // only one CR right before LF goes
  EXPECT_EQ(ReadAll("tail\r", 100), (V{"tail"}));
  EXPECT_EQ(ReadAll("", 100), V{});
  EXPECT_EQ(ReadAll("\n", 100), V{""});
  EXPECT_EQ(ReadAll("a\r", 100), V{"a"});
}

TEST(LineReader, LimitCountsTheLineEnd) {
  const size_t max = 1000;
  std::string fits(max - 1, 'x');
  auto ok = ReadAll(fits + "\n" + "next\n", max);
  ASSERT_EQ(ok.size(), 2u);
  EXPECT_EQ(ok[0].size(), max - 1);
  EXPECT_EQ(ok[1], "next");

  auto too_long = ReadAll("first\n" + std::string(max, 'y') + "\nnext\n", max);
  ASSERT_EQ(too_long.size(), 2u);
  EXPECT_EQ(too_long[0], "first");
  EXPECT_EQ(too_long[1].front(), '<');

  // A last line without its line end must leave room for one.
  EXPECT_EQ(ReadAll(std::string(max - 1, 'z'), max).size(), 1u);
  EXPECT_EQ(ReadAll(std::string(max, 'z'), max).back().front(), '<');
}

// Lines carry share links and passwords: once the caller moves on, the bytes
// of the line it had are gone from the reader's buffer.
TEST(LineReader, ConsumedLinesAreWiped) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const std::string text = "password=hunter2\nnext line\n";
  ASSERT_EQ(write(fds[1], text.data(), text.size()), static_cast<ssize_t>(text.size()));
  close(fds[1]);
  LineReader r(fds[0], 4096, 4096);
  auto first = r.Next();
  ASSERT_TRUE(first);
  const char* kept = first->data();
  const size_t size = first->size();
  ASSERT_EQ(std::string(kept, size), "password=hunter2");
  auto second = r.Next();
  ASSERT_TRUE(second);
  EXPECT_EQ(*second, "next line");
  EXPECT_EQ(std::string(kept, size), std::string(size, '\0'));  // same buffer: it did not need to grow
  close(fds[0]);
}

}  // namespace
}  // namespace quorval
