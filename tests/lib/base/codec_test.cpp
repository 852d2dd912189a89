// SPDX-License-Identifier: GPL-3.0-or-later
// Base64, hex and text helpers.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/base/base64.h"
#include "lib/base/hex.h"
#include "lib/base/strings.h"

namespace quorval {
namespace {

std::vector<uint8_t> Bytes(std::string_view s) { return {s.begin(), s.end()}; }

TEST(Base64, StandardRoundTripsAndPads) {
  struct Case {
    std::string plain, encoded;
  } cases[] = {{"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"foob", "Zm9vYg=="},
               {"\xfb\xff", "+/8="}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(Bytes(c.plain)), c.encoded);
    auto back = Base64Decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(*back, Bytes(c.plain));
  }
}

TEST(Base64, StandardRejects) {
  for (std::string bad : {"Zg", "Zg=", "Zm9", "Zg==Zg==", "Z===", "Zm9v\n", " Zm9v", "Zm-v", "Zm_v", "Zm9v=",
                          "====", "Zg=a"}) {
    EXPECT_FALSE(Base64Decode(bad)) << bad;
  }
}

TEST(Base64Url, RawRoundTrip) {
  std::vector<uint8_t> all;
  for (int i = 0; i < 256; ++i) all.push_back(static_cast<uint8_t>(i));
  for (size_t n = 0; n < 8; ++n) {
    std::vector<uint8_t> part(all.begin() + 250 - n, all.end());
    std::string enc = Base64UrlEncode(part);
    EXPECT_EQ(enc.find_first_of("=+/"), std::string::npos);
    auto back = Base64UrlDecode(enc);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, part);
  }
}

TEST(Base64Url, SkipsLineEndsRejectsOthers) {
  EXPECT_EQ(*Base64UrlDecode("Zm\r\n9v\nYg"), Bytes("foob"));
  EXPECT_EQ(*Base64UrlDecode("-_8"), Bytes("\xfb\xff"));
  for (std::string bad : {"Zm9vYg==", "Zm9vYg=", "+_8", "-/8", "Zm 9v", "Zm\t9v", "Z", "Zm9vY"}) {
    EXPECT_FALSE(Base64UrlDecode(bad)) << bad;
  }
}

TEST(Hex, EncodesLowerDecodesBoth) {
  EXPECT_EQ(HexEncode(Bytes("\x01\xab\xff")), "01abff");
  EXPECT_EQ(*HexDecode("01ABff"), Bytes("\x01\xab\xff"));
  EXPECT_TRUE(HexDecode("")->empty());
  EXPECT_FALSE(HexDecode("abc"));
  EXPECT_FALSE(HexDecode("0g"));
  EXPECT_FALSE(HexDecode(" 0"));
}

TEST(TrimSpace, AsciiAndUnicodeSpaces) {
  EXPECT_EQ(TrimSpace("  a b \r\n"), "a b");
  EXPECT_EQ(TrimSpace("\xc2\xa0x\xe3\x80\x80"), "x");          // NO-BREAK SPACE, IDEOGRAPHIC SPACE
  EXPECT_EQ(TrimSpace("\xe2\x80\xa8x\xe2\x80\x89\t"), "x");    // LINE SEPARATOR, THIN SPACE
  EXPECT_EQ(TrimSpace("\xd0\x96"), "\xd0\x96");                // a letter stays
  EXPECT_EQ(TrimSpace("x\xff"), "x\xff");                      // invalid bytes are not space
  EXPECT_EQ(TrimSpace(" \n "), "");
}

}  // namespace
}  // namespace quorval
