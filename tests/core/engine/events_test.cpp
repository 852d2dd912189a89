// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/engine/events.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdarg>
#include <thread>
#include <vector>

namespace quorval::engine {
namespace {

std::string Fmt(const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  std::string s = FormatMessage(format, ap);
  va_end(ap);
  return s;
}

TEST(EngineEvents, FormatsPrintfStyle) {
  EXPECT_EQ(Fmt("peer(%s) - Failed to send handshake initiation: %s", "abcd…wxyz", "no route"),
            "peer(abcd…wxyz) - Failed to send handshake initiation: no route");
  EXPECT_EQ(Fmt("%d packets, %5.1f%%, %lld", 3, 12.5, 1LL << 40), "3 packets,  12.5%, 1099511627776");
  std::string big(1000, 'x');
  EXPECT_EQ(Fmt("<%s>", big.c_str()), "<" + big + ">");
  EXPECT_EQ(Fmt("plain"), "plain");
}

TEST(EngineEvents, KeepsNewestSixteenOldestFirst) {
  EventList list;
  EXPECT_EQ(list.Joined(), "");
  for (int i = 1; i <= 17; ++i) list.Note("e" + std::to_string(i));
  std::string want;
  for (int i = 2; i <= 17; ++i) want += (i > 2 ? "\n" : "") + ("e" + std::to_string(i));
  EXPECT_EQ(list.Joined(), want);
}

TEST(EngineEvents, EmptyTextsStillCount) {
  EventList list;
  list.Note("a");
  list.Note("");
  list.Note("b");
  EXPECT_EQ(list.Joined(), "a\n\nb");
}

TEST(EngineEvents, ManyWritersAcrossLists) {
  EventList a, b;
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; ++t)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 2000; ++i) (t % 2 ? a : b).Note(std::to_string(i));
    });
  for (auto& t : ts) t.join();
  // Both lists end with sixteen entries whatever the interleaving.
  for (EventList* l : {&a, &b}) {
    std::string j = l->Joined();
    EXPECT_EQ(std::count(j.begin(), j.end(), '\n'), 15);
  }
}

}  // namespace
}  // namespace quorval::engine
