// SPDX-License-Identifier: GPL-3.0-or-later
// Cryptokey routing table: a path-compressed binary trie per address family that
// maps IP prefixes to a value (the peer), with longest-prefix lookup.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace quorval::wireguard {

struct Prefix {
  std::array<uint8_t, 16> addr{};  // IPv4 in the first 4 bytes
  uint8_t bits = 0;                // prefix length
  bool v6 = false;

  // "10.0.0.0/8", "fd00::1/128"; the address is masked to the prefix length.
  static std::optional<Prefix> Parse(std::string_view text);
  std::string ToString() const;
  friend bool operator==(const Prefix&, const Prefix&) = default;
};

// Formats an address (4 or 16 bytes) the way Go's netip does.
std::string FormatIp(const uint8_t* addr, bool v6);
// Parses a textual IPv4 or IPv6 address (no zone); fills 4 or 16 bytes.
bool ParseIp(std::string_view text, std::array<uint8_t, 16>& out, bool& v6);

namespace trie_detail {
inline bool Bit(const uint8_t* key, unsigned i) { return (key[i / 8] >> (7 - i % 8)) & 1; }
unsigned CommonBits(const uint8_t* a, const uint8_t* b, unsigned max_bits);
void Mask(uint8_t* key, unsigned bits, unsigned total_bits);
}  // namespace trie_detail

template <typename T>
class AllowedIps {
 public:
  // Inserts or replaces the value for a prefix.
  void Insert(const Prefix& p, T value) {
    Prefix m = p;
    trie_detail::Mask(m.addr.data(), m.bits, Total(m.v6));
    InsertAt(Root(m.v6), m, std::move(value));
  }

  // Removes the prefix if it maps to `value`.
  void Remove(const Prefix& p, const T& value) {
    Prefix m = p;
    trie_detail::Mask(m.addr.data(), m.bits, Total(m.v6));
    RemoveAt(Root(m.v6), m, value);
  }

  // Removes every prefix that maps to `value`.
  void RemoveByValue(const T& value) {
    RemoveAll(v4_, value);
    RemoveAll(v6_, value);
  }

  // Longest-prefix match of a 4- or 16-byte address; empty T when none.
  T Lookup(const uint8_t* addr, bool v6) const {
    const T* best = Find(addr, v6);
    return best ? *best : T{};
  }

  // The stored value for the longest match, or null; valid while the trie is unchanged.
  const T* Find(const uint8_t* addr, bool v6) const {
    const Node* n = (v6 ? v6_ : v4_).get();
    const unsigned total = Total(v6);
    const T* best = nullptr;
    while (n != nullptr && trie_detail::CommonBits(n->key.data(), addr, n->bits) >= n->bits) {
      if (n->has_value) best = &n->value;
      if (n->bits == total) break;
      n = n->child[trie_detail::Bit(addr, n->bits)].get();
    }
    return best;
  }

  // Calls fn for every prefix that maps to `value`, IPv4 first, each in address order.
  void EntriesFor(const T& value, const std::function<void(const Prefix&)>& fn) const {
    Walk(v4_.get(), false, value, fn);
    Walk(v6_.get(), true, value, fn);
  }

  void Clear() {
    v4_.reset();
    v6_.reset();
  }

 private:
  struct Node {
    std::array<uint8_t, 16> key{};
    uint8_t bits = 0;
    bool has_value = false;
    T value{};
    std::unique_ptr<Node> child[2];
  };
  using NodePtr = std::unique_ptr<Node>;

  static unsigned Total(bool v6) { return v6 ? 128 : 32; }
  NodePtr& Root(bool v6) { return v6 ? v6_ : v4_; }

  static NodePtr Leaf(const Prefix& p, T value) {
    auto n = std::make_unique<Node>();
    n->key = p.addr;
    n->bits = p.bits;
    n->has_value = true;
    n->value = std::move(value);
    return n;
  }

  static void InsertAt(NodePtr& root, const Prefix& p, T value) {
    NodePtr* slot = &root;
    while (*slot) {
      Node* n = slot->get();
      unsigned common =
          trie_detail::CommonBits(n->key.data(), p.addr.data(), std::min<unsigned>(n->bits, p.bits));
      if (common == n->bits && n->bits == p.bits) {
        n->has_value = true;
        n->value = std::move(value);
        return;
      }
      if (common == n->bits) {  // n is a strict prefix of p: go down
        slot = &n->child[trie_detail::Bit(p.addr.data(), n->bits)];
        continue;
      }
      if (common == p.bits) {  // p is a strict prefix of n: p goes above n
        NodePtr leaf = Leaf(p, std::move(value));
        bool side = trie_detail::Bit(n->key.data(), p.bits);
        leaf->child[side] = std::move(*slot);
        *slot = std::move(leaf);
        return;
      }
      // They part ways at `common`: a valueless branch node takes both.
      auto branch = std::make_unique<Node>();
      branch->key = p.addr;
      branch->bits = static_cast<uint8_t>(common);
      trie_detail::Mask(branch->key.data(), common, 128);
      bool side = trie_detail::Bit(p.addr.data(), common);
      branch->child[!side] = std::move(*slot);
      branch->child[side] = Leaf(p, std::move(value));
      *slot = std::move(branch);
      return;
    }
    *slot = Leaf(p, std::move(value));
  }

  // Drops a valueless node with fewer than two children.
  static void Compact(NodePtr& slot) {
    Node* n = slot.get();
    if (n == nullptr || n->has_value) return;
    if (n->child[0] && n->child[1]) return;
    NodePtr only = std::move(n->child[0] ? n->child[0] : n->child[1]);
    slot = std::move(only);
  }

  static void RemoveAt(NodePtr& slot, const Prefix& p, const T& value) {
    Node* n = slot.get();
    if (n == nullptr || n->bits > p.bits) return;
    if (trie_detail::CommonBits(n->key.data(), p.addr.data(), n->bits) < n->bits) return;
    if (n->bits == p.bits) {
      if (n->has_value && n->value == value) {
        n->has_value = false;
        n->value = T{};
      }
    } else {
      RemoveAt(n->child[trie_detail::Bit(p.addr.data(), n->bits)], p, value);
    }
    Compact(slot);
  }

  static void RemoveAll(NodePtr& slot, const T& value) {
    if (!slot) return;
    RemoveAll(slot->child[0], value);
    RemoveAll(slot->child[1], value);
    if (slot->has_value && slot->value == value) {
      slot->has_value = false;
      slot->value = T{};
    }
    Compact(slot);
  }

  static void Walk(const Node* n, bool v6, const T& value, const std::function<void(const Prefix&)>& fn) {
    if (n == nullptr) return;
    if (n->has_value && n->value == value) {
      Prefix p;
      p.addr = n->key;
      p.bits = n->bits;
      p.v6 = v6;
      fn(p);
    }
    Walk(n->child[0].get(), v6, value, fn);
    Walk(n->child[1].get(), v6, value, fn);
  }

  NodePtr v4_;
  NodePtr v6_;
};

}  // namespace quorval::wireguard
