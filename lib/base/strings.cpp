// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/base/strings.h"

#include "lib/base/utf8.h"

namespace quorval {
namespace {

bool IsUnicodeSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    utf8::Rune r = utf8::Decode(s, start);
    if (!r.valid || !IsUnicodeSpace(r.cp)) break;
    start += r.size;
  }
  s.remove_prefix(start);
  // From the end: step back over one character at a time.
  while (!s.empty()) {
    size_t k = s.size() - 1;
    while (k > 0 && s.size() - k < 4 && (static_cast<uint8_t>(s[k]) & 0xC0) == 0x80) --k;
    utf8::Rune r = utf8::Decode(s, k);
    if (!r.valid || k + r.size != s.size() || !IsUnicodeSpace(r.cp)) break;
    s.remove_suffix(r.size);
  }
  return s;
}

}  // namespace quorval
