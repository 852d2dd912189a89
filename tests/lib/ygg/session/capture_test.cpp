// SPDX-License-Identifier: GPL-3.0-or-later
// The recorded tcp:// link between yggdrasil-go 0.5.12 (A) and 0.5.5 (B):
// both directions parsed frame by frame with our decoders, deterministic
// frames rebuilt byte for byte from the seeds, every signature checked, and
// the session handshakes opened with keys derived from the seeds.
#include <gtest/gtest.h>
#include <sodium.h>

#include <map>

#include "lib/ygg/network/bloom.h"
#include "lib/ygg/network/blooms.h"
#include "lib/ygg/network/crypto.h"
#include "lib/ygg/network/frame_reader.h"
#include "lib/ygg/network/messages.h"
#include "lib/ygg/network/traffic_frame.h"
#include "lib/ygg/network/tree.h"
#include "lib/ygg/session/handshake.h"
#include "lib/ygg/session/session_state.h"
#include "tests/lib/ygg/testing/test_util.h"

namespace quorval::ygg::session {
namespace {

using nlohmann::json;
using testing::Hex;
using testing::HexArray;
using testing::ToHex;

constexpr size_t kMetaSize = 123;

struct Node {
  PrivateKey key;
  PublicKey pub;
};

struct Frame {
  size_t offset;               // in the stream, at the length prefix
  std::vector<uint8_t> bytes;  // the whole frame, prefix included
  std::span<const uint8_t> body() const { return std::span(bytes).subspan(bytes.size() - length); }
  size_t length;  // type + body
};

class Capture : public ::testing::Test {
 protected:
  // A failure inside SetUpTestSuite would only skip the tests; a missing or broken
  // fixture must fail every one of them instead.
  static void SetUpTestSuite() {
    InitCrypto();
    try {
      fixture_ = new json(testing::LoadFixture("tcp-link.json"));
    } catch (const std::exception& e) {
      load_error_ = e.what();
    }
  }
  static void TearDownTestSuite() {
    delete fixture_;
    fixture_ = nullptr;
  }
  void SetUp() override { ASSERT_NE(fixture_, nullptr) << load_error_; }

  const json& j() const { return *fixture_; }

  Node NodeOf(const std::string& name) const {
    Node n;
    n.key = testing::KeyFromSeed(Hex(j()["nodes"][name]["ed25519_seed"].get<std::string>()));
    n.pub = PublicOf(n.key);
    return n;
  }
  // The node a key belongs to.
  Node NodeByKey(const PublicKey& key) const {
    for (const char* name : {"A", "B"}) {
      Node n = NodeOf(name);
      if (n.pub == key) return n;
    }
    ADD_FAILURE() << "unknown key " << ToHex(key);
    return {};
  }

  std::vector<uint8_t> StreamBytes(const std::string& dir) const {
    return Hex(j()["streams"][dir]["hex"].get<std::string>());
  }
  const json& FramesOf(const std::string& dir) const { return j()["streams"][dir]["frames"]; }

  // Splits the stream after its meta message with our frame reader, reading chunk bytes at a time.
  std::vector<Frame> Split(const std::string& dir, size_t chunk) const {
    std::vector<uint8_t> all = StreamBytes(dir);
    testing::ChunkStream stream(std::vector<uint8_t>(all.begin() + kMetaSize, all.end()), chunk);
    FrameReader reader(131070);
    std::vector<Frame> out;
    for (;;) {
      const size_t start = kMetaSize + reader.consumed();
      auto f = reader.Next(stream);
      if (!f) {
        EXPECT_TRUE(f.error().Is(ErrorKind::kEndOfFile)) << f.error().text();
        break;
      }
      const size_t end = kMetaSize + reader.consumed();
      out.push_back(Frame{start, std::vector<uint8_t>(all.begin() + start, all.begin() + end), f->size()});
      EXPECT_TRUE(std::equal(f->begin(), f->end(), all.begin() + end - f->size()));
    }
    EXPECT_EQ(kMetaSize + reader.consumed(), all.size()) << "stream not consumed to its last byte";
    return out;
  }

