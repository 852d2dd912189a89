// SPDX-License-Identifier: GPL-3.0-or-later
// The journey's timings, each round on a fresh server: "fingerprint" and
// "install" over the overlay, connecting with the privileged core, and the first
// byte of a plain program's transfer through the tunnel. Prints the median of
// the rounds and each step's share of their sum. Needs root (namespaces).
#include <algorithm>
#include <cstdio>

#include "tests/e2e/journey_fixture.h"

namespace quorval {
namespace {

constexpr int kRounds = 3;

struct Samples {
  std::vector<double> fingerprint, install, connect, first_byte;
};
Samples g_samples;

TEST_F(Journey, Timings) {
  auto desk = AddDesktop();
  auto service = StartService(*desk);
  ASSERT_NO_FATAL_FAILURE(Provision(*service, 1));
  auto vpn = Connect(*desk, VpnInput(*service, 3));
  ASSERT_TRUE(vpn);
  // "ok BYTES FIRST_BYTE_MS": from the connection's start to the first byte of the body.
  std::string fetched = Fetch(*desk, 64 * 1024);
  ASSERT_TRUE(fetched.starts_with("ok ")) << fetched;
  double first_byte_ms = std::stod(fetched.substr(fetched.rfind(' ') + 1));
  g_samples.fingerprint.push_back(timings_.fingerprint.count());
  g_samples.install.push_back(timings_.install.count());
  g_samples.connect.push_back(timings_.connect.count());
  g_samples.first_byte.push_back(first_byte_ms / 1000);
  Disconnect(std::move(vpn));
  service->CloseStdin();
  EXPECT_EQ(service->Wait(), 0);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void Report() {
  if (g_samples.first_byte.size() != static_cast<size_t>(kRounds)) {
    std::printf("journey: %zu of %d rounds completed; no figures\n", g_samples.first_byte.size(), kRounds);
    return;
  }
  struct Row {
    const char* name;
    double median;
  } rows[] = {{"fingerprint (SSH host key over the overlay)", Median(g_samples.fingerprint)},
              {"install (SSH, installer, WireGuard up)", Median(g_samples.install)},
              {"connect (--vpn start to the first \"connected\")", Median(g_samples.connect)},
              {"first byte through the tunnel", Median(g_samples.first_byte)}};
  double total = 0;
  for (const auto& r : rows) total += r.median;
  std::printf("journey, median of %d rounds, each on a fresh server:\n", kRounds);
  for (const auto& r : rows)
    std::printf("  %-46s %8.3f s  %5.1f %%\n", r.name, r.median, 100 * r.median / total);
  std::printf("  %-46s %8.3f s\n", "sum", total);
}

}  // namespace
}  // namespace quorval

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  GTEST_FLAG_SET(repeat, quorval::kRounds);
  GTEST_FLAG_SET(brief, true);
  quorval::g_mounts_error = quorval::testing::EnterPrivateMounts();
  int status = RUN_ALL_TESTS();
  quorval::Report();
  return status;
}
