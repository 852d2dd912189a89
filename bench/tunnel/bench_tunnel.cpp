// TCP throughput (iperf3, 10 s) from a client namespace to an "internet" namespace
// through a server namespace, over four roads:
//   (1) our session ↔ our overlay peer + our WireGuard device on the server
//   (2) our session ↔ our overlay peer + wireguard-go on the server
//   (3) wireguard-go on both ends over the plain veth (the reference)
//   (4) plain veth routing (the limit)
// Prints each figure and its ratio to (3). Needs root.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "tests/tools/server-ns/lab.h"
#include "tests/tools/server-ns/lab_profile.h"

#include <fcntl.h>

#include "lib/base/hex.h"
#include "core/engine/session.h"
#include "core/rawtun/file.h"

namespace quorval::bench {
namespace {

using testing::Lab;

constexpr int kMtu = 1200;

struct Figure {
  std::optional<double> mbit;  // nullopt: not measured
  std::string note;            // why not, or extra facts
};

// iperf3 from the client namespace to the internet host; Mbit/s received.
Figure RunIperf(Lab& lab, int seconds) {
  lab.internet().Spawn({"iperf3", "-s", "-1", "-B", testing::kInternetHost}, lab.workdir() + "/iperf3-s.log");
  for (int i = 0; i < 100; ++i) {  // the server needs a moment to listen
    std::string ss;
    lab.internet().Exec({"ss", "-Hltn", "sport", "=", ":5201"}, &ss);
    if (ss.find("5201") != std::string::npos) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::string out;
  int rc =
      lab.client().Exec({"iperf3", "-c", testing::kInternetHost, "-t", std::to_string(seconds), "-J"}, &out);
  try {
    auto j = nlohmann::json::parse(out);
    if (rc != 0 || j.contains("error"))
      return {std::nullopt, "iperf3: " + j.value("error", out.substr(0, 300))};
    double bps = j["end"]["sum_received"]["bits_per_second"].get<double>();
    long retr = j["end"]["sum_sent"].value("retransmits", 0L);
    return {bps / 1e6, "retransmits " + std::to_string(retr)};
  } catch (const std::exception& e) {
    return {std::nullopt, std::string("cannot read iperf3 output: ") + e.what() + ": " + out.substr(0, 300)};
  }
}

Figure PlainRouting(int seconds) {
  Lab lab("bp");
  if (!lab.ok() || !lab.RoutePlain()) return {std::nullopt, lab.error()};
  return RunIperf(lab, seconds);
}

Figure WireguardGoOverVeth(int seconds) {
  Lab lab("bw");
  if (!lab.ok()) return {std::nullopt, lab.error()};
  auto server = testing::NewWgKeyPair(), client = testing::NewWgKeyPair();
  auto psk = testing::NewPresharedKey();
  std::string endpoint =
      std::string(testing::kServerUnderlay) + ":" + std::to_string(testing::kWireGuardPort);
  if (!lab.StartServerWireguardGo(server, client.public_key, psk, kMtu) ||
      !lab.StartClientWireguardGo(client, server.public_key, psk, endpoint, kMtu))
    return {std::nullopt, lab.error()};
  return RunIperf(lab, seconds);
}

std::string RandomSeed() {
  std::vector<uint8_t> b(32);
  int fd = open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  bool ok = fd >= 0 && read(fd, b.data(), b.size()) == 32;
  if (fd >= 0) close(fd);
  return ok ? HexEncode(b) : std::string();
}

// Our tunnel session in the client namespace against the overlay peer, with our
// WireGuard device or wireguard-go as the server.
Figure SessionScenario(bool ours_on_server, int seconds, const std::function<void(const Figure&)>& report) {
  Lab lab(ours_on_server ? "b1" : "b2");
  if (!lab.ok()) return {std::nullopt, lab.error()};
  auto server = testing::NewWgKeyPair(), client = testing::NewWgKeyPair();
  auto psk = testing::NewPresharedKey();
  if (!lab.StartOverlayPeer()) return {std::nullopt, lab.error()};
  bool up = ours_on_server ? lab.StartServerOurDevice(server, client.public_key, psk, kMtu)
                           : lab.StartServerWireguardGo(server, client.public_key, psk, kMtu);
  if (!up) return {std::nullopt, lab.error()};

  testing::ThreadInNetns in(lab.client());
  if (!in.ok()) return {std::nullopt, "cannot enter the client namespace"};
  auto tun = rawtun::OpenTun("quorval0");
  if (!tun) return {std::nullopt, tun.error().text()};
  if (!lab.ConfigureClientTun("quorval0", kMtu)) return {std::nullopt, lab.error()};

  profile::Profile p = testing::LabProfile(lab, "bench", kMtu, client, server, psk);
  auto session = engine::Session::New(RandomSeed(), p);
  if (!session) return {std::nullopt, session.error().text()};
  if (auto st = (*session)->Start(std::move(*tun)); !st) return {std::nullopt, st.error().text()};
  if (auto st = (*session)->Probe(); !st) return {std::nullopt, st.error().text()};
  Figure f = RunIperf(lab, seconds);
  std::string diag = (*session)->Diagnostics();
  for (char& c : diag)
    if (c == '\n') c = ';';
  f.note += "; " + diag;
  report(f);
  (*session)->Close();
  return f;
}

// Runs a scenario in a child process: the overlay's packet stack is one per process,
// and the figure survives whatever happens in the child after it was measured.
Figure InChild(const std::function<Figure(const std::function<void(const Figure&)>&)>& scenario) {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {std::nullopt, "pipe failed"};
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    bool sent = false;
    auto report = [&](const Figure& f) {
      if (sent) return;
      sent = true;
      std::string line = (f.mbit ? std::to_string(*f.mbit) : std::string("-")) + "\n" + f.note;
      (void)!write(fds[1], line.data(), line.size());
    };
    report(scenario(report));
    close(fds[1]);
    _exit(0);
  }
  close(fds[1]);
  std::string text;
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) text.append(buf, n);
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  size_t nl = text.find('\n');
  if (nl == std::string::npos)
    return {std::nullopt, "the scenario's process ended with status " + std::to_string(status)};
  Figure f;
  if (text.substr(0, nl) != "-") f.mbit = std::stod(text.substr(0, nl));
  f.note = text.substr(nl + 1);
  if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0))
    f.note += "; the process then failed, status " + std::to_string(status);
  return f;
}

