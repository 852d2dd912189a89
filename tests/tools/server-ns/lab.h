// SPDX-License-Identifier: GPL-3.0-or-later
// A tunnel lab of four network namespaces, built the way production runs:
//
//   client ──"un0"── isp ──"sv0"── server
//   10.251.0.2   10.251.0.1 | 10.252.0.1   10.252.0.2 ("un0")
//                     └──"in0"── internet
//                       10.250.0.1   10.250.0.2 ("up0")
//
// The client's only uplink is its veth to the ISP, which routes plainly (no
// NAT) between the client, the server and the internet. The server hides its
// tunnel clients behind its own address (NAT), can run a WireGuard server
// (wireguard-go configured with `wg`, or our device; port 51840, 10.89.0.1/24)
// and a listening overlay peer that carries its node on a kernel TUN. So the
// internet host sees tunnelled traffic come from 10.252.0.2 and anything that
// went around the tunnel from 10.251.0.2. IPv6: client 2001:db8:251::2, ISP
// 2001:db8:251::1 and 2001:db8:250::1, internet 2001:db8:250::2.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/netns/netns.h"

namespace quorval::testing {

inline constexpr char kClientUnderlay[] = "10.251.0.2";
inline constexpr char kIspClientSide[] = "10.251.0.1";
inline constexpr char kServerUnderlay[] = "10.252.0.2";  // the server's address as clients reach it
inline constexpr char kInternetHost[] = "10.250.0.2";
inline constexpr char kClientUnderlay6[] = "2001:db8:251::2";
inline constexpr char kInternetHost6[] = "2001:db8:250::2";
// The name under which a client finds the overlay peer (its /etc/hosts maps it).
inline constexpr char kPeerHostName[] = "ygg-peer.lab.test";
inline constexpr char kTunnelServer[] = "10.89.0.1";
inline constexpr char kTunnelClient[] = "10.89.0.2";
inline constexpr int kWireGuardPort = 51840;
inline constexpr int kOverlayListenPort = 12345;

struct WgKeyPair {
  std::string private_key;  // standard Base64, 44 characters
  std::string public_key;
};
WgKeyPair NewWgKeyPair();
std::string NewPresharedKey();

// Where the build put a test tool (tests/tools/<name>/<name>), or empty.
std::string ToolPath(const std::string& name);
// A Base64 WireGuard key as 64 lower-case hexadecimal digits (UAPI form).
std::string KeyHex(const std::string& base64);

// Moves the calling thread into a namespace for the life of the object; sockets,
// TUN interfaces and threads made meanwhile belong there.
class ThreadInNetns {
 public:
  explicit ThreadInNetns(const Netns& ns);
  ~ThreadInNetns();  // back to where the thread was
  ThreadInNetns(const ThreadInNetns&) = delete;
  ThreadInNetns& operator=(const ThreadInNetns&) = delete;
  bool ok() const { return ok_; }

 private:
  int home_ = -1;
  bool ok_ = false;
};

class Lab {
 public:
  // Makes the three namespaces, both links and forwarding with NAT on the server.
  explicit Lab(const std::string& tag);
  ~Lab();
  Lab(const Lab&) = delete;
  Lab& operator=(const Lab&) = delete;

  bool ok() const { return error_.empty(); }
  // What went wrong first, with the command output that showed it.
  const std::string& error() const { return error_; }

  Netns& client() { return *client_; }
  Netns& isp() { return *isp_; }
  Netns& server() { return *server_; }
  Netns& internet() { return *internet_; }
  const std::string& workdir() const { return workdir_; }

  // Sets up the client's TUN `name` as the connection run does (10.89.0.2/32, MTU, up)
  // and routes the internet subnet into it (policy routing does that in production).
  bool ConfigureClientTun(const std::string& name, int mtu);

  // The client reaches the internet subnet by plain routing (through the ISP,
  // which its default route does already).
  bool RoutePlain();

