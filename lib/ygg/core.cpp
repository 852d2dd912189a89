// SPDX-License-Identifier: GPL-3.0-or-later
// The node: identity, links, the network layer and the IPv6 packet pipe on top.
#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "lib/base/sodium.h"
#include "lib/base/wipe.h"
#include "lib/ygg/link/conn.h"
#include "lib/ygg/core_factory.h"
#include "lib/ygg/icmpv6.h"
#include "lib/ygg/keystore.h"
#include "lib/ygg/link/links.h"
#include "lib/ygg/link/netwatch.h"
#include "lib/ygg/proto.h"
#include "lib/ygg/session/encrypted_network.h"

namespace quorval::ygg {
namespace {

constexpr uint64_t kMinMtu = 1280;
constexpr std::chrono::seconds kHousekeepingPeriod{5};
constexpr size_t kMaxReleaseQueue = 4096;  // packets waiting to go out after a lookup answered

Address AddressAt(const uint8_t* p) {
  Address a;
  std::memcpy(a.data(), p, a.size());
  return a;
}

Subnet SubnetAt(const uint8_t* p) {
  Subnet s;
  std::memcpy(s.data(), p, s.size());
  return s;
}

Status CheckPeer(std::string_view text) {
  auto uri = ParseLinkUri(text);
  if (!uri) return std::unexpected(uri.error());
  if (uri->scheme != "tcp" && uri->scheme != "tls" && uri->scheme != "quic")
    return Fail("link schema unknown");
  if (auto o = ParseLinkOptions(*uri); !o) return std::unexpected(o.error());
  return Ok();
}

// A peer URI fit to show: no query (it may hold a password), no user information.
std::string PeerDisplay(std::string_view text) {
  if (auto uri = ParseLinkUri(text)) return uri->Display();
  text = text.substr(0, text.find_first_of("?#"));
  const size_t host = text.find("://");
  if (const size_t at = text.rfind('@');
      at != std::string_view::npos && host != std::string_view::npos && at > host) {
    return std::string(text.substr(0, host + 3)) + std::string(text.substr(at + 1));
  }
  return std::string(text);
}

// Shared by the Core handle and its packet pipe, so either may be dropped first.
class CoreState {
 public:
  CoreState(const PrivateKey& key) : key_(key), public_(PublicKeyOf(key)) {
    address_ = AddrForKey(public_);
    subnet_ = SubnetForKey(public_);
  }
  ~CoreState() {
    Stop();
    quorval::Wipe(key_.data(), key_.size());
  }

  Status Start(const CoreConfig& config, const CoreOptions& options, const NetworkFactory& make_network);
  void Stop();

  Result<size_t> ReadPacket(std::span<uint8_t> buf);
  void SetReceiver(PacketPipe::Receiver receiver) {
    std::shared_ptr<const PacketPipe::Receiver> r;
    if (receiver) r = std::make_shared<const PacketPipe::Receiver>(std::move(receiver));
    std::lock_guard lock(receiver_mu_);
    receiver_.swap(r);
  }
  Result<size_t> WritePacket(ByteParts parts);
  void SetMTU(uint64_t mtu) {
    const uint64_t limit = std::max(PipeLimit(network_->MTU()), kMinMtu);
    mtu_.store(std::clamp(mtu, kMinMtu, limit));
  }
  uint64_t MTU() const { return mtu_.load(); }

  const PublicKey& public_key() const { return public_; }
  const Address& address() const { return address_; }
  DropCounts Drops() const { return network_ ? network_->Drops() : DropCounts{}; }
  std::vector<PeerStatus> Peers() const {
    std::vector<PeerStatus> out = links_ ? links_->Statuses() : std::vector<PeerStatus>{};
    out.insert(out.end(), skipped_.begin(), skipped_.end());
    return out;
  }
  std::vector<uint16_t> ListenPorts() const { return listen_ports_; }
  Result<std::string> GetNodeInfo(const PublicKey& key, std::chrono::milliseconds timeout) {
    if (stopped_.Done()) return Fail(Error::Closed());
    return proto_->RequestNodeInfo(key, timeout);
  }
  bool stopped() const { return stopped_.Done(); }

