// SPDX-License-Identifier: GPL-3.0-or-later
// The configuration protocol: a table of bad lines, exact get output, and the
// effect of every set key.
#include <gtest/gtest.h>

#include "tests/lib/wireguard/harness.h"

namespace quorval::wireguard::testing {
namespace {

class Uapi : public ::testing::Test {
 protected:
  std::shared_ptr<MemoryNetwork> net = std::make_shared<MemoryNetwork>();
  Node node{net, "192.0.2.1", SystemClock()};
  crypto::Key peer_priv{}, peer_pub{};
  void SetUp() override { crypto::GenerateKeypair(peer_priv, peer_pub); }
  std::string Peer() { return "public_key=" + HexKey(peer_pub) + "\n"; }
};

TEST_F(Uapi, GetPrintsWhatWireguardGoPrints) {
  crypto::Key psk;
  for (size_t i = 0; i < psk.size(); ++i) psk[i] = static_cast<uint8_t>(0xa0 + i);
  ASSERT_TRUE(
      node.dev->IpcSet("private_key=" + HexKey(node.priv) + "\nlisten_port=51820\nfwmark=7\n" + Peer() +
                       "preshared_key=" + HexKey(psk) +
                       "\nprotocol_version=1\nendpoint=192.0.2.2:51821\npersistent_keepalive_interval=25\n"
                       "allowed_ip=fd00::2/128\nallowed_ip=10.0.0.2/32\nallowed_ip=10.9.1.7/16\n"));
  std::string want = "private_key=" + HexKey(node.priv) +
                     "\nlisten_port=51820\nfwmark=7\npublic_key=" + HexKey(peer_pub) +
                     "\npreshared_key=" + HexKey(psk) +
                     "\nprotocol_version=1\nendpoint=192.0.2.2:51821\nlast_handshake_time_sec=0\n"
                     "last_handshake_time_nsec=0\ntx_bytes=0\nrx_bytes=0\npersistent_keepalive_interval=25\n"
                     "allowed_ip=10.0.0.2/32\nallowed_ip=10.9.0.0/16\nallowed_ip=fd00::2/128\nerrno=0\n";
  EXPECT_EQ(node.Get(), want);
}

TEST_F(Uapi, EmptyDeviceGivesOnlyErrno) { EXPECT_EQ(node.Get(), "errno=0\n"); }

TEST_F(Uapi, BadLinesAreErrorsNamingTheirKey) {
  const std::string hex64(64, 'a');
  struct Case {
    std::string text;
    std::string key;  // must appear in the error
  };
  const std::vector<Case> cases = {
      {"private_key=zz\n", "private_key"},
      {"private_key=" + std::string(62, 'a') + "\n", "private_key"},
      {"private_key=" + std::string(66, 'a') + "\n", "private_key"},
      {"listen_port=65536\n", "listen_port"},
      {"listen_port=-1\n", "listen_port"},
      {"listen_port=\n", "listen_port"},
      {"fwmark=0x10\n", "fwmark"},
      {"fwmark=4294967296\n", "fwmark"},
      {"replace_peers=false\n", "replace_peers"},
      {"bogus=1\n", "bogus"},
      {"public_key=12\n", "public_key"},
      {"public_key=" + std::string(64, 'g') + "\n", "public_key"},
      {Peer() + "preshared_key=123\n", "preshared_key"},
      {Peer() + "endpoint=nonsense\n", "endpoint"},
      {Peer() + "endpoint=192.0.2.2:0\n", "endpoint"},
      {Peer() + "endpoint=fd00::1:51820\n", "endpoint"},
      {Peer() + "persistent_keepalive_interval=65536\n", "persistent_keepalive_interval"},
      {Peer() + "persistent_keepalive_interval=1.5\n", "persistent_keepalive_interval"},
      {Peer() + "allowed_ip=10.0.0.0/33\n", "allowed_ip"},
      {Peer() + "allowed_ip=10.0.0.0\n", "allowed_ip"},
      {Peer() + "allowed_ip=-\n", "allowed_ip"},
      {Peer() + "protocol_version=2\n", "protocol_version"},
      {Peer() + "remove=yes\n", "remove"},
      {Peer() + "update_only=1\n", "update_only"},
      {Peer() + "replace_allowed_ips=no\n", "replace_allowed_ips"},
      {Peer() + "listen_port=1\n", "listen_port"},  // a device key among peer keys
      {Peer() + "nonsense\n", "nonsense"},
      {"private_key\n", "private_key"},
  };
  for (const Case& c : cases) {
    auto st = node.dev->IpcSet(c.text);
    ASSERT_FALSE(st.has_value()) << c.text;
    EXPECT_NE(st.error().text().find(c.key), std::string::npos) << c.text << " -> " << st.error().text();
  }
  // The device still answers afterwards.
  EXPECT_NE(node.Get().find("errno=0"), std::string::npos);
}

TEST_F(Uapi, SecretsNeverAppearInErrors) {
  std::string secret = HexKey(peer_priv);
  secret[10] = 'x';  // invalid, but most of it is a real key
  for (std::string text :
       {"private_key=" + secret + "\n", Peer() + "preshared_key=" + secret + "\n", secret + "\n"}) {
    auto st = node.dev->IpcSet(text);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().text().find(secret.substr(12, 20)), std::string::npos) << st.error().text();
  }
}

TEST_F(Uapi, PeerKeysChangeWhatTheyName) {
  ASSERT_TRUE(node.dev->IpcSet(Peer() + "allowed_ip=10.0.0.0/24\nallowed_ip=10.1.0.0/16\n"));
  // allowed_ip with a leading '-' removes one prefix.
  ASSERT_TRUE(node.dev->IpcSet(Peer() + "allowed_ip=-10.0.0.0/24\n"));
  std::string got = node.Get();
  EXPECT_EQ(got.find("10.0.0.0/24"), std::string::npos);
  EXPECT_NE(got.find("allowed_ip=10.1.0.0/16"), std::string::npos);
  // replace_allowed_ips clears before adding.
  ASSERT_TRUE(node.dev->IpcSet(Peer() + "replace_allowed_ips=true\nallowed_ip=10.2.0.0/16\n"));
  got = node.Get();
  EXPECT_EQ(got.find("10.1.0.0/16"), std::string::npos);
  EXPECT_NE(got.find("allowed_ip=10.2.0.0/16"), std::string::npos);
  // update_only does not create an unknown peer, but updates a known one.
  crypto::Key other, other_pub;
  crypto::GenerateKeypair(other, other_pub);
  ASSERT_TRUE(
      node.dev->IpcSet("public_key=" + HexKey(other_pub) + "\nupdate_only=true\nallowed_ip=10.3.0.0/16\n"));
  EXPECT_EQ(node.Get().find(HexKey(other_pub)), std::string::npos);
  ASSERT_TRUE(node.dev->IpcSet(Peer() + "update_only=true\npersistent_keepalive_interval=9\n"));
  EXPECT_EQ(UapiValue(node.Get(), "persistent_keepalive_interval"), "9");
  // remove drops the peer and its routes; later lines of that peer change nothing.
  ASSERT_TRUE(node.dev->IpcSet(Peer() + "remove=true\nallowed_ip=10.4.0.0/16\n"));
  EXPECT_EQ(node.Get(), "errno=0\n");
}

TEST_F(Uapi, OwnPublicKeyAsPeerIsIgnoredAndReplacePeersClears) {
  ASSERT_TRUE(node.dev->IpcSet("private_key=" + HexKey(node.priv) + "\npublic_key=" + HexKey(node.pub) +
                               "\nallowed_ip=10.0.0.0/8\n" + Peer() + "allowed_ip=10.1.0.0/16\n"));
  std::string got = node.Get();
  EXPECT_EQ(got.find("public_key=" + HexKey(node.pub)), std::string::npos);
  EXPECT_NE(got.find("public_key=" + HexKey(peer_pub)), std::string::npos);
  ASSERT_TRUE(node.dev->IpcSet("replace_peers=true\n"));
  EXPECT_EQ(UapiValue(node.Get(), "public_key"), "");
  // Setting our key to that of an existing peer removes that peer.
  ASSERT_TRUE(node.dev->IpcSet(Peer()));
  ASSERT_TRUE(node.dev->IpcSet("private_key=" + HexKey(peer_priv) + "\n"));
  EXPECT_EQ(UapiValue(node.Get(), "public_key"), "");
  // A zero private key leaves the device without one.
  ASSERT_TRUE(node.dev->IpcSet("private_key=" + std::string(64, '0') + "\n"));
  EXPECT_EQ(UapiValue(node.Get(), "private_key"), "");
}

TEST_F(Uapi, BlankLineEndsTheOperation) {
  ASSERT_TRUE(node.dev->IpcSet("listen_port=1000\n\nlisten_port=2000\nbogus=1\n"));
  EXPECT_EQ(UapiValue(node.Get(), "listen_port"), "1000");
  ASSERT_TRUE(node.dev->IpcSet("listen_port=3000"));  // the last line may lack its newline
  EXPECT_EQ(UapiValue(node.Get(), "listen_port"), "3000");
}

TEST_F(Uapi, ListenPortAndFwmarkReachTheTransportWhileUp) {
  ASSERT_TRUE(node.dev->IpcSet("listen_port=1000\nfwmark=51840\n"));
  ASSERT_TRUE(node.dev->Up());
  EXPECT_EQ(node.bind->local().port, 1000);
  EXPECT_EQ(node.bind->mark(), 51840u);
  ASSERT_TRUE(node.dev->IpcSet("listen_port=2000\nfwmark=7\n"));
  EXPECT_EQ(node.bind->local().port, 2000);
  EXPECT_EQ(node.bind->opens(), 2);
  EXPECT_EQ(node.bind->mark(), 7u);
  EXPECT_EQ(UapiValue(node.Get(), "listen_port"), "2000");
  // Port 0 lets the transport choose; get reports the chosen port.
  ASSERT_TRUE(node.dev->IpcSet("listen_port=0\n"));
  EXPECT_EQ(UapiValue(node.Get(), "listen_port"), std::to_string(node.bind->local().port));
  EXPECT_NE(node.bind->local().port, 0);
}

TEST_F(Uapi, SetAfterCloseFailsCleanly) {
  node.dev->Close();
  node.dev->Close();
  EXPECT_FALSE(node.dev->IpcSet("listen_port=1\n").has_value());
  EXPECT_FALSE(node.dev->Up().has_value());
}

}  // namespace
}  // namespace quorval::wireguard::testing
