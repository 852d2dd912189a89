// SPDX-License-Identifier: GPL-3.0-or-later
// The TUN adapter with offloads on both of its sides, over a packet socket pair
// that plays the kernel. Writes: batches of packets as decrypted from the peer
// (any bytes, or TCP segments of a few flows made plausible — valid checksums,
// sequence numbers that follow or jump — so that they get joined). Reads: what the
// kernel hands over, a virtio-net header with any fields in front of any packet or
// of a plausible TCP super-packet. Each input is a program read with FuzzedDataProvider.
#include <fuzzer/FuzzedDataProvider.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "core/rawtun/device.h"
#include "core/rawtun/offload.h"
#include "lib/base/inet_checksum.h"

using namespace quorval;
using namespace quorval::rawtun;

namespace {

constexpr size_t kRoom = 16;

void Put32(uint8_t* p, uint32_t v) {
  Store16Be(p, static_cast<uint16_t>(v >> 16));
  Store16Be(p + 2, static_cast<uint16_t>(v));
}

// A TCP/IPv4 segment of flow `flow` with valid checksums; the rest from the input.
std::vector<uint8_t> Segment(FuzzedDataProvider& in, uint8_t flow, uint32_t seq, size_t payload) {
  const size_t options = in.ConsumeIntegralInRange<size_t>(0, 10) * 4;
  std::vector<uint8_t> p(40 + options + payload, 0);
  uint8_t* ip = p.data();
  ip[0] = 0x45;
  Store16Be(ip + 2, static_cast<uint16_t>(p.size()));
  Store16Be(ip + 6, in.ConsumeBool() ? 0x4000 : in.ConsumeIntegral<uint16_t>());
  ip[8] = 64;
  ip[9] = 6;
  const uint8_t addrs[8] = {10, 0, 0, 2, 10, 0, 0, 1};
  std::memcpy(ip + 12, addrs, 8);
  ip[19] = static_cast<uint8_t>(ip[19] + flow);
  uint8_t* tcp = ip + 20;
  Store16Be(tcp, 5201);
  Store16Be(tcp + 2, static_cast<uint16_t>(40000 + flow));
  Put32(tcp + 4, seq);
  Put32(tcp + 8, 77);
  tcp[12] = static_cast<uint8_t>(((20 + options) / 4) << 4);
  tcp[13] = in.ConsumeBool() ? 0x10 : in.ConsumeIntegral<uint8_t>();
  Store16Be(tcp + 14, 1000);
  auto fill = in.ConsumeBytes<uint8_t>(options + payload);
  std::copy(fill.begin(), fill.end(), tcp + 20);
  Store16Be(ip + 10, static_cast<uint16_t>(~ChecksumFold(ChecksumAdd(0, {ip, 20}))));
  const size_t tcp_len = p.size() - 20;
  Store16Be(tcp + 16, static_cast<uint16_t>(~ChecksumFold(
                          ChecksumAdd(PseudoHeaderSum4(ip + 12, ip + 16, 6, tcp_len), {tcp, tcp_len}))));
  if (in.ConsumeBool()) p[in.ConsumeIntegralInRange<size_t>(0, p.size() - 1)] ^= in.ConsumeIntegral<uint8_t>();
  return p;
}

void Drain(int fd) {
  std::vector<uint8_t> sink(70000);
  while (recv(fd, sink.data(), sink.size(), MSG_DONTWAIT) > 0) {
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sv) != 0) return 0;
  const int buf_size = 4 << 20;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &buf_size, sizeof buf_size);
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &buf_size, sizeof buf_size);
  const int mtu = in.ConsumeIntegralInRange<int>(576, 1500);
  Device dev(File(sv[0], "fuzz0"), mtu, true);
  const int theirs = sv[1];

  // Writes: a few batches, each written to the "kernel" and drained.
  std::vector<uint32_t> seqs = {1000, 5000, 9000};
  for (int batch = in.ConsumeIntegralInRange<int>(0, 4); batch > 0 && in.remaining_bytes() > 0; --batch) {
    std::vector<std::vector<uint8_t>> packets;
    for (int n = in.ConsumeIntegralInRange<int>(1, 70); n > 0 && in.remaining_bytes() > 0; --n) {
      std::vector<uint8_t> room(kRoom, 0);
      if (in.ConsumeBool()) {
        const uint8_t flow = in.ConsumeIntegralInRange<uint8_t>(0, 2);
        const size_t payload = in.ConsumeIntegralInRange<size_t>(0, 1460);
        if (!in.ConsumeBool()) seqs[flow] += in.ConsumeIntegral<uint16_t>();  // a gap or a repeat
        auto seg = Segment(in, flow, seqs[flow], payload);
        seqs[flow] += static_cast<uint32_t>(payload);
        room.insert(room.end(), seg.begin(), seg.end());
      } else {
        auto raw = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 1500));
        room.insert(room.end(), raw.begin(), raw.end());
      }
      packets.push_back(std::move(room));
    }
    std::vector<std::span<uint8_t>> spans(packets.begin(), packets.end());
    (void)dev.Write(spans, kRoom);
    Drain(theirs);
  }

  // Reads: what the kernel hands over, then its end closes so the last read ends.
  for (int n = in.ConsumeIntegralInRange<int>(0, 6); n > 0 && in.remaining_bytes() > 0; --n) {
    VnetHeader h;
    h.flags = in.ConsumeIntegral<uint8_t>();
    h.gso_type = in.ConsumeBool() ? kGsoTcp4 : in.ConsumeIntegral<uint8_t>();
    h.hdr_len = in.ConsumeIntegral<uint16_t>();
    h.gso_size = in.ConsumeIntegralInRange<uint16_t>(0, 2000);
    h.csum_start = in.ConsumeIntegralInRange<uint16_t>(0, 80);
    h.csum_offset = in.ConsumeIntegralInRange<uint16_t>(0, 40);
    std::vector<uint8_t> packet =
        in.ConsumeBool() ? Segment(in, 0, 1, in.ConsumeIntegralInRange<size_t>(0, 65000))
                         : in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 66000));
    std::vector<uint8_t> msg(kVnetHeaderSize);
    h.Store(msg.data());
    msg.insert(msg.end(), packet.begin(), packet.end());
    (void)!send(theirs, msg.data(), msg.size(), MSG_DONTWAIT);
  }
  shutdown(theirs, SHUT_WR);
  const size_t nbufs = in.ConsumeIntegralInRange<size_t>(1, Device::kBatch);
  const size_t each = in.ConsumeBool() ? 65536 + kRoom : in.ConsumeIntegralInRange<size_t>(kRoom, 4000);
  std::vector<std::vector<uint8_t>> storage(nbufs, std::vector<uint8_t>(each));
  std::vector<std::span<uint8_t>> bufs(storage.begin(), storage.end());
  std::vector<size_t> sizes(nbufs);
  for (int calls = 0; calls < 1000; ++calls) {
    auto got = dev.Read(bufs, sizes, kRoom);
    if (!got) break;
    for (size_t i = 0; i < *got; ++i) {
      if (sizes[i] > each - kRoom) __builtin_trap();  // a size past its buffer
    }
  }
  close(theirs);
  return 0;
}
