// SPDX-License-Identifier: GPL-3.0-or-later
// Encodings with published test vectors: uvarints, paths, the SigReq frame and
// a root Announce signed with the RFC 8032 test key.
#include "lib/ygg/network/wire.h"

#include <gtest/gtest.h>

#include "lib/ygg/network/crypto.h"
#include "lib/ygg/network/messages.h"
#include "lib/ygg/network/tree.h"
#include "tests/lib/ygg/testing/test_util.h"

namespace quorval::ygg::network {
namespace {

using testing::Hex;
using testing::ToHex;

// Checks the wire encoders and decoders against fixed hex strings and against each other. Values
// are encoded, compared with known bytes where the test has them, and decoded again; message
// bodies are then cut short or extended to show that the decoders want the exact length. The
// announce test goes one step further: it signs with a key from a fixed seed, frames the result,
// strips the frame header and verifies the decoded copy, so encoding and signature checks are
// tested as one path.
TEST(Wire, UvarintMatchesGoEncoding) {
  struct Case {
    uint64_t value;
    const char* hex;
  } cases[] = {{0, "00"},
               {1, "01"},
               {127, "7f"},
               {128, "8001"},
               {300, "ac02"},
               {0x0102030405060708, "888e98a8c0e0808101"},
               {~uint64_t{0}, "ffffffffffffffffff01"}};
  for (const auto& c : cases) {
    std::vector<uint8_t> out;
    AppendUvarint(out, c.value);
    EXPECT_EQ(ToHex(out), c.hex);
    EXPECT_EQ(UvarintSize(c.value), out.size());
    uint64_t v = 0;
    size_t len = 0;
    ASSERT_EQ(DecodeUvarint(out, v, len), UvarintResult::kOk);
    EXPECT_EQ(v, c.value);
    EXPECT_EQ(len, out.size());
  }
}

// A 64-bit value takes nine groups of 7 bits, 63 in all, and one last bit from a tenth byte, which
// is why that byte can be no more than 1.
TEST(Wire, UvarintDecodeLimits) {
  uint64_t v;
  size_t len;
  // Non-minimal forms are accepted, as Go does.
  EXPECT_EQ(DecodeUvarint(Hex("8000"), v, len), UvarintResult::kOk);
  EXPECT_EQ(v, 0u);
  // Both bytes have the continuation bit set, so the value is unfinished. More input could still
  // complete it, unlike an overflow.
  EXPECT_EQ(DecodeUvarint(Hex("8080"), v, len), UvarintResult::kShort);
  EXPECT_EQ(DecodeUvarint(Hex(""), v, len), UvarintResult::kShort);
  // A 10th byte above 1 and an 11-byte value overflow.
  EXPECT_EQ(DecodeUvarint(Hex("ffffffffffffffffff02"), v, len), UvarintResult::kOverflow);
  EXPECT_EQ(DecodeUvarint(Hex("ffffffffffffffffff8001"), v, len), UvarintResult::kOverflow);
}

TEST(Wire, PathsEncodeWithTerminator) {
  std::vector<uint8_t> out;
  // Each element is a uvarint and a zero byte ends the path, so zero cannot be an element: it
  // would end the path early.
  AppendPath(out, Path{3, 1});
  EXPECT_EQ(ToHex(out), "030100");
  out.clear();
  AppendPath(out, Path{});
  EXPECT_EQ(ToHex(out), "00");
  Path p;
  EXPECT_TRUE(DecodePathBytes(Hex("ac0200"), p));
  EXPECT_EQ(p, (Path{300}));
  EXPECT_FALSE(DecodePathBytes(Hex("0301"), p));    // no terminator
  EXPECT_FALSE(DecodePathBytes(Hex("030000"), p));  // bytes after it
}

TEST(Wire, SigReqVector) {
  std::vector<uint8_t> body;
  EncodeSigReq(body, SigReq{1, 0x0102030405060708});
  // The leading 0b is the length 11: one type byte (02), one byte for the value 1 and nine for the
  // large value. The length does not count itself.
  EXPECT_EQ(ToHex(MakeFrame(FrameType::kSigReq, body)), "0b0201888e98a8c0e0808101");
  SigReq back;
  ASSERT_TRUE(DecodeSigReq(body, back));
  EXPECT_EQ(back, (SigReq{1, 0x0102030405060708}));
  body.push_back(0);
  EXPECT_FALSE(DecodeSigReq(body, back)) << "trailing bytes must fail";
}

TEST(Wire, RootAnnounceVector) {
  InitCrypto();
  const PrivateKey sk =
      testing::KeyFromSeed(Hex("9d61b19deffd5a60ba844af492ec2cc44449c5697b326919703bac031cae7f60"));
  const PublicKey pk = PublicOf(sk);
  EXPECT_EQ(ToHex(pk), "d75a980182b10ab7d54bfed3c964073a0ee172f3daa62325af021a68f707511a");
  Announce ann;
  ann.key = ann.parent = pk;
  ann.res.req = SigReq{1, 0x0102030405060708};
  ann.res.port = 0;
  // In a root announce the node is its own parent, so the same key fills both places, the port is
  // 0 and one signature serves as both sig and psig.
  ann.sig = Sign(sk, TreeSigBytes(pk, pk, ann.res.req, 0));
  ann.res.psig = ann.sig;
  // Ed25519 signatures are deterministic, so the exact bytes can be compared.
  EXPECT_EQ(
      ToHex(ann.sig),
      "5cfc7e06b82bdcb64360023b9c1323d6ce6a6d6fa7936d8fc32bf5a6e52bfd554fe9646b44d7e1cbc39942ac205addfd24"
      "545cb5e3a4a28a35434da6973c3407");
  const Packet packet = AnnounceFrame(ann);
  const std::vector<uint8_t> frame(packet.span().begin(), packet.span().end());
  // The length cc01 decodes to 0x4c + 128 = 204, and its own two bytes bring the frame to 206.
  ASSERT_EQ(frame.size(), 206u);
  EXPECT_EQ(ToHex(std::span(frame).first(3)), "cc0104");
  EXPECT_TRUE(CheckAnnounce(ann));

  Announce back;
  // The decoder takes the bare body, so two length bytes and the type byte are skipped.
  ASSERT_TRUE(DecodeAnnounce(std::span(frame).subspan(3), back));
  EXPECT_TRUE(CheckAnnounce(back));
  back.sig[0] ^= 1;
  EXPECT_FALSE(CheckAnnounce(back));
  // A non-root info must carry a port.
  Announce child = ann;
  child.parent[0] ^= 1;
  EXPECT_FALSE(CheckAnnounce(child));
}

TEST(Wire, DecodersRejectTruncationAndTrailingBytes) {
  PathNotify n;
  n.path = {1, 2};
  n.watermark = 5;
  n.info.seq = 99;
  n.info.path = {4};
  std::vector<uint8_t> body;
  EncodePathNotify(body, n);
  PathNotify back;
  ASSERT_TRUE(DecodePathNotify(body, back));
  EXPECT_EQ(back.path, n.path);
  EXPECT_EQ(back.info.path, n.info.path);
  // Tries each prefix from zero bytes up to one short of the full body, which is left out because
  // it must decode.
  for (size_t cut = 0; cut < body.size(); ++cut) {
    EXPECT_FALSE(DecodePathNotify(std::span(body).first(cut), back)) << cut;
  }
  body.push_back(0);
  EXPECT_FALSE(DecodePathNotify(body, back));

  PathBroken b;
  b.path = {7};
  body.clear();
  EncodePathBroken(body, b);
  PathBroken b_back;
  ASSERT_TRUE(DecodePathBroken(body, b_back));
  EXPECT_EQ(b_back.path, b.path);
  body.push_back(1);
  EXPECT_FALSE(DecodePathBroken(body, b));

  PathLookup l;
  l.from = {1};
  body.clear();
  EncodePathLookup(body, l);
  ASSERT_TRUE(DecodePathLookup(body, l));
  body.push_back(0);
  EXPECT_FALSE(DecodePathLookup(body, l));

  SigRes r;
  body.clear();
  EncodeSigRes(body, r);
  ASSERT_TRUE(DecodeSigRes(body, r));
  EXPECT_FALSE(DecodeSigRes(std::span(body).first(body.size() - 1), r));

  // Traffic: everything after the watermark is payload, but the header must be complete.
  TrafficView tv;
  // Two zero bytes, 128 hex digits making 64 bytes, then the watermark 5. Nothing follows, and an
  // empty payload is valid.
  EXPECT_TRUE(DecodeTraffic(Hex(std::string("0000") + std::string(128, 'a') + "05"), tv));
  EXPECT_TRUE(tv.payload.empty());
  EXPECT_EQ(tv.watermark, 5u);
  // 126 digits make 63 bytes, one short of the 64 needed, and no watermark follows.
  EXPECT_FALSE(DecodeTraffic(Hex(std::string("0000") + std::string(126, 'a')), tv));
}

}  // namespace
}  // namespace quorval::ygg::network
