// SPDX-License-Identifier: GPL-3.0-or-later
// The server's overlay peer restarts while the desktop is connected and a plain
// program's download runs through the tunnel. The server sits behind the ISP's
// router, as a VPS does: the client reaches it only through its default gateway,
// which the diverted routing sends into quorval0, so the node's redials must
// choose their route outside the tunnel themselves.
#include <signal.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "tests/core/vpn/run_fixture.h"

namespace quorval::testing {
namespace {

using namespace std::chrono_literals;

constexpr const char* kTransfer = QUORVAL_SOURCE_DIR "/tests/e2e/transfer.py";
constexpr const char* kStreamPort = "8090";
constexpr long long kResumed = 512 * 1024;  // bytes past the restart that show the stream flows again

class VpnReconnectTest : public VpnLabTest, public ::testing::WithParamInterface<const char*> {
 protected:
  bool StartOverlayPeer() override {
    // A fixed key: the restarted peer keeps the overlay address the profile names.
    std::vector<uint8_t> seed(32);
    MustRandomBytes(seed);
    return lab_->StartOverlayPeer(HexEncode(seed), GetParam());
  }

  bool StartStreamServer() {
    const std::string log = lab_->workdir() + "/stream-server.log";
    lab_->internet().Spawn({"python3", kTransfer, "serve", kStreamPort}, log);
    for (int i = 0; i < 100; ++i) {
      std::ifstream in(log);
      std::string line;
      if (std::getline(in, line) && line == "ready") return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
};

TEST_P(VpnReconnectTest, DownloadContinuesAfterTheServersOverlayPeerRestarts) {
  ASSERT_TRUE(StartStreamServer());
  auto core = StartCore();
  ASSERT_TRUE(WaitConnected(*core)) << core->Stderr();

  // transfer.py checks every byte and ends with an error on a wrong byte, a closed
  // connection or a 15 s stall.
  auto stream = sandbox_->Start({"python3", kTransfer, "stream", kInternetHost, kStreamPort});
  ASSERT_TRUE(stream);
  long long bytes = 0;
  auto read_bytes = [&](std::chrono::milliseconds wait) {
    auto line = stream->ReadLine(wait);
    if (!line) return false;
    EXPECT_TRUE(line->starts_with("bytes ")) << *line;
    if (!line->starts_with("bytes ")) return false;
    bytes = std::stoll(line->substr(6));
    return true;
  };
  while (bytes < kResumed && read_bytes(20s)) {
  }
  ASSERT_GE(bytes, kResumed) << "the download did not start; core: " << core->Stderr();

  const auto restarted = std::chrono::steady_clock::now();
  ASSERT_TRUE(lab_->RestartOverlayPeer()) << lab_->error();
  while (read_bytes(5ms)) {  // what arrived before the link went down
  }
  const long long at_restart = bytes;
  // Nothing is printed while the stream stalls. Without the redial it stalls for good; with it, it
  // resumes at one of the server's TCP retransmissions (about 3, 7 or 14 s), printed below.
  while (bytes < at_restart + kResumed && std::chrono::steady_clock::now() - restarted < 30s) read_bytes(1s);
  const auto waited = std::chrono::steady_clock::now() - restarted;
  ASSERT_GE(bytes, at_restart + kResumed) << "the download did not resume; core: " << core->Stderr();
  std::printf("overlay peer restarted: the download resumed after %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(waited).count()));

  // The redial left by the uplink with the client's own address, and nothing else did.
  auto counts = lab_->ClientUplinkCounts();
  EXPECT_GT(counts.overlay, 0);
  EXPECT_EQ(counts.other, 0);

  stream->Signal(SIGTERM);
  std::string last;
  while (auto line = stream->ReadLine(20s)) last = *line;
  EXPECT_TRUE(last.starts_with("ok ")) << last;
  EXPECT_EQ(stream->Wait(), 0);

  core->Signal(SIGTERM);
  std::string rest;
  while (auto line = core->ReadLine(20s)) rest += *line + "\n";
  EXPECT_EQ(rest.find("\"error\""), std::string::npos) << rest;
  EXPECT_EQ(core->Wait(), 0) << core->Stderr();
  EXPECT_EQ(HostLeftovers(), "");
}

INSTANTIATE_TEST_SUITE_P(Carriers, VpnReconnectTest, ::testing::Values("tcp", "tls", "quic"),
                         [](const auto& info) { return std::string(info.param); });

}  // namespace
}  // namespace quorval::testing