  static json* fixture_;
  static std::string load_error_;
};
json* Capture::fixture_ = nullptr;
std::string Capture::load_error_;

const char* const kDirs[] = {"B_to_A", "A_to_B"};

TEST_F(Capture, StreamsSplitIntoTheRecordedFrames) {
  for (const char* dir : kDirs) {
    const json& frames = FramesOf(dir);
    ASSERT_EQ(frames[0]["type_name"], "meta");
    for (size_t chunk : {size_t{1}, size_t{7}, size_t{1} << 20}) {
      std::vector<Frame> got = Split(dir, chunk);
      ASSERT_EQ(got.size(), frames.size() - 1) << dir;
      for (size_t i = 0; i < got.size(); ++i) {
        const json& want = frames[i + 1];
        EXPECT_EQ(got[i].offset, want["offset"].get<size_t>()) << dir << " frame " << i;
        EXPECT_EQ(got[i].length, want["length"].get<size_t>()) << dir << " frame " << i;
        EXPECT_EQ(got[i].bytes.size(), want["frame_len"].get<size_t>());
        EXPECT_EQ(got[i].body()[0], want["type"].get<int>());
      }
    }
  }
}

TEST_F(Capture, EveryFrameDecodesAndRebuildsByteForByte) {
  const Node a = NodeOf("A"), b = NodeOf("B");
  std::map<std::string, int> seen;
  for (const char* dir : kDirs) {
    const Node& sender = std::string(dir) == "A_to_B" ? a : b;
    const Node& receiver = std::string(dir) == "A_to_B" ? b : a;
    std::vector<Frame> frames = Split(dir, 1 << 20);
    for (size_t i = 0; i < frames.size(); ++i) {
      const Frame& f = frames[i];
      const json& d = FramesOf(dir)[i + 1]["decoded"];
      const auto type = static_cast<FrameType>(f.body()[0]);
      const auto body = f.body().subspan(1);
      std::vector<uint8_t> re;
      SCOPED_TRACE(std::string(dir) + " frame " + std::to_string(i));
      switch (type) {
        case FrameType::kKeepAlive:
          EXPECT_EQ(ToHex(f.bytes), "0101");
          seen["KeepAlive"]++;
          continue;
        case FrameType::kSigReq: {
          SigReq req;
          ASSERT_TRUE(DecodeSigReq(body, req));
          EXPECT_EQ(req.seq, d["seq"].get<uint64_t>());
          EXPECT_EQ(req.nonce, d["nonce"].get<uint64_t>());
          EncodeSigReq(re, req);
          break;
        }
        case FrameType::kSigRes: {
          SigRes res;
          ASSERT_TRUE(DecodeSigRes(body, res));
          EXPECT_EQ(res.port, d["port"].get<uint64_t>());
          // Signed by the sender for the receiver; Ed25519 is deterministic, so it re-signs identically.
          EXPECT_TRUE(CheckSigRes(res, receiver.pub, sender.pub));
          EXPECT_EQ(res.psig, Sign(sender.key, TreeSigBytes(receiver.pub, sender.pub, res.req, res.port)));
          EncodeSigRes(re, res);
          break;
        }
        case FrameType::kAnnounce: {
          Announce ann;
          ASSERT_TRUE(DecodeAnnounce(body, ann));
          EXPECT_TRUE(CheckAnnounce(ann));
          EXPECT_EQ(ToHex(ann.key), d["key"].get<std::string>());
          EXPECT_EQ(ToHex(ann.parent), d["parent"].get<std::string>());
          // Rebuild both signatures from the seeds of the node and its parent.
          Announce rebuilt = ann;
          const auto bytes = TreeSigBytes(ann.key, ann.parent, ann.res.req, ann.res.port);
          rebuilt.sig = Sign(NodeByKey(ann.key).key, bytes);
          rebuilt.res.psig = Sign(NodeByKey(ann.parent).key, bytes);
          EXPECT_EQ(ToHex(AnnounceFrame(rebuilt).span()), ToHex(f.bytes));
          EncodeAnnounce(re, ann);
          break;
        }
        case FrameType::kBloom: {
          Bloom bloom;
          ASSERT_TRUE(Bloom::Decode(body, bloom));
          Bloom expected;
          if (!d["nonzero_words"].empty()) expected.Add(testing::SubnetTransform(sender.pub));
          EXPECT_EQ(ToHex(BloomFrame(expected).span()), ToHex(f.bytes));
          bloom.Encode(re);
          break;
        }
        case FrameType::kPathLookup: {
          PathLookup l;
          ASSERT_TRUE(DecodePathLookup(body, l));
          EXPECT_EQ(l.source, sender.pub);
          EXPECT_EQ(l.from, d["from"].get<Path>());
          EncodePathLookup(re, l);
          break;
        }
        case FrameType::kPathNotify: {
          PathNotify n;
          ASSERT_TRUE(DecodePathNotify(body, n));
          EXPECT_TRUE(CheckNotify(n));
          EXPECT_EQ(n.watermark, d["watermark"].get<uint64_t>());
          EXPECT_EQ(n.info.path, d["info_path"].get<Path>());
          EXPECT_EQ(n.info.sig, Sign(NodeByKey(n.source).key, NotifySigBytes(n.info.seq, n.info.path)));
          EncodePathNotify(re, n);
          break;
        }
        case FrameType::kTraffic: {
          TrafficView tr;
          ASSERT_TRUE(DecodeTraffic(body, tr));
          EXPECT_EQ(tr.source, sender.pub);
          EXPECT_EQ(tr.dest, receiver.pub);
          EXPECT_EQ(tr.watermark, d["watermark"].get<uint64_t>());
          EXPECT_EQ(tr.payload.size(), d["payload_len"].get<size_t>());
          EXPECT_EQ(ToHex(ForwardTrafficFrame(tr, tr.watermark).span()), ToHex(f.bytes));
          seen["Traffic"]++;
          continue;
        }
        default:
          ADD_FAILURE() << "unexpected frame type " << int(type);
          continue;
      }
      seen[FramesOf(dir)[i + 1]["type_name"].get<std::string>()]++;
      EXPECT_EQ(ToHex(re), ToHex(body)) << "re-encoding differs";
    }
  }
  EXPECT_EQ(seen["SigReq"], 3);
  EXPECT_EQ(seen["SigRes"], 3);
  EXPECT_EQ(seen["Announce"], 3);
  EXPECT_EQ(seen["Bloom"], 4);
  EXPECT_EQ(seen["PathLookup"], 2);
  EXPECT_EQ(seen["PathNotify"], 2);
  EXPECT_EQ(seen["KeepAlive"], 4);
  EXPECT_EQ(seen["Traffic"], 19);
}

TEST_F(Capture, StaticX25519KeysFollowFromTheSeeds) {
  for (const char* name : {"A", "B"}) {
    const Node n = NodeOf(name);
    const json& nj = j()["nodes"][name];
    EXPECT_EQ(ToHex(n.pub), nj["ed25519_public_key"].get<std::string>());
    BoxPub pub;
    ASSERT_TRUE(EdToBoxPub(n.pub, pub));
    EXPECT_EQ(ToHex(pub), nj["x25519_public"].get<std::string>());
    const BoxPriv priv = EdToBoxPriv(n.key);
    EXPECT_EQ(ToHex(priv), nj["x25519_private_via_libsodium_sk_to_curve25519"].get<std::string>());
    BoxPub derived;
    crypto_scalarmult_base(derived.data(), priv.data());
    EXPECT_EQ(derived, pub);
    EXPECT_EQ(ToHex(testing::SubnetTransform(n.pub)),
              nj["partial_key_from_subnet_bloom_transform"].get<std::string>());
  }
}

TEST_F(Capture, HandshakesOpenWithTheRecipientsSeed) {
  int opened = 0;
  for (const char* dir : kDirs) {
    const Node receiver = NodeOf(std::string(dir) == "A_to_B" ? "B" : "A");
    std::vector<Frame> frames = Split(dir, 1 << 20);
    for (size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].body()[0] != static_cast<uint8_t>(FrameType::kTraffic)) continue;
      TrafficView tr;
      ASSERT_TRUE(DecodeTraffic(frames[i].body().subspan(1), tr));
      const json& s = FramesOf(dir)[i + 1]["decoded"]["session"];
      if (tr.payload[0] != kSessionInit && tr.payload[0] != kSessionAck) continue;
      SCOPED_TRACE(std::string(dir) + " frame " + std::to_string(i));
      ASSERT_EQ(tr.payload.size(), kHandshakeSize);
      // The shared key of the box (NaCl's beforenm), from the ephemeral key and the
      // recipient's static key; ours carries it one step further (see BoxSharedKey).
      const auto eph = HexArray<32>(s["ephemeral_pub"].get<std::string>());
      std::array<uint8_t, crypto_box_BEFORENMBYTES> nacl{};
      ASSERT_EQ(crypto_box_beforenm(nacl.data(), eph.data(), EdToBoxPriv(receiver.key).data()), 0);
      EXPECT_EQ(ToHex(nacl), s["shared_key_K(E,recipient_x25519_priv)"].get<std::string>());
      BoxShared k;
      ASSERT_TRUE(BoxSharedKey(k, eph, EdToBoxPriv(receiver.key)));
      std::vector<uint8_t> plain(tr.payload.size() - 33 - kBoxOverhead);
      ASSERT_TRUE(BoxOpen(plain.data(), tr.payload.data() + 33, tr.payload.size() - 33, 0, k));
      EXPECT_EQ(ToHex(plain), s["plaintext"].get<std::string>());

      HandshakeContent m;
      ASSERT_TRUE(DecodeHandshake(tr.payload, EdToBoxPriv(receiver.key), tr.source, m));
      const json& fields = s["fields"];
      EXPECT_EQ(ToHex(m.current), fields["current"].get<std::string>());
      EXPECT_EQ(ToHex(m.next), fields["next"].get<std::string>());
      EXPECT_EQ(m.key_seq, fields["keySeq"].get<uint64_t>());
      EXPECT_EQ(m.seq, fields["seq"].get<uint64_t>());
      // The signature binds the sender: another key, or a flipped bit, fails.
      EXPECT_FALSE(DecodeHandshake(tr.payload, EdToBoxPriv(receiver.key), receiver.pub, m));
      std::vector<uint8_t> bad(tr.payload.begin(), tr.payload.end());
      bad[100] ^= 1;
      EXPECT_FALSE(DecodeHandshake(bad, EdToBoxPriv(receiver.key), tr.source, m));
      ++opened;
    }
  }
  EXPECT_EQ(opened, 3);  // B's Init, A's Ack, B's Ack
}

