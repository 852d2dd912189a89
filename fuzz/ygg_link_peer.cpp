// One node fed a whole link's worth of frames by a fuzzed peer: the bytes
// after the version handshake, as the node's routing core reads them from the
// stream. The node lives for the whole run, so what one link leaves behind
// (tree, paths, Bloom filters, sessions) meets the next. The peer is node B of
// the recorded link and the node is A, so the recorded stream B sent is valid
// input whose signatures check.
#include <sodium.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

#include "fuzz/memory_stream.h"
#include "lib/ygg/network.h"
#include "lib/ygg/network/crypto.h"

using namespace quorval;
using namespace quorval::ygg;

namespace {

PrivateKey FromSeed(uint8_t fill) {
  std::array<uint8_t, 32> seed;
  seed.fill(fill);
  PrivateKey key;
  std::array<uint8_t, 32> pub;
  crypto_sign_seed_keypair(pub.data(), key.data(), seed.data());
  return key;
}

struct World {
  std::unique_ptr<Network> net;
  PublicKey peer = network::PublicOf(FromSeed(0x22));
  std::thread reader;

  World() {
    network::InitCrypto();
    NetworkConfig cfg;
    cfg.private_key = FromSeed(0x11);
    net = Network::Create(cfg);
    // Session payloads that get through are taken as the node's packet pipe would.
    reader = std::thread([this] {
      std::array<uint8_t, 65536> buf;
      PublicKey from;
      while (net->ReadFrom(buf, from)) {
      }
    });
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static World* w = new World;
  std::span<const uint8_t> in(data, size);
  // The recorded streams start with the meta message, which the link layer has taken by now.
  if (in.size() >= 4 && in[0] == 'm' && in[1] == 'e' && in[2] == 't' && in[3] == 'a') {
    in = in.subspan(std::min<size_t>(in.size(), 123));
  }
  fuzz::MemoryStream stream(in);
  (void)w->net->HandleConn(w->peer, stream, 0);
  (void)w->net->Peers();
  (void)w->net->TreeKeys();
  return 0;
}