 private:
  void OnPathNotify(const PublicKey& key);
  // An opened session payload, on the link thread that received it: a traffic
  // packet the pipe's receiver takes goes to it at once.
  bool TakePayload(const PublicKey& from, Packet& payload);
  // Whether a traffic packet from `from` may be delivered. Packets to send back to
  // `from` (released by learning its key, or Packet Too Big) go into replies.
  bool Admit(const PublicKey& from, std::span<const uint8_t> packet, std::vector<std::vector<uint8_t>>& replies);
  // Sends packets from the housekeeping thread.
  void SendLater(const PublicKey& to, std::vector<std::vector<uint8_t>> packets);
  void Send(const PublicKey& to, ByteParts packet);
  void Send(const PublicKey& to, std::span<const uint8_t> packet) {
    const std::span<const uint8_t> one[] = {packet};
    Send(to, ByteParts(one));
  }
  void SendPayload(const PublicKey& to, std::span<const uint8_t> payload);
  void Housekeeping();

  PrivateKey key_;
  const PublicKey public_;
  Address address_;
  Subnet subnet_;
  std::atomic<uint64_t> mtu_{kMinMtu};
  Context stopped_ = Context::WithCancel(Context::Background());  // ends at Stop
  KeyStore keys_;
  std::unique_ptr<Proto> proto_;

  // Packets released by a lookup answer go out on the housekeeping thread, never inside the
  // network layer's callback.
  std::mutex work_mu_;
  std::condition_variable work_cv_;
  std::deque<std::pair<PublicKey, std::vector<uint8_t>>> release_;
  bool work_stop_ = false;
  std::thread housekeeping_;

  std::mutex receiver_mu_;
  std::shared_ptr<const PacketPipe::Receiver> receiver_;

  std::mutex stop_mu_;
  std::unique_ptr<Links> links_;         // outlives the network, which may still touch finished streams
  std::unique_ptr<Network> network_;     // after everything its callbacks touch
  std::unique_ptr<NetworkWatch> watch_;  // redials at once when the host's network changes
  std::vector<uint16_t> listen_ports_;
  std::vector<PeerStatus> skipped_;  // set by Start only
};

class PipeImpl final : public PacketPipe {
 public:
  explicit PipeImpl(std::shared_ptr<CoreState> core) : core_(std::move(core)) {}
  Result<size_t> Read(std::span<uint8_t> buf) override { return core_->ReadPacket(buf); }
  Result<size_t> Write(std::span<const uint8_t> packet) override {
    const std::span<const uint8_t> one[] = {packet};
    return core_->WritePacket(one);
  }
  Result<size_t> WriteParts(ByteParts parts) override { return core_->WritePacket(parts); }
  void SetReceiver(Receiver receiver) override { core_->SetReceiver(std::move(receiver)); }
  Status Close() override {
    core_->Stop();
    return Ok();
  }
  void SetMTU(uint64_t mtu) override { core_->SetMTU(mtu); }
  uint64_t MTU() const override { return core_->MTU(); }

 private:
  std::shared_ptr<CoreState> core_;
};

class CoreHandle final : public Core {
 public:
  explicit CoreHandle(std::shared_ptr<CoreState> core)
      : core_(std::move(core)), pipe_(std::make_shared<PipeImpl>(core_)) {}
  ~CoreHandle() override { core_->Stop(); }
  PublicKey public_key() const override { return core_->public_key(); }
  std::shared_ptr<PacketPipe> Pipe() override { return pipe_; }
  void Stop() override { core_->Stop(); }
  Address address() const override { return core_->address(); }
  std::vector<PeerStatus> Peers() const override { return core_->Peers(); }
  std::vector<uint16_t> ListenPorts() const override { return core_->ListenPorts(); }
  Result<std::string> GetNodeInfo(const PublicKey& key, std::chrono::milliseconds timeout) override {
    return core_->GetNodeInfo(key, timeout);
  }
  DropCounts Drops() const override { return core_->Drops(); }

