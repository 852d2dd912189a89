// SPDX-License-Identifier: GPL-3.0-or-later
// ygg-peer: our Yggdrasil node as a stand-alone listening peer, for tests.
//
//   ygg-peer [--seed HEX64] [--listen URI]... [--peer URI]... [--tun NAME [--mtu N]]
//            [--nodeinfo JSON] [--no-privacy]
//
// Prints "key", "address", "subnet" and one "listen" line per listener, then "ready", and later
// one line per peer status change, and "drops link-send N receive M" whenever the node's
// queues have dropped more. Without --tun it drains its packet pipe and answers ICMPv6
// echo requests itself; with --tun it creates that kernel TUN, gives it the node's address with
// prefix length 7 (as the reference daemon does) and bridges it to the packet pipe.
// Runs until SIGTERM or SIGINT.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/hex.h"
#include "lib/base/wake_batch.h"
#include "lib/ygg/core.h"
#include "lib/ygg/icmpv6.h"

namespace {

using namespace quorval::ygg;
using quorval::HexDecode;
using quorval::HexEncode;

struct Args {
  // Empty means no --seed was given; otherwise Parse guarantees exactly 32 bytes, which the
  // fixed-size span in main relies on.
  std::vector<uint8_t> seed;
  std::vector<std::string> listen, peers;
  std::string tun;
  // Only a request: main hands it to the pipe, then reads the pipe's MTU back to configure the
  // kernel interface.
  uint64_t mtu = 65535;
  std::string nodeinfo = "{}";
  bool privacy = true;
};

[[noreturn]] void Usage(const char* why) {
  std::fprintf(stderr,
               "ygg-peer: %s\nusage: ygg-peer [--seed HEX64] [--listen URI]... [--peer URI]... "
               "[--tun NAME [--mtu N]] [--nodeinfo JSON] [--no-privacy]\n",
               why);
  std::exit(2);
}

// Repeated --listen and --peer options accumulate, while for the other valued options the last one
// wins.
Args Parse(int argc, char** argv) {
  Args a;
  for (int i = 1; i < argc; ++i) {
    std::string opt = argv[i];
    // Captures i by reference, so fetching a value also moves the loop past it. The next argument
    // is taken as it is, even if it starts with dashes.
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) Usage(("missing value for " + opt).c_str());
      return argv[++i];
    };
    if (opt == "--seed") {
      auto s = HexDecode(value());
      if (!s || s->size() != 32) Usage("--seed needs 64 hexadecimal digits");
      a.seed = *s;
    } else if (opt == "--listen") {
      a.listen.push_back(value());
    } else if (opt == "--peer") {
      a.peers.push_back(value());
    } else if (opt == "--tun") {
      a.tun = value();
    } else if (opt == "--mtu") {
      a.mtu = std::stoull(value());
    } else if (opt == "--nodeinfo") {
      a.nodeinfo = value();
    } else if (opt == "--no-privacy") {
      a.privacy = false;
    } else {
      Usage(("unknown option " + opt).c_str());
    }
  }
  return a;
}

// Reads 16 bytes from the pointer, so shorter prefixes must be padded by the caller.
std::string Ipv6Text(const uint8_t* bytes) {
  char buf[INET6_ADDRSTRLEN];
  inet_ntop(AF_INET6, bytes, buf, sizeof buf);
  return buf;
}

