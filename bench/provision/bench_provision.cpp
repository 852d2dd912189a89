// SPDX-License-Identifier: GPL-3.0-or-later
// Times "fingerprint" and a full scripted "install" against a local sshd, on
// the direct path and over the overlay (medians of 10), and how much of an
// overlay run goes to starting the throw-away node and its first peering.
// References in the same run: OpenSSH's own ssh-keyscan for the probe, and
// ssh running one python3 command for the installation.
#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "core/provision/connection.h"
#include "tests/tools/sshd-lab/sshd_lab.h"

namespace {

using namespace quorval;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kRuns = 10;

const std::string kInstaller =
    "import json, sys\nsys.stdin.read()\n"
    "for s in ['one', 'two', 'three']:\n    print(json.dumps({'stage': s}), flush=True)\n"
    "print(json.dumps({'server_ygg': '201:abcd::1', 'port': 51840, 'address': '10.89.0.2/32', "
    "'server_public_key': 'aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gISE='}))\n";

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

// Median of kRuns timings of fn (which returns false when a run failed).
double Time(const char* what, const std::function<bool()>& fn) {
  std::vector<double> ms;
  for (int i = 0; i < kRuns; ++i) {
    auto t0 = Clock::now();
    if (!fn()) {
      std::printf("  %s: run %d failed\n", what, i + 1);
      return -1;
    }
    ms.push_back(Ms(Clock::now() - t0));
  }
  return Median(ms);
}

}  // namespace

int main() {
  if (auto why = testing::SshdUnavailableReason(); !why.empty()) {
    std::printf("bench_provision: skipped: %s\n", why.c_str());
    return 0;
  }
  testing::SshdLab lab("bench", {{"root", "", testing::SshUser::Sudo::kNone}});
  auto key = testing::MakeClientKey(lab.dir(), "ed25519");
  lab.Authorize("root", key.public_line);
  if (auto err = lab.Start("ed25519"); !err.empty()) {
    std::printf("bench_provision: sshd: %s\n", err.c_str());
    return 1;
  }
  int home = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  if (!lab.netns().EnterThisThread()) return 1;
  const auto& peer = lab.StartOverlayPeer(QUORVAL_BINARY_DIR "/tests/tools/ygg-peer/ygg-peer");
  const std::string approved = lab.HostFingerprint("ed25519");
  const std::string port = std::to_string(testing::SshdLab::kPort);

  auto form = [&](bool overlay) {
    provision::Request r;
    r.host = overlay ? peer.address : "127.0.0.1";
    r.port = testing::SshdLab::kPort;
    r.user = "root";
    r.private_key = key.private_text;
    r.peers = std::vector<std::string>{overlay ? peer.uri : "tls://ygg.example.net:443"};
    return r;
  };
  const provision::Scripts scripts{kInstaller, "# hook\n"};
  auto fingerprint = [&](bool overlay) {
    auto c = provision::New(form(overlay), scripts);
    if (!c) return false;
    auto fp = (*c)->Fingerprint(Context::WithTimeout(Context::Background(), 60s));
    (*c)->Close();
    return fp && *fp == approved;
  };
  auto install = [&](bool overlay) {
    auto c = provision::New(form(overlay), scripts);
    if (!c) return false;
    auto p =
        (*c)->Install(Context::WithTimeout(Context::Background(), 60s), approved, [](std::string_view) {});
    (*c)->Close();
    return p.has_value();
  };
  // The overlay's own part: the node's start, then its first stream to sshd.
  std::vector<double> starts, first_streams;
  auto node_part = [&] {
    auto t0 = Clock::now();
    auto c = provision::New(form(true), scripts);
    if (!c) return false;
    auto t1 = Clock::now();
    auto s = (*c)->dial(Context::WithTimeout(Context::Background(), 60s));
    auto t2 = Clock::now();
    (*c)->Close();
    starts.push_back(Ms(t1 - t0));
    first_streams.push_back(Ms(t2 - t1));
    return s.has_value();
  };

  std::printf("provisioning against local sshd, median of %d runs (ms)\n", kRuns);
  double keyscan = Time("ssh-keyscan", [&] {
    return testing::RunCommand({"ssh-keyscan", "-t", "ed25519", "-p", port, "127.0.0.1"}) == 0;
  });
  double ssh_run = Time("ssh", [&] {
    std::string keyfile = lab.dir() + "/bench_key";
    testing::WriteFile(keyfile, key.private_text, 0600);
    return testing::RunCommand({"ssh", "-F", "/dev/null", "-i", keyfile, "-p", port, "-o", "BatchMode=yes",
                                "-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                "root@127.0.0.1", "python3 -c pass"}) == 0;
  });
  double fp_direct = Time("fingerprint direct", [&] { return fingerprint(false); });
  double in_direct = Time("install direct", [&] { return install(false); });
  std::printf("  direct   fingerprint %8.1f   (reference ssh-keyscan %8.1f)\n", fp_direct, keyscan);
  std::printf("  direct   install     %8.1f   (reference ssh + python3 %6.1f)\n", in_direct, ssh_run);
  if (peer.address.empty()) {
    std::printf("  overlay: the test peer did not come up\n");
  } else {
    double fp_overlay = Time("fingerprint overlay", [&] { return fingerprint(true); });
    double in_overlay = Time("install overlay", [&] { return install(true); });
    Time("node start and first stream", node_part);
    double start = Median(starts), first = Median(first_streams);
    std::printf("  overlay  fingerprint %8.1f   node start %.1f + first stream %.1f = %.0f%% of it\n",
                fp_overlay, start, first, fp_overlay > 0 ? 100 * (start + first) / fp_overlay : 0);
    std::printf("  overlay  install     %8.1f   node start and first stream = %.0f%% of it\n", in_overlay,
                in_overlay > 0 ? 100 * (start + first) / in_overlay : 0);
  }
  if (home >= 0) setns(home, CLONE_NEWNET);
  return 0;
}
