// SPDX-License-Identifier: GPL-3.0-or-later
// XOR of a message with a stream cipher's key stream, for ciphers whose key stream
// is made in one piece ahead of the message.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace quorval {

// out = in ^ stream over len bytes, forward eight bytes at a time: out may equal in,
// or start before it, but must not start inside it.
inline void XorBytes(uint8_t* out, const uint8_t* in, const uint8_t* stream, size_t len) {
  size_t i = 0;
  for (; i + 8 <= len; i += 8) {
    uint64_t a, b;
    std::memcpy(&a, in + i, 8);
    std::memcpy(&b, stream + i, 8);
    a ^= b;
    std::memcpy(out + i, &a, 8);
  }
  for (; i < len; ++i) out[i] = static_cast<uint8_t>(in[i] ^ stream[i]);
}

}  // namespace quorval
