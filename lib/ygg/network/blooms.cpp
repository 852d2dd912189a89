// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/network/blooms.h"

#include <vector>

#include "lib/ygg/network/messages.h"

namespace quorval::ygg::network {

Packet BloomFrame(const Bloom& bloom) {
  std::vector<uint8_t> body;
  body.reserve(bloom.EncodedSize());
  bloom.Encode(body);
  return Packet::Copy(MakeFrame(FrameType::kBloom, body));
}

Blooms::Blooms(Tree& tree, PeerTable& peers, TransformFn transform)
    : tree_(tree), peers_(peers), transform_(std::move(transform)) {}

void Blooms::PeerAdded(const PublicKey& key) { states_[key] = State{}; }

void Blooms::PeerRemoved(const PublicKey& key) { states_.erase(key); }

void Blooms::SendCurrent(PeerConnection& link) {
  auto it = states_.find(link.key());
  link.SendDirect(BloomFrame(it == states_.end() ? Bloom{} : it->second.send), FrameType::kBloom);
}

void Blooms::HandleBloom(const PublicKey& from, const Bloom& bloom) {
  auto it = states_.find(from);
  if (it != states_.end()) it->second.recv = bloom;
}

bool Blooms::OnTree(const PublicKey& key) const {
  auto it = states_.find(key);
  return it != states_.end() && it->second.on_tree;
}

void Blooms::Maintain() {
  FixOnTree();
  SendAll();
}

void Blooms::FixOnTree() {
  const PublicKey self = tree_.self();
  const PublicKey parent = tree_.SelfParent();
  for (auto& [key, st] : states_) {
    const bool was_on = st.on_tree;
    const Announce* info = tree_.Info(key);
    // The tree link may run either way: the peer is our parent, or its announced parent is us. A
    // parent qualifies even with no stored announcement.
    st.on_tree = parent == key || (info && info->parent == self);
    if (was_on && !st.on_tree) {
      // Off the tree: withdraw everything, so a return starts without false positives.
      st.send = Bloom{};
      st.stale_ones = false;
      SendTo(key, st.send);
    }
  }
}

Bloom Blooms::FilterFor(const PublicKey& key) const {
  Bloom b;
  b.Add(Transform(tree_.self()));
  for (const auto& [k, st] : states_) {
    // The recipient's own filter is left out; otherwise its bits would come back to it, and two
    // neighbours could keep each other's outdated bits alive.
    if (st.on_tree && k != key) b.Merge(st.recv);
  }
  return b;
}

void Blooms::SendAll() {
  for (auto& [key, st] : states_) {
    if (!st.on_tree) continue;
    Bloom next = FilterFor(key);
    // New 1-bits go out at once; 1-bits no longer needed are withdrawn one tick later.
    if (!st.stale_ones) {
      // With bits {1,2} sent and {2,3} needed, this tick sends {1,2,3} and sets stale_ones; the
      // next takes the other branch and sends {2,3}.
      Bloom exact = next;
      next.Merge(st.send);
      st.stale_ones = !(next == exact);
    } else {
      st.stale_ones = false;
    }
    ++st.ticks;
    if (!(next == st.send) || st.ticks >= kBloomResendTicks) {
      st.send = next;
      st.ticks = 0;
      SendTo(key, st.send);
    }
  }
}

void Blooms::SendTo(const PublicKey& key, const Bloom& bloom) {
  const PeerEntry* entry = peers_.Find(key);
  if (!entry) return;
  for (const auto& l : entry->links) l->SendDirect(BloomFrame(bloom), FrameType::kBloom);
}

void Blooms::Multicast(const Packet& frame, const PublicKey& from_key, const PublicKey& transformed_dest,
                       const PublicKey& source, const PublicKey& dest) {
  for (const auto& [key, st] : states_) {
    if (!st.on_tree || key == from_key || !st.recv.Test(transformed_dest)) continue;
    // One link per peer is enough for a lookup, whereas SendTo uses every link of the peer.
    if (PeerConnection* l = peers_.PreferredLink(key))
      l->SendQueued(Packet::Copy(frame.span()), source, dest);
  }
}

}  // namespace quorval::ygg::network
