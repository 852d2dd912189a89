// SPDX-License-Identifier: GPL-3.0-or-later
// A node that restarts with the same key: the remote still holds the old
// session, and takes an Init only when its seq (Unix seconds) is above the
// last one it took from that key.
#include <gtest/gtest.h>

#include <thread>

#include "lib/ygg/network/clock.h"
#include "tests/lib/ygg/testing/session_pair.h"

namespace quorval::ygg::session {
namespace {

using namespace std::chrono_literals;
using network::UnixSeconds;
using testing::Bytes;
using testing::PopWithin;

// Restarted within the second of its last Init, our node's first Init is dropped as
// the reference drops it; the next write, a second later, must get through (before,
// the buffered Init kept its first seq and every repeat was dropped until the
// server's old session timed out).
TEST(Restart, WithinTheSameSecondTheNextWriteGetsThrough) {
  InitCrypto();
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 5) << "never managed to restart within one second";
    testing::SessionPair p;
    const uint64_t second = UnixSeconds();
    p.own->WriteTo(p.server_pub, Bytes("before the restart"));
    p.Pump();
    ASSERT_EQ(PopWithin(p.server_in, 1s), "before the restart");

    p.RestartOwn();
    p.server_sent = 0;
    p.own->WriteTo(p.server_pub, Bytes("lost with its Init"));
    p.Pump();
    if (UnixSeconds() != second) continue;  // a second boundary fell in between: try again
    EXPECT_EQ(p.server_sent, 0u) << "an Init with a seq already seen was taken";

    while (UnixSeconds() == second) std::this_thread::sleep_for(10ms);
    p.own->WriteTo(p.server_pub, Bytes("after the restart"));
    p.Pump();
    EXPECT_EQ(PopWithin(p.server_in, 1s), "after the restart");
    p.server.WriteTo(p.own_pub, Bytes("and back"));
    p.Pump();
    EXPECT_EQ(PopWithin(p.own_in, 1s), "and back");
    return;
  }
}

}  // namespace
}  // namespace quorval::ygg::session
