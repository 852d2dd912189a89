// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/rawtun/device.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace quorval::rawtun {
namespace {

using namespace std::chrono_literals;
using wireguard::TunEvent;

// A packet socket pair stands in for the TUN file: one message per read and write.
struct Pair {
  int ours = -1;
  int theirs = -1;
  explicit Pair(int type = SOCK_SEQPACKET) {
    int sv[2];
    EXPECT_EQ(socketpair(AF_UNIX, type | SOCK_CLOEXEC, 0, sv), 0);
    ours = sv[0];
    theirs = sv[1];
  }
  ~Pair() {
    if (theirs >= 0) close(theirs);
  }
  // Hands our end over to a Device, which owns it from then on.
  File TakeFile() { return File(std::exchange(ours, -1), "tst0"); }
};

std::vector<uint8_t> Bytes(size_t n, uint8_t first) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = static_cast<uint8_t>(first + i);
  return v;
}

TEST(RawtunDevice, ReadPlacesOnePacketAtOffset) {
  Pair p;
  Device dev(p.TakeFile(), 1280);
  auto a = Bytes(100, 1), b = Bytes(60, 7);
  ASSERT_EQ(write(p.theirs, a.data(), a.size()), 100);
  ASSERT_EQ(write(p.theirs, b.data(), b.size()), 60);

  std::vector<uint8_t> buf(2048, 0xAA);
  std::span<uint8_t> bufs[1] = {buf};
  size_t sizes[1] = {0};
  auto n = dev.Read(bufs, sizes, 16);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(sizes[0], 100u);
  for (int i = 0; i < 16; ++i) EXPECT_EQ(buf[i], 0xAA) << "header room touched at " << i;
  EXPECT_TRUE(std::equal(a.begin(), a.end(), buf.begin() + 16));
  EXPECT_EQ(buf[116], 0xAA);

  // The second packet comes only with the next call.
  n = dev.Read(bufs, sizes, 16);
  ASSERT_TRUE(n);
  EXPECT_EQ(sizes[0], 60u);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), buf.begin() + 16));
}

// What is queued comes in one call, up to the buffers given, each packet whole at
// the offset of its own buffer, in order across calls however many are queued.
TEST(RawtunDevice, QueuedPacketsComeInBatchesInOrder) {
  Pair p;
  Device dev(p.TakeFile(), 1280);
  int sent = 0, got = 0;
  auto send_some = [&](int n) {
    for (int i = 0; i < n; ++i, ++sent) {
      auto pkt = Bytes(40 + sent % 1200, static_cast<uint8_t>(sent));
      ASSERT_EQ(write(p.theirs, pkt.data(), pkt.size()), static_cast<ssize_t>(pkt.size()));
    }
  };
  constexpr size_t kBufs = 8;
  std::vector<uint8_t> storage(kBufs * 2048, 0xAA);
  std::vector<std::span<uint8_t>> bufs;
  for (size_t i = 0; i < kBufs; ++i) bufs.emplace_back(storage.data() + i * 2048, 2048);
  size_t sizes[kBufs] = {};
  // Reads until n packets came; returns how many calls that took.
  auto read_some = [&](int n) {
    int calls = 0;
    for (int left = n; left > 0; ++calls) {
      auto r = dev.Read(bufs, sizes, 16);
      EXPECT_TRUE(r) << r.error().text();
      if (!r) return calls;
      EXPECT_LE(*r, static_cast<size_t>(left));
      for (size_t i = 0; i < *r; ++i, ++got, --left) {
        auto want = Bytes(40 + got % 1200, static_cast<uint8_t>(got));
        EXPECT_EQ(sizes[i], want.size()) << "packet " << got;
        EXPECT_TRUE(std::equal(want.begin(), want.end(), bufs[i].begin() + 16)) << "packet " << got;
        EXPECT_EQ(bufs[i][15], 0xAA) << "header room touched in buffer " << i;
      }
    }
    return calls;
  };
  send_some(3);
  EXPECT_EQ(read_some(3), 1);  // three queued: one call
  send_some(40);
  EXPECT_EQ(read_some(40), 5);  // forty: five full batches
  send_some(1);
  EXPECT_EQ(read_some(1), 1);
}

TEST(RawtunDevice, WriteSendsEachBufferFromOffsetAsOnePacket) {
  Pair p;
  Device dev(p.TakeFile(), 1280);
  auto a = Bytes(48, 0), b = Bytes(80, 100);
  std::span<uint8_t> bufs[2] = {a, b};
  auto n = dev.Write(bufs, 16);
  ASSERT_TRUE(n) << n.error().text();
  EXPECT_EQ(*n, 2u);
  uint8_t got[256];
  ASSERT_EQ(read(p.theirs, got, sizeof got), 32);
  EXPECT_TRUE(std::equal(a.begin() + 16, a.end(), got));
  ASSERT_EQ(read(p.theirs, got, sizeof got), 64);
  EXPECT_TRUE(std::equal(b.begin() + 16, b.end(), got));
}

TEST(RawtunDevice, WriteStopsAtFirstFailureWithCount) {
  // A datagram larger than the socket can ever hold fails with EMSGSIZE.
  Pair p(SOCK_DGRAM);
  Device dev(p.TakeFile(), 1280);
  auto small = Bytes(40, 0), huge = Bytes(8 << 20, 0), third = Bytes(40, 0);
  std::span<uint8_t> bufs[3] = {small, huge, third};
  auto out = dev.WriteCounted(bufs, 0);
  EXPECT_EQ(out.count, 1u);
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->sys_errno(), EMSGSIZE) << out.error->text();

  auto w = dev.Write(bufs, 0);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().sys_errno(), EMSGSIZE);

  // Only the good packets before each failure arrived; the third never did.
  uint8_t got[64];
  EXPECT_EQ(recv(p.theirs, got, sizeof got, MSG_DONTWAIT), 40);
  EXPECT_EQ(recv(p.theirs, got, sizeof got, MSG_DONTWAIT), 40);
  EXPECT_EQ(recv(p.theirs, got, sizeof got, MSG_DONTWAIT), -1);
}

