// SPDX-License-Identifier: GPL-3.0-or-later
// Share links: format, limits and every message of Open.
#include <gtest/gtest.h>

#include "lib/base/base64.h"
#include "tests/core/profile/fixtures.h"

namespace quorval::profile {
namespace {

using testing::LinkAround;
using testing::ValidProfile;

std::string OpenError(std::string_view link) {
  auto p = Open(link);
  return p ? std::string("ok") : p.error().text();
}

std::string SealOk(const Profile& p) {
  auto link = Seal(p);
  EXPECT_TRUE(link) << (link ? "" : link.error().text());
  return link ? *link : "";
}

TEST(Link, SealOpenRoundTrip) {
  Profile p = ValidProfile();
  std::string link = SealOk(p);
  ASSERT_TRUE(link.starts_with("ygg://v1/"));
  size_t hash = link.find('#');
  ASSERT_NE(hash, std::string::npos);
  EXPECT_EQ(link.size() - hash - 1, 43u);
  EXPECT_EQ(link.find_first_of("=+/ ", 9), std::string::npos);
  auto back = Open(link);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, p);
  EXPECT_NE(SealOk(p), link);  // fresh key and nonce each time
  // The payload is nonce || ciphertext || tag of the exact JSON text.
  auto box = Base64UrlDecode(std::string_view(link).substr(9, hash - 9));
  EXPECT_EQ(box->size(), 12 + ToJSON(p).size() + 16);
}

TEST(Link, SealRefusesInvalidAndOversized) {
  Profile bad = ValidProfile();
  bad.port = 1;
  EXPECT_EQ(Seal(bad).error().text(), "неверный порт WireGuard");

  Profile big = ValidProfile();
  big.peers = std::vector<std::string>(16, "tcp://host:1?x=" + std::string(2048 - 15, 'a'));
  ASSERT_TRUE(big.Validate());
  ASSERT_GT(ToJSON(big).size(), 32768u);
  EXPECT_EQ(Seal(big).error().text(), "профиль слишком большой");
}

TEST(Link, PastedForms) {
  Profile p = ValidProfile();
  std::string link = SealOk(p);
  size_t hash = link.find('#');
  EXPECT_EQ(OpenError("  " + link + " \r\n"), "ok");
  EXPECT_EQ(OpenError("\xc2\xa0" + link + "\xe2\x80\x83"), "ok");  // Unicode spaces around it
  std::string wrapped = link;
  wrapped.insert(hash + 20, "\r\n");
  wrapped.insert(40, "\n");
  wrapped.insert(20, "\r\n");
  EXPECT_EQ(OpenError(wrapped), "ok");
  std::string space_in_key = link;
  space_in_key.insert(hash + 10, " ");
  EXPECT_EQ(OpenError(space_in_key), "неверный ключ ссылки");
  std::string space_in_payload = link;
  space_in_payload.insert(20, " ");
  EXPECT_EQ(OpenError(space_in_payload), "повреждённый профиль");
}

TEST(Link, Messages) {
  std::string link = SealOk(ValidProfile());
  size_t hash = link.find('#');
  std::string payload = link.substr(9, hash - 9), key = link.substr(hash + 1);
  std::string other = SealOk(ValidProfile());
  std::string other_key = other.substr(other.find('#') + 1);
  std::string changed = link;
  changed[30] = changed[30] == 'A' ? 'B' : 'A';

  struct Case {
    std::string link, want;
  } cases[] = {
      {"YGG://v1/" + payload + "#" + key, "неверная ссылка ygg://v1/"},
      {"ygg://v2/" + payload + "#" + key, "неверная ссылка ygg://v1/"},
      {"", "неверная ссылка ygg://v1/"},
      {"ygg://v1/" + std::string(65536, 'A'), "неверная ссылка ygg://v1/"},
      {"ygg://v1/" + payload, "в ссылке нет ключа расшифровки"},
      {"ygg://v1/" + payload + "#" + key + "#", "в ссылке нет ключа расшифровки"},
      {"ygg://v1/" + payload + "#", "неверный ключ ссылки"},
      {"ygg://v1/" + payload + "#" + key + "=", "неверный ключ ссылки"},
      {"ygg://v1/" + payload + "#" + key.substr(0, 42), "неверный ключ ссылки"},
      {"ygg://v1/" + payload + "#" + key + "AA", "неверный ключ ссылки"},
      {"ygg://v1/" + payload + "=#" + key, "повреждённый профиль"},
      {"ygg://v1/" + std::string(36, 'A') + "#" + key, "повреждённый профиль"},  // 27 bytes
      {"ygg://v1/" + std::string(38, 'A') + "#" + key,
       "проверка подлинности профиля не пройдена"},  // 28 bytes
      {"ygg://v1/#" + key, "повреждённый профиль"},
      {"ygg://v1/" + payload + "#" + other_key, "проверка подлинности профиля не пройдена"},
      {changed, "проверка подлинности профиля не пройдена"},
  };
  for (const auto& c : cases) EXPECT_EQ(OpenError(c.link), c.want) << c.link.substr(0, 80);
}

TEST(Link, Plaintexts) {
  Profile p = ValidProfile();
  std::string json = ToJSON(p);
  std::string with_extra = json;
  with_extra.insert(with_extra.size() - 1, R"(,"comment":"hi")");
  std::string upper = R"({"VERSION":1,"ID":")" + p.id + R"(","Name":"n","SERVER_YGG":")" + p.server_ygg +
                      R"(","Port":51840,"Address":")" + p.address + R"(","Server_Address":")" +
                      p.server_address + R"(","Private_Key":")" + p.private_key +
                      R"(","Server_Public_Key":")" + p.server_public_key + R"(","Preshared_Key":")" +
                      p.preshared_key + R"(","DNS":"1.1.1.1","MTU":1200,)" + R"("PEERS":["tcp://a:1"]})";
  Profile wrong_mtu = p;
  wrong_mtu.mtu = 1500;

  struct Case {
    std::string plain, want;
  } cases[] = {
      {json, "ok"},
      {" \n" + json + "\r\n\t ", "ok"},
      {upper, "ok"},
      {with_extra, "неверное содержимое профиля"},
      {json + json, "лишние данные профиля"},
      {json + " {}", "лишние данные профиля"},
      {json + " x", "лишние данные профиля"},
      {json + "}", "лишние данные профиля"},
      {"[]", "неверное содержимое профиля"},
      {"{\"version\":\"1\"}", "неверное содержимое профиля"},
      {"{\"version\":1", "неверное содержимое профиля"},
      {"", "неверное содержимое профиля"},
      {"null", "неподдерживаемая версия профиля"},
      {ToJSON(wrong_mtu), "неверный MTU"},
      {std::string(32769, ' '), "профиль слишком большой"},
  };
  for (const auto& c : cases) EXPECT_EQ(OpenError(LinkAround(c.plain)), c.want) << c.plain.substr(0, 60);
}

TEST(Link, ErrorsCarryNoSecrets) {
  Profile p = ValidProfile();
  std::string link = SealOk(p);
  std::string key = link.substr(link.find('#') + 1);
  for (std::string bad : {link + "#", link.substr(0, link.size() - 1), "ygg://v1/AAAA#" + key}) {
    std::string err = OpenError(bad);
    EXPECT_EQ(err.find(key.substr(0, 10)), std::string::npos);
    EXPECT_EQ(err.find(p.private_key.substr(0, 10)), std::string::npos);
  }
}

}  // namespace
}  // namespace quorval::profile
