// SPDX-License-Identifier: GPL-3.0-or-later
// Fuzz targets whose inputs run real key exchanges and signatures link
// crypto_shim.cpp: libsodium's randomness becomes a fixed stream that every
// input starts again, and the public-key operations remember their results.
// The product code still gets exactly what libsodium computes; it is just not
// computed again for the same keys, which keeps a handshake per input cheap.
#pragma once

namespace quorval::fuzz {

// Starts the random stream again; call at the start of every input so that an
// input always meets the same keys (and a crash replays).
void ResetRandom();

}  // namespace quorval::fuzz