TEST_F(Capture, SessionTrafficHeadersAndLengths) {
  for (const char* dir : kDirs) {
    std::vector<Frame> frames = Split(dir, 1 << 20);
    std::vector<std::array<uint64_t, 3>> headers;
    for (size_t i = 0; i < frames.size(); ++i) {
      if (frames[i].body()[0] != static_cast<uint8_t>(FrameType::kTraffic)) continue;
      TrafficView tr;
      ASSERT_TRUE(DecodeTraffic(frames[i].body().subspan(1), tr));
      if (tr.payload[0] != kSessionTraffic) continue;
      const json& s = FramesOf(dir)[i + 1]["decoded"]["session"];
      WireReader r(tr.payload.subspan(1));
      std::array<uint64_t, 3> h{};
      ASSERT_TRUE(r.Uvarint(h[0]) && r.Uvarint(h[1]) && r.Uvarint(h[2]));
      EXPECT_EQ(h[0], s["localKeySeq"].get<uint64_t>());
      EXPECT_EQ(h[1], s["remoteKeySeq"].get<uint64_t>());
      EXPECT_EQ(h[2], s["nonce"].get<uint64_t>());
      EXPECT_EQ(r.rest().size(), s["box_len"].get<size_t>());
      // tag ‖ next key ‖ the application payload.
      EXPECT_EQ(r.rest().size() - kBoxOverhead - 32, s["inner_payload_len"].get<size_t>());
      EXPECT_GE(tr.payload.size(), kSessionTrafficMin);
      headers.push_back(h);
    }
    const std::string key = std::string("traffic_headers_") + dir + " (localKeySeq, remoteKeySeq, nonce)";
    EXPECT_EQ(headers, (j()["session_handshake"][key].get<std::vector<std::array<uint64_t, 3>>>()));
  }
}

