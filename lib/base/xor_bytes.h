// SPDX-License-Identifier: GPL-3.0-or-later
// XOR of a message with a stream cipher's key stream, for ciphers whose key stream
// is made in one piece ahead of the message.
#pragma once

#include <cstddef>
#include <cstdint>

namespace quorval {

// out = in ^ stream over len bytes, running forward: out may equal in, or start
// before it, but must not start inside it.
void XorBytes(uint8_t* out, const uint8_t* in, const uint8_t* stream, size_t len);

}  // namespace quorval