// Runs a program found through PATH without a shell, so arguments need no quoting. Returns its
// exit code, 127 if exec failed, or 1 if a signal ended it.
int Run(const std::vector<std::string>& argv) {
  pid_t pid = fork();
  if (pid == 0) {
    std::vector<char*> args;
    for (const auto& s : argv) args.push_back(const_cast<char*>(s.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    // Unlike exit, _exit does not flush stdio. The child holds a copy of the parent's unflushed
    // output, such as the key and address lines, which could otherwise appear twice.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}

int OpenTun(const std::string& name) {
  // Non-blocking mode lets the reader thread in main drain the queue until EAGAIN; close-on-exec
  // keeps the descriptor out of the ip commands.
  int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return -1;
  ifreq ifr{};
  // IFF_NO_PI leaves out the extra packet header, so each read or write carries a bare IP packet,
  // the form exchanged with the pipe.
  ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
  std::strncpy(ifr.ifr_name, name.c_str(), IFNAMSIZ - 1);
  if (ioctl(fd, TUNSETIFF, &ifr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Answers an ICMPv6 echo request addressed to us in place; false for anything else.
bool EchoReply(std::vector<uint8_t>& p, size_t n) {
  // 48 bytes are the 40-byte IPv6 header plus the 8-byte echo header. Next header 58 is ICMPv6 and
  // type 128 is echo request; a packet with extension headers does not match.
  if (n < 48 || p[6] != 58 || p[40] != 128) return false;
  uint8_t tmp[16];
  std::memcpy(tmp, p.data() + 8, 16);
  std::memcpy(p.data() + 8, p.data() + 24, 16);
  std::memcpy(p.data() + 24, tmp, 16);
  p[7] = 64;
  p[40] = 129;
  // The checksum field must be zero while the sum is computed over the message. Identifier,
  // sequence number and payload stay untouched so the sender can match the reply.
  p[42] = p[43] = 0;
  const uint16_t sum = Icmpv6Checksum(std::span<const uint8_t, 16>(p.data() + 8, 16),
                                      std::span<const uint8_t, 16>(p.data() + 24, 16),
                                      std::span<const uint8_t>(p.data() + 40, n - 40));
  // Stored high byte first: a sum of 0x1234 becomes 0x12, 0x34.
  p[42] = static_cast<uint8_t>(sum >> 8);
  p[43] = static_cast<uint8_t>(sum);
  return true;
}

// The caller keeps the map between calls; it holds the last line printed per peer, plus one entry
// for the drop counters.
void PrintStatusChanges(const Core& node, std::map<std::string, std::string>& last) {
  for (const auto& p : node.Peers()) {
    std::string line = std::string(p.up ? "up" : "down") + " " + p.uri + " key " + HexEncode(p.key) +
                       (p.last_error.empty() ? "" : " error " + p.last_error);
    std::string id = (p.inbound ? "in " : "out ") + p.uri;
    // A peer seen for the first time gets an empty entry, which differs from any line, so its
    // initial state is printed too.
    if (last[id] != line) {
      last[id] = line;
      std::printf("peer %s %s\n", p.inbound ? "in" : "out", line.c_str());
      std::fflush(stdout);
    }
  }
  const DropCounts d = node.Drops();
  std::string drops = "drops link-send " + std::to_string(d.link_send) + " receive " + std::to_string(d.receive);
  // Counters that are still zero are not reported.
  if (last["drops"] != drops && (d.link_send != 0 || d.receive != 0)) {
    last["drops"] = drops;
    std::printf("%s\n", drops.c_str());
    std::fflush(stdout);
  }
}

}  // namespace

int main(int argc, char** argv) {
  Args args = Parse(argc, argv);
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);  // every thread inherits the block
  signal(SIGPIPE, SIG_IGN);

  CoreConfig cfg = args.seed.empty() ? CoreConfig::Default() : CoreConfig{};
  if (!args.seed.empty()) cfg.private_key = ExpandSeed(std::span<const uint8_t, 32>(args.seed.data(), 32));
  if (auto st = cfg.GenerateSelfSignedCertificate(); !st) {
    std::fprintf(stderr, "ygg-peer: %s\n", st.error().text().c_str());
    return 1;
  }
  CoreOptions opts;
  opts.node_info_privacy = args.privacy;
  opts.node_info = args.nodeinfo;
  opts.listen = args.listen;
  for (const auto& p : args.peers) opts.peers.push_back(PeerOption{p, ""});
  auto node = Core::Create(cfg, opts);
  if (!node) {
    std::fprintf(stderr, "ygg-peer: %s\n", node.error().text().c_str());
    return 1;
  }
  auto pipe = (*node)->Pipe();
  pipe->SetMTU(args.mtu);
  const Address addr = (*node)->address();
  const auto subnet = SubnetForKey((*node)->public_key());
  uint8_t subnet16[16] = {};
  std::memcpy(subnet16, subnet.data(), subnet.size());
  std::printf("key %s\naddress %s\nsubnet %s/64\n", HexEncode((*node)->public_key()).c_str(),
              Ipv6Text(addr.data()).c_str(), Ipv6Text(subnet16).c_str());
  const auto ports = (*node)->ListenPorts();
  for (size_t i = 0; i < ports.size(); ++i)
    std::printf("listen %s port %u\n", args.listen[i].c_str(), ports[i]);

  int tun = -1;
  if (!args.tun.empty()) {
    tun = OpenTun(args.tun);
    // A queue of 4,000: the WireGuard device behind it sends each TCP super-packet it reads
    // as up to 64 datagrams at once, and bursts of them overflowed 1,000 (and TCP lost
    // packets) while this one reader shares a busy CPU; the queue never fills in steady state.
    const std::string cidr = Ipv6Text(addr.data()) + "/7";
    if (tun < 0 || Run({"ip", "-6", "addr", "add", cidr, "dev", args.tun, "nodad"}) != 0 ||
        Run({"ip", "link", "set", "dev", args.tun, "mtu", std::to_string(pipe->MTU()), "txqueuelen", "4000",
             "up"}) != 0) {
      std::fprintf(stderr, "ygg-peer: cannot set up TUN %s\n", args.tun.c_str());
      return 1;
    }
    std::printf("tun %s mtu %llu\n", args.tun.c_str(), static_cast<unsigned long long>(pipe->MTU()));
  }
  std::printf("ready\n");
  std::fflush(stdout);

  std::atomic<bool> done{false};
  std::thread from_node([&] {
    std::vector<uint8_t> buf(65536);
    for (;;) {
      auto n = pipe->Read(buf);
      if (!n) return;
      if (tun >= 0) {
        (void)!write(tun, buf.data(), *n);
      } else if (EchoReply(buf, *n)) {
        (void)pipe->Write(std::span<const uint8_t>(buf.data(), *n));
      }
    }
  });
  std::thread to_node;
  if (tun >= 0) {
    to_node = std::thread([&] {
      std::vector<uint8_t> buf(65536);
      while (!done.load()) {
        pollfd pfd{tun, POLLIN, 0};
        if (poll(&pfd, 1, 200) <= 0) continue;
        // Drain what is queued before polling again, waking the link's writer once
        // per 32 packets rather than for each.
        for (bool more = true; more;) {
          quorval::WakeBatch batch;
          for (int i = 0; i < 32; ++i) {
            ssize_t n = read(tun, buf.data(), buf.size());
            if (n <= 0) {
              if (n < 0 && (errno == EINTR || errno == EAGAIN)) {
                more = false;
                break;
              }
              return;
            }
            (void)pipe->Write(std::span<const uint8_t>(buf.data(), static_cast<size_t>(n)));
          }
        }
      }
    });
  }
  std::thread status([&] {
    std::map<std::string, std::string> last;
    while (!done.load()) {
      PrintStatusChanges(**node, last);
      for (int i = 0; i < 5 && !done.load(); ++i) usleep(100000);
    }
  });

  int sig = 0;
  sigwait(&stop_signals, &sig);
  done = true;
  pipe->Close();
  from_node.join();
  if (tun >= 0) {
    to_node.join();
    close(tun);
  }
  status.join();
  (*node)->Stop();
  std::printf("stopped\n");
  return 0;
}
