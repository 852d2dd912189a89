// SPDX-License-Identifier: GPL-3.0-or-later
#include "core/overlay/node.h"

#include <array>

#include "core/profile/profile.h"
#include "lib/base/random.h"
#include "lib/base/wipe.h"
#include "lib/ygg/address.h"
#include "lib/ygg/core.h"

namespace quorval::overlay {
namespace {

// The node's MTU as asked of the pipe; the node lowers it to its own limit.
constexpr uint64_t kPipeMTU = 65535;

}  // namespace

Result<std::array<uint8_t, Node::kSeedSize>> Node::FreshSeed() {
  // One key in 256 qualifies; the bound only keeps a broken random source from looping.
  constexpr int kMaxDraws = 1 << 16;
  std::array<uint8_t, kSeedSize> seed{};
  for (int i = 0; i < kMaxDraws; ++i) {
    if (auto st = RandomBytes(seed); !st) return Fail(st.error());
    ygg::PrivateKey key = ygg::ExpandSeed(std::span<const uint8_t, kSeedSize>(seed));
    const bool last_in_order = ygg::PublicKeyOf(key)[0] == 0xff;
    Wipe(key);
    if (last_in_order) return seed;
  }
  Wipe(seed);
  return Fail("не удалось создать ключ узла Yggdrasil");
}

Node::Node(std::unique_ptr<Stack> stack, std::unique_ptr<ygg::Core> core, const IPv6Addr& ip)
    : stack_(std::move(stack)), core_(std::move(core)), ip_(ip) {}

Node::~Node() { Close(); }

Result<std::unique_ptr<Node>> Node::NewNode(std::span<const uint8_t> seed,
                                            const std::vector<std::string>& peers, NodeOptions node_options) {
  // The peer list first, so a bad list is reported even when the seed is bad too.
  if (auto st = profile::ValidatePeers(peers); !st) return Fail(st.error());

  std::array<uint8_t, kSeedSize> drawn{};
  if (seed.empty()) {
    auto fresh = FreshSeed();
    if (!fresh) return Fail(fresh.error());
    drawn = *fresh;
    Wipe(*fresh);
    seed = drawn;
  }
  if (seed.size() != kSeedSize) return Fail("неверный ключ узла Yggdrasil");

  ygg::CoreConfig config = ygg::CoreConfig::Default();
  config.private_key = ygg::ExpandSeed(seed.first<kSeedSize>());
  Wipe(drawn);
  if (auto st = config.GenerateSelfSignedCertificate(); !st) return Fail(st.error());

  ygg::CoreOptions options;
  options.node_info_privacy = true;
  for (const auto& uri : peers) options.peers.push_back(ygg::PeerOption{uri, {"", node_options.open_socket}});
  options.on_link_up = std::move(node_options.on_link_up);
  auto core = ygg::Core::Create(config, options);
  if (!core) return Fail(core.error());

  std::shared_ptr<ygg::PacketPipe> pipe = (*core)->Pipe();
  pipe->SetMTU(kPipeMTU);
  IPv6Addr ip = ygg::AddrForKey((*core)->public_key());
  auto stack = Stack::New(pipe, ip);
  if (!stack) {
    // The stack has closed the pipe already, which stopped the node; make sure.
    (*core)->Stop();
    return Fail(stack.error());
  }
  return std::unique_ptr<Node>(new Node(std::move(*stack), std::move(*core), ip));
}

Result<std::unique_ptr<PacketSocket>> Node::ListenUDP(uint16_t port) { return stack_->ListenUDP(port); }

Result<std::unique_ptr<StreamConn>> Node::Dial(const Context& ctx, std::string_view network,
                                               std::string_view address) {
  return stack_->Dial(ctx, network, address);
}

std::string Node::Diagnostics() const { return stack_->Diagnostics(); }

Node::Drops Node::drops() const {
  const ygg::DropCounts node = core_->Drops();
  const Stack::Drops stack = stack_->drops();
  return {node.link_send, node.receive, stack.outbound, stack.udp_receive};
}

void Node::Close() {
  stack_->Close();  // closes the pipe first, which stops the node
  core_->Stop();    // nothing left to do; kept for a node whose pipe outlived a failure
}

}  // namespace quorval::overlay
