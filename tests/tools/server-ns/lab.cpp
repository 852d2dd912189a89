// SPDX-License-Identifier: GPL-3.0-or-later
#include "tests/tools/server-ns/lab.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sodium.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include "lib/base/sodium.h"

namespace quorval::testing {
namespace {

std::string Base64(const unsigned char* bytes, size_t n) {
  std::string out(sodium_base64_ENCODED_LEN(n, sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(out.data(), out.size(), bytes, n, sodium_base64_VARIANT_ORIGINAL);
  out.resize(out.size() - 1);  // trailing NUL
  return out;
}

bool WriteFile(const std::string& path, const std::string& text) {
  std::ofstream f(path, std::ios::trunc);
  f << text;
  f.close();
  chmod(path.c_str(), 0600);
  return static_cast<bool>(f);
}

// Interface names are per namespace, but wireguard-go's control socket lives in the
// shared /var/run/wireguard: make the names unique on the machine. The dash keeps two
// processes apart whose pid and count would run together ("wgs1234" + "10" and
// "wgs12341" + "0"); at most 3 + 7 + 1 + 4 characters, within IFNAMSIZ.
std::string UniqueIf(const std::string& prefix) {
  static std::atomic<int> n{0};
  return prefix + std::to_string(getpid()) + "-" + std::to_string(n++ % 10000);
}

}  // namespace

WgKeyPair NewWgKeyPair() {
  if (!SodiumReady()) return {};
  unsigned char sk[32], pk[32];
  randombytes_buf(sk, sizeof sk);
  sk[0] &= 248;
  sk[31] = (sk[31] & 127) | 64;
  crypto_scalarmult_base(pk, sk);
  WgKeyPair kp{Base64(sk, 32), Base64(pk, 32)};
  sodium_memzero(sk, sizeof sk);
  return kp;
}

std::string NewPresharedKey() {
  if (!SodiumReady()) return {};
  unsigned char k[32];
  randombytes_buf(k, sizeof k);
  return Base64(k, 32);
}

std::string KeyHex(const std::string& base64) {
  unsigned char k[32];
  size_t n = 0;
  if (sodium_base642bin(k, sizeof k, base64.data(), base64.size(), nullptr, &n, nullptr,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      n != 32)
    return {};
  char hex[65];
  sodium_bin2hex(hex, sizeof hex, k, 32);
  sodium_memzero(k, sizeof k);
  return hex;
}

std::string ToolPath(const std::string& name) {
#ifdef QUORVAL_BINARY_DIR
  for (const std::string& p :
       {std::string(QUORVAL_BINARY_DIR) + "/tests/tools/" + name,
        std::string(QUORVAL_BINARY_DIR) + "/tests/tools/" + name + "/" + name,
        std::string(QUORVAL_BINARY_DIR) + "/tests/tools/" + name + "/" + "quorval-" + name}) {
    if (access(p.c_str(), X_OK) == 0 && !std::filesystem::is_directory(p)) return p;
  }
#endif
  return {};
}

ThreadInNetns::ThreadInNetns(const Netns& ns) {
  home_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
  ok_ = home_ >= 0 && ns.EnterThisThread();
}

ThreadInNetns::~ThreadInNetns() {
  if (home_ >= 0) {
    setns(home_, CLONE_NEWNET);
    close(home_);
  }
}

Lab::Lab(const std::string& tag) {
  client_ = std::make_unique<Netns>(tag + "c");
  isp_ = std::make_unique<Netns>(tag + "p");
  server_ = std::make_unique<Netns>(tag + "s");
  internet_ = std::make_unique<Netns>(tag + "i");
  if (!client_->ok() || !isp_->ok() || !server_->ok() || !internet_->ok()) {
    Fail("cannot create namespaces");
    return;
  }
  char dir[] = "/tmp/quorval-lab-XXXXXX";
  if (mkdtemp(dir) == nullptr) {
    Fail("mkdtemp");
    return;
  }
  workdir_ = dir;
  StartReaper();
  if (!Netns::Link(*client_, "un0", std::string(kClientUnderlay) + "/24", *isp_, "cl0",
                   std::string(kIspClientSide) + "/24") ||
      !Netns::Link(*isp_, "sv0", "10.252.0.1/24", *server_, "un0", std::string(kServerUnderlay) + "/24") ||
      !Netns::Link(*isp_, "in0", "10.250.0.1/24", *internet_, "up0", std::string(kInternetHost) + "/24")) {
    Fail("cannot link the namespaces");
    return;
  }
  auto add6 = [&](Netns& ns, const std::string& ifname, const std::string& cidr) {
    return Must(ns, {"ip", "-6", "addr", "add", cidr, "dev", ifname, "nodad"});
  };
  if (!add6(*client_, "un0", std::string(kClientUnderlay6) + "/64") ||
      !add6(*isp_, "cl0", "2001:db8:251::1/64") || !add6(*isp_, "in0", "2001:db8:250::1/64") ||
      !add6(*internet_, "up0", std::string(kInternetHost6) + "/64") ||
      !Must(*client_, {"ip", "route", "add", "default", "via", kIspClientSide}) ||
      !Must(*client_, {"ip", "-6", "route", "add", "default", "via", "2001:db8:251::1"}) ||
      !Must(*server_, {"ip", "route", "add", "default", "via", "10.252.0.1"}) ||
      !Must(*internet_, {"ip", "route", "add", "default", "via", "10.250.0.1"}) ||
      !Must(*internet_, {"ip", "-6", "route", "add", "default", "via", "2001:db8:250::1"}) ||
      !Must(*isp_, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}) ||
      !Must(*isp_, {"sysctl", "-q", "-w", "net.ipv6.conf.all.forwarding=1"}))
    return;
  // The ISP counts what the client sends: the overlay link to the peer, and the rest.
  std::string watch = workdir_ + "/isp-watch.nft";
  WriteFile(
      watch,
      std::string("table inet quorval_lab_watch {\n"
                  "  counter overlay {}\n"
                  "  counter ygg {}\n"
                  "  counter other {}\n"
                  "  chain watch {\n"
                  "    iifname \"cl0\" ip6 daddr { fe80::/10, ff00::/8 } return\n"
                  "    iifname \"cl0\" ip6 saddr fe80::/10 return\n"
                  "    iifname \"cl0\" ip saddr ") +
          kClientUnderlay + " ip daddr " + kServerUnderlay + " meta l4proto { tcp, udp } th dport " +
          std::to_string(kOverlayListenPort) + " counter name overlay return\n"
          "    iifname \"cl0\" ip6 daddr 200::/7 counter name ygg return\n"
          "    iifname \"cl0\" counter name other\n"
          "  }\n"
          "  chain from_client { type filter hook prerouting priority -300; policy accept; jump watch; }\n"
          "}\n");
  // The server forwards and hides its tunnel clients behind its own address, as a VPS does.
  std::string nat = workdir_ + "/nat.nft";
  WriteFile(nat,
            "table ip quorval_lab {\n"
            "  chain post { type nat hook postrouting priority 100; ip saddr 10.89.0.0/24 oifname \"un0\" "
            "masquerade; }\n"
            "}\n");
  if (!Must(*isp_, {"nft", "-f", watch}) ||
      !Must(*server_, {"sysctl", "-q", "-w", "net.ipv4.ip_forward=1"}) || !Must(*server_, {"nft", "-f", nat}))
    return;
}

Lab::~Lab() {
  // Namespaces go first (their processes with them), then the files they used.
  internet_.reset();
  server_.reset();
  isp_.reset();
  client_.reset();
  if (!workdir_.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(workdir_, ec);
  }
  if (reaper_pipe_ >= 0) close(reaper_pipe_);
  if (reaper_pid_ > 0) waitpid(reaper_pid_, nullptr, 0);
}

// A process of its own session that removes the namespaces and files should this
// process die without running its destructors (a crash, a kill by the test runner).
void Lab::StartReaper() {
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return;
  const std::string script =
      "cat >/dev/null; dir=$1; shift; for ns in \"$@\"; do "
      "for p in $(ip netns pids \"$ns\" 2>/dev/null); do kill -9 $p; done; "
      "ip netns del \"$ns\" 2>/dev/null; done; rm -rf \"$dir\"";
  std::vector<std::string> argv{"sh",
                                "-c",
                                script,
                                "lab-reaper",
                                workdir_,
                                client_->name(),
                                isp_->name(),
                                server_->name(),
                                internet_->name()};
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = fork();
  if (pid == 0) {
    setsid();
    dup2(fds[0], 0);
    int devnull = open("/dev/null", O_WRONLY);
    if (devnull >= 0) {
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    execvp("sh", args.data());
    _exit(127);
  }
  close(fds[0]);
  if (pid < 0) {
    close(fds[1]);
    return;
  }
  reaper_pipe_ = fds[1];
  reaper_pid_ = pid;
}

bool Lab::Fail(const std::string& what) {
  if (error_.empty()) error_ = what;
  return false;
}

bool Lab::Must(Netns& ns, const std::vector<std::string>& argv) {
  std::string out;
  if (ns.Exec(argv, &out) == 0) return true;
  std::string cmd;
  for (const auto& a : argv) cmd += (cmd.empty() ? "" : " ") + a;
  return Fail(ns.name() + ": " + cmd + ": " + out);
}

bool Lab::ConfigureClientTun(const std::string& name, int mtu) {
  return Must(*client_, {"ip", "addr", "add", std::string(kTunnelClient) + "/32", "dev", name}) &&
         Must(*client_, {"ip", "link", "set", "dev", name, "mtu", std::to_string(mtu), "up"}) &&
         Must(*client_, {"ip", "route", "replace", "10.250.0.0/24", "dev", name});
}

bool Lab::RoutePlain() { return ok(); }

bool Lab::StartWireguardGo(Netns& ns, const std::string& ifname, const std::string& conf, int mtu,
                           const std::string& cidr) {
  std::string conf_path = workdir_ + "/" + ifname + ".conf";
  if (!WriteFile(conf_path, conf)) return Fail("cannot write " + conf_path);
  int pid = ns.Spawn({"env", "WG_I_PREFER_BUGGY_USERSPACE_TO_POLISHED_KMOD=1", wireguard_go_, "-f", ifname},
                     workdir_ + "/" + ifname + ".log");
  if (&ns == server_.get()) server_wg_pid_ = pid;
  if (&ns == client_.get()) client_wg_pid_ = pid;
  // wireguard-go makes the interface and then its control socket; wait for both.
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    ready = ns.Exec({"ip", "link", "show", "dev", ifname}) == 0 &&
            access(("/var/run/wireguard/" + ifname + ".sock").c_str(), F_OK) == 0;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ready) return Fail("wireguard-go did not bring up " + ifname);
  return Must(ns, {"wg", "setconf", ifname, conf_path}) &&
         Must(ns, {"ip", "addr", "add", cidr, "dev", ifname}) &&
         Must(ns, {"ip", "link", "set", "dev", ifname, "mtu", std::to_string(mtu), "up"});
}

bool Lab::StartServerWireguardGo(const WgKeyPair& server, const std::string& client_public_key,
                                 const std::string& preshared_key, int mtu) {
  server_wg_ = UniqueIf("wgs");
  std::string conf = "[Interface]\nPrivateKey = " + server.private_key +
                     "\nListenPort = " + std::to_string(kWireGuardPort) +
                     "\n\n[Peer]\nPublicKey = " + client_public_key + "\nPresharedKey = " + preshared_key +
                     "\nAllowedIPs = " + kTunnelClient + "/32\n";
  return StartWireguardGo(*server_, server_wg_, conf, mtu, std::string(kTunnelServer) + "/24");
}

bool Lab::StartServerOurDevice(const WgKeyPair& server, const std::string& client_public_key,
                               const std::string& preshared_key, int mtu) {
  std::string tool = ToolPath("server-ns/wg-server");
  if (tool.empty()) return Fail("wg-server is not built");
  server_wg_ = UniqueIf("qws");
  std::string uapi_path = workdir_ + "/" + server_wg_ + ".uapi";
  WriteFile(uapi_path,
            "private_key=" + KeyHex(server.private_key) + "\nlisten_port=" + std::to_string(kWireGuardPort) +
                "\npublic_key=" + KeyHex(client_public_key) + "\npreshared_key=" + KeyHex(preshared_key) +
                "\nallowed_ip=" + kTunnelClient + "/32\n");
  server_wg_pid_ = server_->Spawn({tool, server_wg_, std::to_string(mtu), uapi_path},
                                  workdir_ + "/" + server_wg_ + ".log");
  bool ready = false;
  for (int i = 0; i < 100 && !ready; ++i) {
    std::string ss;
    server_->Exec({"ss", "-Hlun", "sport", "=", ":" + std::to_string(kWireGuardPort)}, &ss);
    ready = ss.find(std::to_string(kWireGuardPort)) != std::string::npos;
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (!ready) return Fail("wg-server did not come up");
  return Must(*server_, {"ip", "addr", "add", std::string(kTunnelServer) + "/24", "dev", server_wg_}) &&
         Must(*server_, {"ip", "link", "set", "dev", server_wg_, "mtu", std::to_string(mtu), "up"});
}

bool Lab::StartClientWireguardGo(const WgKeyPair& client, const std::string& server_public_key,
                                 const std::string& preshared_key, const std::string& endpoint, int mtu) {
  std::string ifname = UniqueIf("wgc");
  client_wg_ = ifname;
  std::string conf = "[Interface]\nPrivateKey = " + client.private_key +
                     "\n\n[Peer]\nPublicKey = " + server_public_key + "\nPresharedKey = " + preshared_key +
                     "\nEndpoint = " + endpoint + "\nAllowedIPs = 0.0.0.0/0\nPersistentKeepalive = 25\n";
  return StartWireguardGo(*client_, ifname, conf, mtu, std::string(kTunnelClient) + "/32") &&
         Must(*client_, {"ip", "route", "add", "10.250.0.0/24", "dev", ifname});
}

bool Lab::StartOverlayPeer(const std::string& seed, const std::string& scheme) {
  std::string tool = ToolPath("ygg-peer");
  if (tool.empty()) return Fail("the overlay test peer (tests/tools/ygg-peer) is not built");
  overlay_seed_ = seed;
  overlay_scheme_ = scheme;
  // A log per start: "ready" in an earlier one must not count.
  std::string log = workdir_ + "/ygg-peer" +
                    (overlay_peer_starts_ ? "-" + std::to_string(overlay_peer_starts_) : "") + ".log";
  ++overlay_peer_starts_;
  std::vector<std::string> argv{tool, "--listen", peer_uri(), "--tun", "ygg0"};
  if (!seed.empty()) argv.insert(argv.end(), {"--seed", seed});
  overlay_peer_pid_ = server_->Spawn(argv, log);
  // It prints "address <ip>" early and "ready" once the TUN carries that address.
  for (int i = 0; i < 200; ++i) {
    std::ifstream in(log);
    std::string line, address;
    bool ready = false;
    while (std::getline(in, line)) {
      if (line.starts_with("address ")) address = line.substr(8);
      if (line == "ready") ready = true;
    }
    if (ready && !address.empty()) {
      overlay_address_ = address;
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::ifstream in(log);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return Fail("ygg-peer did not come up: " + text);
}

std::string Lab::peer_uri_by_name() const {
  return overlay_scheme_ + "://" + std::string(kPeerHostName) + ":" + std::to_string(kOverlayListenPort);
}

std::string Lab::hosts_line() { return std::string(kServerUnderlay) + " " + kPeerHostName + "\n"; }

namespace {
bool StopChild(int& pid) {
  if (pid <= 0) return false;
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
  pid = -1;
  return true;
}
}  // namespace

bool Lab::StopServerWireguard() { return StopChild(server_wg_pid_); }
bool Lab::StopOverlayPeer() { return StopChild(overlay_peer_pid_); }

Lab::UplinkCounts Lab::ClientUplinkCounts() {
  UplinkCounts c;
  for (auto [name, out] :
       {std::pair{"overlay", &c.overlay}, std::pair{"ygg", &c.ygg}, std::pair{"other", &c.other}}) {
    std::string text;
    if (isp_->Exec({"nft", "list", "counter", "inet", "quorval_lab_watch", name}, &text) != 0) continue;
    size_t at = text.find("packets ");
    if (at != std::string::npos) *out = std::atoll(text.c_str() + at + 8);
  }
  return c;
}

bool Lab::StartInternetEcho() {
  std::string script = workdir_ + "/echo.py";
  WriteFile(script,
            "import socket, threading\n"
            "def serve(family, host):\n"
            "    s = socket.socket(family, socket.SOCK_STREAM)\n"
            "    s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
            "    s.bind((host, 8080)); s.listen(64)\n"
            "    while True:\n"
            "        c, a = s.accept(); c.sendall((a[0] + '\\n').encode()); c.close()\n"
            "threading.Thread(target=serve, args=(socket.AF_INET6, '" +
                std::string(kInternetHost6) +
                "'), daemon=True).start()\n"
                "serve(socket.AF_INET, '" +
                kInternetHost + "')\n");
  internet_->Spawn({"python3", script}, workdir_ + "/echo.log");
  for (int i = 0; i < 100; ++i) {
    std::string ss;
    internet_->Exec({"ss", "-Hltn", "sport", "=", ":8080"}, &ss);
    if (ss.find(kInternetHost6) != std::string::npos || std::count(ss.begin(), ss.end(), '\n') >= 2)
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return Fail("the internet echo service did not come up");
}

bool Lab::RestartOverlayPeer() {
  if (overlay_peer_pid_ <= 0) return Fail("no overlay peer to restart");
  kill(overlay_peer_pid_, SIGKILL);
  waitpid(overlay_peer_pid_, nullptr, 0);
  overlay_peer_pid_ = -1;
  return StartOverlayPeer(overlay_seed_, overlay_scheme_);
}

std::string Lab::peer_uri() const {
  return overlay_scheme_ + "://" + std::string(kServerUnderlay) + ":" + std::to_string(kOverlayListenPort);
}

}  // namespace quorval::testing