void Print(const char* label, const Figure& f, const Figure& ref) {
  if (!f.mbit) {
    std::printf("%-58s  skipped: %s\n", label, f.note.c_str());
    std::fflush(stdout);
    return;
  }
  std::printf("%-58s %9.1f Mbit/s", label, *f.mbit);
  if (ref.mbit && *ref.mbit > 0) std::printf("  %5.2f x (3)", *f.mbit / *ref.mbit);
  std::printf("  (%s)\n", f.note.c_str());
  std::fflush(stdout);
}

}  // namespace
}  // namespace quorval::bench

int main(int argc, char** argv) {
  using namespace quorval::bench;
  int seconds = 10;
  if (argc > 1) seconds = std::max(1, std::atoi(argv[1]));
  if (auto why = quorval::testing::NetnsUnavailableReason(); !why.empty()) {
    std::printf("bench_tunnel: skipped: %s\n", why.c_str());
    return 0;
  }
  std::printf("bench_tunnel: iperf3 TCP, %d s each, tunnel MTU %d\n", seconds, kMtu);
  std::fflush(stdout);
  // The reference first, so each later figure prints with its ratio as soon as it is known.
  Figure f3 = WireguardGoOverVeth(seconds);
  Print("(3) wireguard-go both ends, plain veth (reference)", f3, f3);
  Figure f1 = InChild([&](const auto& report) { return SessionScenario(true, seconds, report); });
  Print("(1) session, overlay, our WireGuard device on the server", f1, f3);
  Figure f2 = InChild([&](const auto& report) { return SessionScenario(false, seconds, report); });
  Print("(2) session, overlay, wireguard-go on the server", f2, f3);
  Figure f4 = PlainRouting(seconds);
  Print("(4) plain veth routing (limit)", f4, f3);
  return 0;
}