  // The wireguard-go program the Start…WireguardGo calls run; "wireguard-go" from PATH unless set.
  void set_wireguard_go(const std::string& path) { wireguard_go_ = path; }
  // wireguard-go on the server: 10.89.0.1/24, port 51840, one peer (the client, 10.89.0.2/32).
  bool StartServerWireguardGo(const WgKeyPair& server, const std::string& client_public_key,
                              const std::string& preshared_key, int mtu);
  // Our WireGuard device as the server (tests/tools/server-ns wg-server), same addresses and port.
  bool StartServerOurDevice(const WgKeyPair& server, const std::string& client_public_key,
                            const std::string& preshared_key, int mtu);
  // wireguard-go on the client towards `endpoint` ("10.251.0.1:51840"), route to the internet through it.
  bool StartClientWireguardGo(const WgKeyPair& client, const std::string& server_public_key,
                              const std::string& preshared_key, const std::string& endpoint, int mtu);

  // The listening overlay peer in the server namespace, with its node on a kernel TUN
  // carrying its 200::/7 address. Fills overlay_address() and peer_uri().
  // With a seed (64 hexadecimal digits) the peer keeps its key and address across restarts.
  // scheme: "tcp", "tls" or "quic", the carrier it listens on (port kOverlayListenPort).
  bool StartOverlayPeer(const std::string& seed = "", const std::string& scheme = "tcp");
  // Kills the overlay peer's process and starts it again with the same seed.
  bool RestartOverlayPeer();
  int overlay_peer_pid() const { return overlay_peer_pid_; }
  // The client's wireguard-go process and interface once StartClientWireguardGo has run.
  int client_wg_pid() const { return client_wg_pid_; }
  const std::string& client_wg_name() const { return client_wg_; }
  const std::string& overlay_address() const { return overlay_address_; }
  std::string peer_uri() const;
  // The same peer by host name (kPeerHostName), with the /etc/hosts line that resolves it.
  std::string peer_uri_by_name() const;
  static std::string hosts_line();

  // Stop the server's WireGuard or its overlay peer (as a failing server would).
  bool StopServerWireguard();
  bool StopOverlayPeer();

  // What the ISP saw arrive from the client: packets of the overlay link to the
  // peer (TCP or UDP to kServerUnderlay:12345, from the client's own address) and anything else
  // (ICMPv6 neighbour and multicast traffic aside).
  struct UplinkCounts {
    long long overlay = -1;
    long long ygg = -1;  // IPv6 towards 200::/7, which the client's guard lets through
    long long other = -1;
  };
  UplinkCounts ClientUplinkCounts();

  // A TCP service in the internet namespace on port 8080 (both families) that
  // answers each connection with the address it came from and closes it.
  bool StartInternetEcho();

  // Name of the server's WireGuard interface once one runs.
  const std::string& server_wg_name() const { return server_wg_; }

  // Runs a command in a namespace; on failure records it as the lab's error.
  bool Must(Netns& ns, const std::vector<std::string>& argv);

 private:
  bool Fail(const std::string& what);
  void StartReaper();
  bool StartWireguardGo(Netns& ns, const std::string& ifname, const std::string& conf, int mtu,
                        const std::string& cidr);

  std::unique_ptr<Netns> client_, isp_, server_, internet_;
  int server_wg_pid_ = -1;
  int client_wg_pid_ = -1;
  std::string wireguard_go_ = "wireguard-go";
  int overlay_peer_pid_ = -1;
  std::string workdir_;
  std::string error_;
  std::string server_wg_;
  std::string client_wg_;
  std::string overlay_address_;
  std::string overlay_seed_;
  std::string overlay_scheme_ = "tcp";
  int overlay_peer_starts_ = 0;
  int reaper_pipe_ = -1;  // its end-of-file tells the reaper that this process is gone
  int reaper_pid_ = -1;
};

}  // namespace quorval::testing