 private:
  std::shared_ptr<CoreState> core_;
  std::shared_ptr<PipeImpl> pipe_;
};

Status CoreState::Start(const CoreConfig& config, const CoreOptions& options,
                        const NetworkFactory& make_network) {
  // Check everything before anything starts, so a failed start leaves nothing running. Like the
  // reference node, a peer with an unusable option is skipped and the others still link.
  std::vector<PeerOption> usable;
  std::optional<Error> first_bad;
  for (const auto& p : options.peers) {
    Status st = CheckPeer(p.uri);
    if (st) {
      usable.push_back(p);
      continue;
    }
    PeerStatus skipped;
    skipped.uri = PeerDisplay(p.uri);
    skipped.skipped = true;
    skipped.last_error = st.error().text();
    skipped_.push_back(std::move(skipped));
    if (!first_bad) first_bad = Error(skipped_.back().uri + ": " + st.error().text());
  }
  if (!options.peers.empty() && usable.empty()) return Fail(*first_bad);
  auto node_info = BuildNodeInfo(options.node_info, options.node_info_privacy);
  if (!node_info) return std::unexpected(node_info.error());

  CoreConfig cert = config;
  if (cert.certificate_pem.empty() || cert.private_key_pem.empty()) {
    if (auto st = cert.GenerateSelfSignedCertificate(); !st) return st;
  }
  auto tls_client = TlsContext::Create(TlsContext::Role::kClient, cert.certificate_pem, cert.private_key_pem);
  if (!tls_client) return std::unexpected(tls_client.error());
  std::shared_ptr<TlsContext> tls_server;
  if (!options.listen.empty()) {
    auto s = TlsContext::Create(TlsContext::Role::kServer, cert.certificate_pem, cert.private_key_pem);
    if (!s) return std::unexpected(s.error());
    tls_server = *s;
  }

  // QUIC's TLS (GnuTLS) carries the same certificate; made only when a quic:// URI needs it.
  std::shared_ptr<const QuicTls> quic;
  const auto is_quic = [](const std::string& text) {
    auto uri = ParseLinkUri(text);
    return uri && uri->scheme == "quic";
  };
  if (std::any_of(options.peers.begin(), options.peers.end(),
                  [&](const PeerOption& p) { return is_quic(p.uri); }) ||
      std::any_of(options.listen.begin(), options.listen.end(), is_quic)) {
    auto q = QuicTls::Create(cert.certificate_pem, cert.private_key_pem);
    if (!q) return std::unexpected(q.error());
    quic = std::move(*q);
  }

  NetworkConfig nc;
  nc.private_key = key_;
  nc.bloom_transform = BloomTransform;
  nc.path_notify = [this](const PublicKey& key) { OnPathNotify(key); };
  nc.take_payload = [this](const PublicKey& from, Packet& payload) {
    return TakePayload(from, payload);
  };
  nc.max_message_size = 131070;
  network_ = make_network(std::move(nc));
  quorval::Wipe(nc.private_key.data(), nc.private_key.size());  // moving an array copies it
  if (!network_) return Fail("cannot create the network layer");

  Proto::Hooks hooks;
  hooks.send = [this](const PublicKey& to, std::span<const uint8_t> payload) { SendPayload(to, payload); };
  hooks.peer_keys = [this] {
    std::vector<PublicKey> keys;
    for (const auto& p : network_->Peers()) keys.push_back(p.key);
    return keys;
  };
  hooks.tree_keys = [this] { return network_->TreeKeys(); };
  hooks.mtu = [this] { return PipeLimit(network_->MTU()); };
  proto_ = std::make_unique<Proto>(public_, std::move(*node_info), std::move(hooks));

  housekeeping_ = std::thread([this] { Housekeeping(); });
  links_ = std::make_unique<Links>(key_, *network_, *tls_client, tls_server, quic);
  links_->OnLinkUp(options.on_link_up);
  for (const auto& l : options.listen) {
    auto port = links_->Listen(l);
    if (!port) return std::unexpected(port.error());
    listen_ports_.push_back(*port);
  }
  for (const auto& p : usable) {
    if (auto st = links_->AddPeer(p, options.max_backoff); !st) return st;
  }
  if (!options.peers.empty()) {
    Links* links = links_.get();
    watch_ = std::make_unique<NetworkWatch>([links] { links->RetryNow(); });
  }
  return Ok();
}

void CoreState::Stop() {
  std::lock_guard lock(stop_mu_);
  if (!stopped_.Cancel()) return;
  watch_.reset();
  if (proto_) proto_->Close();
  // Links first: every HandleConn has returned (and its stream is gone) before the network
  // closes, so closing it never reaches a stream that no longer exists.
  if (links_) links_->Stop();
  if (network_) network_->Close();
  {
    std::lock_guard wl(work_mu_);
    work_stop_ = true;
  }
  work_cv_.notify_all();
  if (housekeeping_.joinable() && housekeeping_.get_id() != std::this_thread::get_id()) housekeeping_.join();
}

void CoreState::Housekeeping() {
  auto next_expiry = Clock::now() + kHousekeepingPeriod;
  std::unique_lock lock(work_mu_);
  for (;;) {
    work_cv_.wait_until(lock, next_expiry, [&] { return work_stop_ || !release_.empty(); });
    if (work_stop_) return;
    while (!release_.empty()) {
      auto [key, packet] = std::move(release_.front());
      release_.pop_front();
      lock.unlock();
      Send(key, packet);
      lock.lock();
    }
    if (Clock::now() >= next_expiry) {
      lock.unlock();
      keys_.Expire(Clock::now());
      lock.lock();
      next_expiry = Clock::now() + kHousekeepingPeriod;
    }
  }
}

void CoreState::OnPathNotify(const PublicKey& key) {
  std::vector<std::vector<uint8_t>> release;
  keys_.Learn(key, &release);
  SendLater(key, std::move(release));
}

void CoreState::SendLater(const PublicKey& to, std::vector<std::vector<uint8_t>> packets) {
  if (packets.empty()) return;
  {
    std::lock_guard lock(work_mu_);
    for (auto& p : packets) {
      if (release_.size() < kMaxReleaseQueue) release_.emplace_back(to, std::move(p));
    }
  }
  work_cv_.notify_one();
}

bool CoreState::Admit(const PublicKey& from, std::span<const uint8_t> packet,
                      std::vector<std::vector<uint8_t>>& replies) {
  if (packet.size() < kIpv6HeaderSize || (packet[0] & 0xf0) != 0x60) return false;
  const uint8_t* src = packet.data() + 8;
  const uint8_t* dst = packet.data() + 24;
  if (AddressAt(dst) != address_ && SubnetAt(dst) != subnet_) return false;  // not for us
  const KeyStore::Owner sender = keys_.Learn(from, &replies);
  // The source must be the sender's own address or lie in its /64: no spoofing through the overlay.
  if (AddressAt(src) != sender.address && SubnetAt(src) != sender.subnet) return false;
  const uint64_t mtu = mtu_.load();
  if (packet.size() > mtu) {
    replies.push_back(MakePacketTooBig(packet, static_cast<uint32_t>(mtu)));
    return false;
  }
  return true;
}

bool CoreState::TakePayload(const PublicKey& from, Packet& payload) {
  std::shared_ptr<const PacketPipe::Receiver> receiver;
  {
    std::lock_guard lock(receiver_mu_);
    receiver = receiver_;
  }
  if (!receiver || payload.empty() || payload.data()[0] != kPayloadTraffic || stopped_.Done()) return false;
  const auto packet = payload.span().subspan(1);
  std::vector<std::vector<uint8_t>> replies;
  const bool ok = Admit(from, packet, replies);
  // Never inside the network layer's callback: a send may wait for room on a link.
  SendLater(from, std::move(replies));
  if (!ok) return true;  // dropped here, as the reader would have
  payload.TrimFront(1);
  if ((*receiver)(payload)) return true;
  // Not taken: queued for the reader, which looks at it again, type byte and all.
  payload.Prepend(1);
  return false;
}

void CoreState::SendPayload(const PublicKey& to, std::span<const uint8_t> payload) {
  if (stopped_.Done()) return;
  (void)network_->WriteTo(payload, to);
}

void CoreState::Send(const PublicKey& to, ByteParts packet) {
  // The type byte goes in front as one more piece: the session copies each piece
  // once, into the packet it seals.
  static constexpr uint8_t kType[] = {kPayloadTraffic};
  std::span<const uint8_t> parts[PacketPipe::kMaxParts + 1];
  if (packet.size() > PacketPipe::kMaxParts) return;
  parts[0] = kType;
  std::copy(packet.begin(), packet.end(), parts + 1);
  if (stopped_.Done()) return;
  (void)network_->WriteToParts(ByteParts(parts, packet.size() + 1), to);
}

Result<size_t> CoreState::WritePacket(ByteParts parts) {
  if (stopped_.Done()) return Fail(Error::Closed());
  if (parts.size() > PacketPipe::kMaxParts) return Fail("packet in too many pieces");
  const size_t size = PartsSize(parts);
  if (size == 0) return Fail("empty packet");
  // Every writer of ours gives the IPv6 header whole in the first piece; anything else
  // is joined first.
  if (parts[0].size() < kIpv6HeaderSize && parts.size() > 1) {
    Packet joined = Packet::CopyOf(parts);
    const std::span<const uint8_t> one[] = {joined.span()};
    return WritePacket(one);
  }
  const uint8_t* h = parts[0].data();
  if ((h[0] & 0xf0) != 0x60) return Fail("not an IPv6 packet");
  if (size < kIpv6HeaderSize) return Fail("undersized IPv6 packet, length: " + std::to_string(size));
  if (size > PipeLimit(network_->MTU())) return Fail("packet larger than the node carries");
  const uint8_t* src = h + 8;
  const uint8_t* dst = h + 24;
  if (AddressAt(src) != address_ && SubnetAt(src) != subnet_) return Fail("incorrect source address");
  if (IsNodeAddress(dst)) {
    const Address addr = AddressAt(dst);
    if (auto key = keys_.ForAddress(addr)) {
      Send(*key, parts);
    } else {
      Packet joined = Packet::CopyOf(parts);
      keys_.HoldForAddress(addr, joined.span());
      network_->SendLookup(PartialKeyForAddress(addr));
    }
  } else if (IsNodeSubnet(dst)) {
    const Subnet subnet = SubnetAt(dst);
    if (auto key = keys_.ForSubnet(subnet)) {
      Send(*key, parts);
    } else {
      Packet joined = Packet::CopyOf(parts);
      keys_.HoldForSubnet(subnet, joined.span());
      network_->SendLookup(PartialKeyForSubnet(subnet));
    }
  } else {
    return Fail("invalid destination address");
  }
  return size;
}

Result<size_t> CoreState::ReadPacket(std::span<uint8_t> buf) {
  thread_local std::vector<uint8_t> scratch;
  for (;;) {
    if (stopped_.Done()) return Fail(Error::Closed());
    scratch.resize(std::max<size_t>(network_->MTU(), 65536));
    PublicKey from;
    auto got = network_->ReadFrom(scratch, from);
    if (!got) {
      if (stopped_.Done()) return Fail(Error::Closed());
      return std::unexpected(got.error());
    }
    if (*got == 0) continue;
    const auto payload = std::span<const uint8_t>(scratch.data(), *got);
    if (payload[0] == kPayloadProto) {
      proto_->Handle(from, payload.subspan(1));
      continue;
    }
    if (payload[0] != kPayloadTraffic) continue;
    const auto packet = payload.subspan(1);
    std::vector<std::vector<uint8_t>> replies;
    const bool ok = Admit(from, packet, replies);
    for (const auto& p : replies) Send(from, p);
    if (!ok) continue;
    if (packet.size() > buf.size()) continue;  // the reader's buffer must hold the MTU
    std::memcpy(buf.data(), packet.data(), packet.size());
    return packet.size();
  }
}

}  // namespace

Result<std::unique_ptr<Core>> CreateCore(const CoreConfig& config, const CoreOptions& options,
                                         const NetworkFactory& make_network) {
  if (!SodiumReady()) return Fail("libsodium unavailable");
  // The key's public half must belong to its seed, or peers would reject every signature.
  PublicKey derived;
  PrivateKey expanded;
  crypto_sign_seed_keypair(derived.data(), expanded.data(), config.private_key.data());
  quorval::Wipe(expanded.data(), expanded.size());
  if (derived != PublicKeyOf(config.private_key)) return Fail("private key is incorrect");

  auto core = std::make_shared<CoreState>(config.private_key);
  if (auto st = core->Start(config, options, make_network); !st) {
    core->Stop();
    return std::unexpected(st.error());
  }
  return std::unique_ptr<Core>(new CoreHandle(std::move(core)));
}

Result<std::unique_ptr<Core>> Core::Create(const CoreConfig& config, const CoreOptions& options) {
  return CreateCore(config, options, [](NetworkConfig nc) { return session::NewNetwork(std::move(nc)); });
}

}  // namespace quorval::ygg