// Our session state machine, driven through the recorded exchange (B's Init,
// A's Ack, B's Ack in the same second, then B's buffered ping and alternating
// traffic), produces exactly the recorded key sequences and nonces.
TEST_F(Capture, SessionStateMachineReproducesTheRecordedHeaders) {
  const uint64_t t = j()["session_handshake"]["init_B"]["seq"].get<uint64_t>();
  const PublicKey ka = NodeOf("A").pub, kb = NodeOf("B").pub;
  // B buffers its first payload under a fresh Init.
  BoxKeyPair bc = BoxKeyPair::Generate(), bn = BoxKeyPair::Generate();
  HandshakeContent init_b{bc.pub, bn.pub, 0, t};
  // A: session from B's Init, answered with an Ack.
  SessionState a(kb, init_b, 0);
  ASSERT_TRUE(a.HandleInit(init_b, 0));
  HandshakeContent ack_a = a.Content(t);
  EXPECT_EQ(ack_a.key_seq, 1u);
  // B: session from A's Ack, adopting the buffered Init's keys; answers with its own Ack.
  SessionState b(ka, ack_a, 0);
  b.Adopt(bc, bn);
  ASSERT_TRUE(b.HandleInit(ack_a, 0));
  HandshakeContent ack_b = b.Content(t);
  EXPECT_EQ(ack_b.key_seq, 1u);
  a.HandleAck(ack_b, 0);  // same second as B's Init: ignored

  auto header = [](const Packet& p) {
    WireReader r(p.span().subspan(1));
    std::array<uint64_t, 3> h{};
    r.Uvarint(h[0]), r.Uvarint(h[1]), r.Uvarint(h[2]);
    return h;
  };
  std::vector<std::array<uint64_t, 3>> b_to_a, a_to_b;
  int64_t now = 1'000'000'000;
  auto send = [&](SessionState& from, SessionState& to, std::vector<std::array<uint64_t, 3>>& log) {
    const uint8_t payload[] = {1, 2, 3};
    Packet p = from.Encrypt(payload, now);
    log.push_back(header(p));
    Packet plain;
    ASSERT_EQ(to.Decrypt(p.span(), plain, now), SessionState::Recv::kDelivered);
    EXPECT_EQ(ToHex(plain.span()), "010203");
    now += 1'000'000;
  };
  for (int i = 0; i < 3; ++i) {  // pings and replies
    send(b, a, b_to_a);
    send(a, b, a_to_b);
  }
  for (int i = 0; i < 5; ++i) send(b, a, b_to_a);
  for (int i = 0; i < 5; ++i) send(a, b, a_to_b);
  EXPECT_EQ(b_to_a, (j()["session_handshake"]["traffic_headers_B_to_A (localKeySeq, remoteKeySeq, nonce)"]
                         .get<std::vector<std::array<uint64_t, 3>>>()));
  EXPECT_EQ(a_to_b, (j()["session_handshake"]["traffic_headers_A_to_B (localKeySeq, remoteKeySeq, nonce)"]
                         .get<std::vector<std::array<uint64_t, 3>>>()));
}

}  // namespace
}  // namespace quorval::ygg::session