TEST(RawtunDevice, ShortWriteIsAnError) {
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  ASSERT_GE(fcntl(fds[1], F_SETPIPE_SZ, 4096), 4096);
  int cap = fcntl(fds[1], F_GETPIPE_SZ);
  Device dev(File(fds[1], "pipe"), 1280);
  auto big = Bytes(cap + 16 + 1000, 0);
  std::span<uint8_t> bufs[1] = {big};
  auto out = dev.WriteCounted(bufs, 16);
  EXPECT_EQ(out.count, 0u);
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->Is(ErrorKind::kShortWrite));
  EXPECT_EQ(out.error->text(), "short write");
  close(fds[0]);
}

TEST(RawtunDevice, FixedMtuAndBatch) {
  Pair p;
  Device dev(p.TakeFile(), 1321);
  ASSERT_TRUE(dev.MTU());
  EXPECT_EQ(*dev.MTU(), 1321);
  EXPECT_EQ(dev.BatchSize(), Device::kBatch);
  ASSERT_TRUE(dev.Name());
  EXPECT_EQ(*dev.Name(), "tst0");
}

TEST(RawtunDevice, EventStreamHoldsOneEventThenBlocksUntilClose) {
  Pair p;
  Device dev(p.TakeFile(), 1280);
  EXPECT_TRUE(dev.PostEvent(TunEvent::kUp));
  EXPECT_FALSE(dev.PostEvent(TunEvent::kUp)) << "room for one event only";
  EXPECT_EQ(dev.NextEvent(), TunEvent::kUp);

  auto next = std::async(std::launch::async, [&] { return dev.NextEvent(); });
  EXPECT_EQ(next.wait_for(100ms), std::future_status::timeout) << "stream should block while empty";
  ASSERT_TRUE(dev.Close());
  ASSERT_EQ(next.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(next.get(), std::nullopt);
  EXPECT_EQ(dev.NextEvent(), std::nullopt);
  EXPECT_FALSE(dev.PostEvent(TunEvent::kUp));
}

TEST(RawtunDevice, CloseClosesFileOnceAndSecondCallSucceeds) {
  Pair p;
  int fd = p.ours;
  Device dev(p.TakeFile(), 1280);
  ASSERT_TRUE(dev.Close());
  EXPECT_EQ(fcntl(fd, F_GETFD), -1);
  EXPECT_EQ(errno, EBADF);
  uint8_t b;
  EXPECT_EQ(read(p.theirs, &b, 1), 0) << "peer should see the end";

  // The freed number is likely reused now; a second Close must not touch it.
  int reused = open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(reused, 0);
  EXPECT_TRUE(dev.Close());
  EXPECT_NE(fcntl(reused, F_GETFD), -1) << "second Close closed someone else's descriptor";
  close(reused);
}

TEST(RawtunDevice, CloseWakesBlockedReadAndLaterCallsFail) {
  Pair p;
  Device dev(p.TakeFile(), 1280);
  auto reader = std::async(std::launch::async, [&] {
    std::vector<uint8_t> buf(1500);
    std::span<uint8_t> bufs[1] = {buf};
    size_t sizes[1];
    return dev.Read(bufs, sizes, 16);
  });
  EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
  auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(dev.Close());
  ASSERT_EQ(reader.wait_for(5s), std::future_status::ready);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s);
  auto r = reader.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kClosed)) << r.error().text();

  auto a = Bytes(20, 0);
  std::span<uint8_t> bufs[1] = {a};
  auto w = dev.Write(bufs, 0);
  ASSERT_FALSE(w);
  EXPECT_TRUE(w.error().Is(ErrorKind::kClosed));
}

TEST(RawtunDevice, ReadErrorsPassThrough) {
  Pair p;
  Device dev(p.TakeFile(), 1280);
  close(std::exchange(p.theirs, -1));
  std::vector<uint8_t> buf(1500);
  std::span<uint8_t> bufs[1] = {buf};
  size_t sizes[1] = {99};
  auto r = dev.Read(bufs, sizes, 16);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Is(ErrorKind::kEndOfFile)) << r.error().text();
}

TEST(RawtunDevice, ConcurrentReadersWritersAndClose) {
  // Close racing with traffic in both directions must neither hang nor crash.
  for (int round = 0; round < 20; ++round) {
    Pair p;
    auto dev = std::make_unique<Device>(p.TakeFile(), 1280);
    std::atomic<bool> stop{false};
    std::thread rd([&] {
      std::vector<uint8_t> buf(1500);
      std::span<uint8_t> bufs[1] = {buf};
      size_t sizes[1];
      while (dev->Read(bufs, sizes, 16)) {
      }
    });
    std::thread wr([&] {
      auto pkt = Bytes(200, 0);
      std::span<uint8_t> bufs[1] = {pkt};
      while (!stop && dev->Write(bufs, 16)) {
        uint8_t sink[256];
        (void)!read(p.theirs, sink, sizeof sink);
        (void)!send(p.theirs, sink, 100, MSG_NOSIGNAL);
      }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(round % 5));
    (void)dev->Close();
    stop = true;
    rd.join();
    wr.join();
  }
}

}  // namespace
}  // namespace quorval::rawtun
