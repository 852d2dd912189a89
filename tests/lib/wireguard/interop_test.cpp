// SPDX-License-Identifier: GPL-3.0-or-later
// Our device against wireguard-go (and against itself) across two network
// namespaces joined by a veth pair: each side a real TUN, configured with `wg`.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "lib/wireguard/crypto.h"
#include "tests/netns/netns.h"

namespace quorval::wireguard {
namespace {

using quorval::testing::Netns;
using quorval::testing::RunCommand;

// Runs two WireGuard implementations against each other over a virtual link and checks handshakes,
// pings, bulk TCP and preshared keys. For each pair of kinds, SetUp links two namespaces and has
// each Side start its process, wait for it, and set address, key and port. Only then do both
// public keys exist, so a test calls PeerUp afterwards, once per direction, before sending
// traffic. Results are read back through the wg tool's output, and TearDown prints both logs when
// a test failed.
enum class Kind { kOurs, kGo };

std::string KindName(Kind k) { return k == Kind::kOurs ? "Ours" : "WireguardGo"; }

std::string Base64(const crypto::Key& k) {
  // The length macro counts the terminating NUL: 32 key bytes give 44 characters plus one, so the
  // buffer can be returned as a C string.
  char out[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, k.data(), k.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

// A file only root can read, removed when the object goes.
struct SecretFile {
  std::string path;
  explicit SecretFile(const std::string& content) {
    char tmpl[] = "/tmp/qv-wg-key-XXXXXX";
    int fd = mkstemp(tmpl);
    // mkstemp has replaced the X's in tmpl in place, so the path can be copied only after that
    // call.
    path = tmpl;
    fchmod(fd, 0600);
    (void)!write(fd, content.data(), content.size());
    (void)!write(fd, "\n", 1);
    close(fd);
  }
  ~SecretFile() { unlink(path.c_str()); }
};

struct Side {
  Kind kind;
  std::unique_ptr<Netns> ns;
  std::string ifname, underlay, tunnel;  // e.g. qw123a, 10.200.0.1, 10.9.0.1
  crypto::Key priv{}, pub{};
  // Kept in the Side so that the file still exists when wg opens it by path at the end of Start.
  std::unique_ptr<SecretFile> key_file;
  std::string log;

  int Wg(std::vector<std::string> args, std::string* out = nullptr) {
    args.insert(args.begin(), "wg");
    return ns->Exec(args, out);
  }

  bool Start() {
    crypto::GenerateKeypair(priv, pub);
    key_file = std::make_unique<SecretFile>(Base64(priv));
    log = "/tmp/" + ifname + ".log";
    unlink(log.c_str());
    if (kind == Kind::kOurs) {
      ns->Spawn({WG_TESTPEER_PATH, ifname}, log);
    } else {
      ns->Spawn({"wireguard-go", "-f", ifname}, log);
    }
    std::string sock = "/var/run/wireguard/" + ifname + ".sock";
    // Waits up to about 5 seconds (500 tries, 10 ms apart) for both the control socket and the
    // interface, since wg needs the first and ip the second. A timeout is not reported here; the
    // commands below then fail and make Start return false.
    for (int i = 0; i < 500; ++i) {
      struct stat st;
      if (stat(sock.c_str(), &st) == 0 && ns->Exec({"ip", "link", "show", ifname}) == 0) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ns->Exec({"ip", "addr", "add", tunnel + "/24", "dev", ifname}) == 0 &&
           ns->Exec({"ip", "link", "set", ifname, "mtu", "1420", "up"}) == 0 &&
           Wg({"set", ifname, "private-key", key_file->path, "listen-port", "51820"}) == 0;
  }

  // Seconds since the epoch of the last handshake with `peer`, 0 when none.
  long LatestHandshake(const crypto::Key& peer) {
    std::string out;
    // -1 stands for a failed command or an unlisted peer, which keeps it distinct from 0, a listed
    // peer without a handshake. Tests that expect more than 0 reject both.
    if (Wg({"show", ifname, "latest-handshakes"}, &out) != 0) return -1;
    std::string want = Base64(peer) + "\t";
    size_t at = out.find(want);
    if (at == std::string::npos) return -1;
    return std::atol(out.c_str() + at + want.size());
  }

  std::string Log() {
    std::ifstream f(log);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

class Interop : public ::testing::TestWithParam<std::pair<Kind, Kind>> {
 protected:
  Side left, right;

  void SetUp() override {
    std::string reason = quorval::testing::NetnsUnavailableReason();
    if (!reason.empty()) GTEST_SKIP() << reason;
    for (const char* tool : {"wg", "wireguard-go", "iperf3", "ping"}) {
      if (RunCommand({"sh", "-c", std::string("command -v ") + tool}) != 0) {
        GTEST_SKIP() << tool << " is not installed (scripts/setup.sh installs it)";
      }
    }
    ASSERT_TRUE(crypto::Init());
    static int counter = 0;
    // Process id 1234567 and counter 0 give "345670" and the interface name "qw345670a". At most 9
    // characters result, within Linux's limit of 15. The counter is static because each test gets
    // a new fixture object; its digit wraps after ten tests.
    std::string tag = std::to_string(getpid() % 100000) + std::to_string(counter++ % 10);
    left.kind = GetParam().first;
    right.kind = GetParam().second;
    left.ns = std::make_unique<Netns>("wgl");
    right.ns = std::make_unique<Netns>("wgr");
    ASSERT_TRUE(left.ns->ok() && right.ns->ok());
    ASSERT_TRUE(Netns::Link(*left.ns, "veth0", "10.200.0.1/24", *right.ns, "veth0", "10.200.0.2/24"));
    left.ifname = "qw" + tag + "a";
    right.ifname = "qw" + tag + "b";
    left.underlay = "10.200.0.1";
    right.underlay = "10.200.0.2";
    left.tunnel = "10.9.0.1";
    right.tunnel = "10.9.0.2";
    ASSERT_TRUE(left.Start()) << left.Log();
    ASSERT_TRUE(right.Start()) << right.Log();
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "--- left (" << KindName(left.kind) << ") log:\n"
                << left.Log() << "\n--- right (" << KindName(right.kind) << ") log:\n"
                << right.Log() << "\n";
    }
    // The logs were printed above because the loop below deletes them. TearDown also runs after a
    // skipped SetUp, when these pointers may still be null and reset does nothing.
    left.ns.reset();
    right.ns.reset();
    for (Side* s : {&left, &right}) {
      unlink(("/var/run/wireguard/" + s->ifname + ".sock").c_str());
      unlink(s->log.c_str());
    }
  }

  // Peers each other; only `with_endpoint` learns where the other is.
  void PeerUp(Side& a, Side& b, bool a_knows_b, const std::string& psk_path = "") {
    std::vector<std::string> args{"set", a.ifname, "peer", Base64(b.pub), "allowed-ips", b.tunnel + "/32"};
    // Without an endpoint, `a` cannot start a handshake; it learns the address from `b`'s first
    // authenticated packet. The side that knows the endpoint therefore has to send first.
    if (a_knows_b) args.insert(args.end(), {"endpoint", b.underlay + ":51820"});
    if (!psk_path.empty()) args.insert(args.end(), {"preshared-key", psk_path});
    ASSERT_EQ(a.Wg(args), 0);
  }

  bool Ping(Side& from, Side& to, int count = 3) {
    std::string out;
    // With both -c and -w, ping succeeds only once `count` replies have arrived within 15 seconds,
    // so a probe lost while the handshake is under way does not fail the test by itself.
    int rc = from.ns->Exec({"ping", "-c", std::to_string(count), "-i", "0.2", "-w", "15", to.tunnel}, &out);
    if (rc != 0) std::cerr << out;
    return rc == 0;
  }

  // A fixed amount of TCP from `client`'s side to `server`'s side (or back with
  // reverse); the bytes the receiving end counted, or 0 on failure. A fixed
  // amount rather than a fixed time keeps the check independent of machine load.
  unsigned long long Bulk(Side& client, Side& server, bool reverse) {
    // -1 makes the server exit after one client, which frees the port for the next Bulk call.
    // Spawn does not wait for it to listen, hence the pause.
    server.ns->Spawn({"iperf3", "-s", "-1", "-B", server.tunnel});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    std::vector<std::string> args{"timeout", "120", "iperf3", "-c", server.tunnel, "-n", "16M", "-J"};
    if (reverse) args.push_back("-R");
    std::string out;
    if (client.ns->Exec(args, &out) != 0) {
      std::cerr << out;
      return 0;
    }
    try {
      // sum_received is the receiver's count in either direction. Output that isn't JSON, or lacks
      // these fields, throws and ends up as 0, which the caller's minimum rejects.
      return nlohmann::json::parse(out)["end"]["sum_received"]["bytes"].get<unsigned long long>();
    } catch (const std::exception& e) {
      std::cerr << e.what() << "\n" << out;
      return 0;
    }
  }
};

TEST_P(Interop, LeftInitiatesThenPingBothWays) {
  // Only left knows an endpoint, so the first ping must come from left; the ping back relies on
  // the address right has learned by then.
  PeerUp(left, right, true);
  PeerUp(right, left, false);
  EXPECT_TRUE(Ping(left, right));
  EXPECT_TRUE(Ping(right, left));
  EXPECT_GT(left.LatestHandshake(right.pub), 0);
  EXPECT_GT(right.LatestHandshake(left.pub), 0);
}

TEST_P(Interop, RightInitiatesThenPingBothWays) {
  PeerUp(left, right, false);
  PeerUp(right, left, true);
  EXPECT_TRUE(Ping(right, left));
  EXPECT_TRUE(Ping(left, right));
  EXPECT_GT(left.LatestHandshake(right.pub), 0);
}

TEST_P(Interop, BulkTcpBothWays) {
  PeerUp(left, right, true);
  PeerUp(right, left, true);
  // iperf3 finished sending its 16 MiB each way; the receiver's report may
  // leave out the last moments, so count at least half of it.
  constexpr unsigned long long kAtLeast = 8ull << 20;
  EXPECT_GE(Bulk(left, right, false), kAtLeast);
  EXPECT_GE(Bulk(left, right, true), kAtLeast);
  std::string out;
  ASSERT_EQ(left.Wg({"show", left.ifname, "transfer"}, &out), 0);
  // The device's own counters saw both directions.
  std::istringstream in(out);
  std::string key;
  unsigned long long rx = 0, tx = 0;
  in >> key >> rx >> tx;
  // wg prints the peer's key, then bytes received, then bytes sent. From left's view the reverse
  // run fills rx and the forward run tx, so each must exceed 8 MiB (8388608) on its own.
  EXPECT_GT(rx, kAtLeast);
  EXPECT_GT(tx, kAtLeast);
}

TEST_P(Interop, RemovedPeerReaddedWithNewPresharedKeyHandshakesAgain) {
  PeerUp(left, right, true);
  PeerUp(right, left, false);
  ASSERT_TRUE(Ping(left, right));
  ASSERT_EQ(right.Wg({"set", right.ifname, "peer", Base64(left.pub), "remove"}), 0);
  std::string shown;
  right.Wg({"show", right.ifname, "peers"}, &shown);
  EXPECT_EQ(shown.find(Base64(left.pub)), std::string::npos);

  crypto::Key psk;
  crypto::RandomBytes(psk.data(), psk.size());
  SecretFile psk_file(Base64(psk));
  // Left keeps its existing peer entry and only gains the key, while right's entry was removed and
  // is created afresh below. The key file must last until both commands have read it.
  ASSERT_EQ(left.Wg({"set", left.ifname, "peer", Base64(right.pub), "preshared-key", psk_file.path}), 0);
  PeerUp(right, left, true, psk_file.path);
  // Exactly 0 shows that the peer is listed again but carries no handshake time over from before
  // its removal; -1 would mean it is missing.
  EXPECT_EQ(right.LatestHandshake(left.pub), 0);
  EXPECT_TRUE(Ping(right, left));
  EXPECT_TRUE(Ping(left, right));
  EXPECT_GT(right.LatestHandshake(left.pub), 0);
  // The preshared key is really in use on both sides.
  std::string psks;
  ASSERT_EQ(left.Wg({"show", left.ifname, "preshared-keys"}, &psks), 0);
  EXPECT_NE(psks.find(Base64(psk)), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Pairs, Interop,
                         ::testing::Values(std::make_pair(Kind::kOurs, Kind::kGo),
                                           std::make_pair(Kind::kGo, Kind::kOurs),
                                           std::make_pair(Kind::kOurs, Kind::kOurs)),
                         [](const auto& info) {
                           // Gives suffixes such as "OursToWireguardGo". GoogleTest accepts only
                           // letters, digits and underscores here and needs each name to be
                           // unique, so a new Kind needs its own plain name in KindName.
                           return KindName(info.param.first) + "To" + KindName(info.param.second);
                         });

}  // namespace
}  // namespace quorval::wireguard
