// A tunnel lab of three network namespaces, built the way production runs:
//
//   client ──veth "un0"── server ──veth "up0"── internet
//   10.251.0.2           10.251.0.1 | 10.250.0.1    10.250.0.2
//
// The server forwards with NAT towards the internet namespace, and can run a
// WireGuard server (wireguard-go configured with `wg`, port 51840, 10.89.0.1/24)
// on the plain veth or on the overlay address of a listening overlay peer
// that carries its node on a kernel TUN.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "tests/netns/netns.h"

namespace quorval::testing {

inline constexpr char kClientUnderlay[] = "10.251.0.2";
inline constexpr char kServerUnderlay[] = "10.251.0.1";
inline constexpr char kServerUplink[] = "10.250.0.1";
inline constexpr char kInternetHost[] = "10.250.0.2";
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
  Netns& server() { return *server_; }
  Netns& internet() { return *internet_; }
  const std::string& workdir() const { return workdir_; }

  // Sets up the client's TUN `name` as the connection run does (10.89.0.2/32, MTU, up)
  // and routes the internet subnet into it (policy routing does that in production).
  bool ConfigureClientTun(const std::string& name, int mtu);

  // The client reaches the internet subnet through the server's veth address.
  bool RoutePlain();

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
  bool StartOverlayPeer(const std::string& seed = "");
  // Kills the overlay peer's process and starts it again with the same seed.
  bool RestartOverlayPeer();
  int overlay_peer_pid() const { return overlay_peer_pid_; }
  const std::string& overlay_address() const { return overlay_address_; }
  std::string peer_uri() const;

  // Name of the server's WireGuard interface once one runs.
  const std::string& server_wg_name() const { return server_wg_; }

  // Runs a command in a namespace; on failure records it as the lab's error.
  bool Must(Netns& ns, const std::vector<std::string>& argv);

 private:
  bool Fail(const std::string& what);
  void StartReaper();
  bool StartWireguardGo(Netns& ns, const std::string& ifname, const std::string& conf, int mtu,
                        const std::string& cidr);

  std::unique_ptr<Netns> client_, server_, internet_;
  std::string workdir_;
  std::string error_;
  std::string server_wg_;
  std::string overlay_address_;
  std::string overlay_seed_;
  int overlay_peer_pid_ = -1;
  int overlay_peer_starts_ = 0;
  int reaper_pipe_ = -1;  // its end-of-file tells the reaper that this process is gone
  int reaper_pid_ = -1;
};

}  // namespace quorval::testing
