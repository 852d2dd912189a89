// SPDX-License-Identifier: GPL-3.0-or-later
// Profile validation, keys, identifiers, endpoint and device configuration text.
#include <gtest/gtest.h>
#include <sodium.h>

#include <functional>
#include <set>

#include "lib/base/base64.h"
#include "lib/base/json.h"
#include "lib/base/sodium.h"
#include "tests/core/profile/fixtures.h"

namespace quorval::profile {
namespace {

using testing::ValidProfile;

std::string B64(std::string_view raw) {
  return Base64Encode({reinterpret_cast<const uint8_t*>(raw.data()), raw.size()});
}

struct Case {
  const char* what;
  std::function<void(Profile&)> change;
  const char* want;  // "" when the profile stays valid
};

const Case kCases[] = {
    {"valid", [](Profile&) {}, ""},
    {"version 0", [](Profile& p) { p.version = 0; }, "неподдерживаемая версия профиля"},
    {"version 2", [](Profile& p) { p.version = 2; }, "неподдерживаемая версия профиля"},
    {"first failure wins", [](Profile& p) { p.version = 0, p.name = "a\nb", p.mtu = 1; },
     "неподдерживаемая версия профиля"},
    {"empty name", [](Profile& p) { p.name = ""; }, ""},
    {"name of 160 bytes",
     [](Profile& p) {
       p.name.clear();
       for (int i = 0; i < 80; ++i) p.name += "Ж";
     },
     ""},
    {"name of 161 bytes",
     [](Profile& p) {
       p.name = "x";
       for (int i = 0; i < 80; ++i) p.name += "Ж";
     },
     "неверное имя профиля"},
    {"tab in name", [](Profile& p) { p.name = "a\tb"; }, ""},
    {"LF in name", [](Profile& p) { p.name = "a\nb"; }, "неверное имя профиля"},
    {"CR in name", [](Profile& p) { p.name = "a\rb"; }, "неверное имя профиля"},
    {"NUL in name", [](Profile& p) { p.name = std::string("a\0b", 3); }, "неверное имя профиля"},
    {"upper-case id", [](Profile& p) { p.id = "0123456789ABCDEF0123456789ABCDEF"; }, ""},
    {"id of 31 digits", [](Profile& p) { p.id.pop_back(); }, "неверный идентификатор профиля"},
    {"id of 33 digits", [](Profile& p) { p.id += "0"; }, "неверный идентификатор профиля"},
    {"id of 34 digits", [](Profile& p) { p.id += "00"; }, "неверный идентификатор профиля"},
    {"id not hex", [](Profile& p) { p.id[0] = 'g'; }, "неверный идентификатор профиля"},
    {"server 200::1", [](Profile& p) { p.server_ygg = "200::1"; }, ""},
    {"server 3ff:ffff::1", [](Profile& p) { p.server_ygg = "3ff:ffff::1"; }, ""},
    {"server 1ff::1", [](Profile& p) { p.server_ygg = "1ff::1"; }, "нужен IPv6 сервера Yggdrasil из 200::/7"},
    {"server 400::1", [](Profile& p) { p.server_ygg = "400::1"; }, "нужен IPv6 сервера Yggdrasil из 200::/7"},
    {"server with zone", [](Profile& p) { p.server_ygg = "200::1%eth0"; },
     "нужен IPv6 сервера Yggdrasil из 200::/7"},
    {"server fe80 zone", [](Profile& p) { p.server_ygg = "fe80::1%eth0"; },
     "нужен IPv6 сервера Yggdrasil из 200::/7"},
    {"server v4-mapped", [](Profile& p) { p.server_ygg = "::ffff:10.0.0.1"; },
     "нужен IPv6 сервера Yggdrasil из 200::/7"},
    {"server IPv4", [](Profile& p) { p.server_ygg = "10.0.0.1"; }, "нужен IPv6 сервера Yggdrasil из 200::/7"},
    {"server name", [](Profile& p) { p.server_ygg = "example.org"; },
     "нужен IPv6 сервера Yggdrasil из 200::/7"},
    {"port 1023", [](Profile& p) { p.port = 1023; }, "неверный порт WireGuard"},
    {"port 1024", [](Profile& p) { p.port = 1024; }, ""},
    {"port 65535", [](Profile& p) { p.port = 65535; }, ""},
    {"port 65536", [](Profile& p) { p.port = 65536; }, "неверный порт WireGuard"},
    {"address /24", [](Profile& p) { p.address = "10.89.0.2/24"; }, "неверный IPv4 адрес клиента"},
    {"address without prefix", [](Profile& p) { p.address = "10.89.0.2"; }, "неверный IPv4 адрес клиента"},
    {"address public", [](Profile& p) { p.address = "8.8.8.8/32"; }, "неверный IPv4 адрес клиента"},
    {"address v4-mapped", [](Profile& p) { p.address = "::ffff:10.89.0.2/128"; },
     "неверный IPv4 адрес клиента"},
    {"address leading zero", [](Profile& p) { p.address = "10.89.0.02/32"; }, "неверный IPv4 адрес клиента"},
    {"address 172.16", [](Profile& p) { p.address = "172.16.0.2/32"; }, ""},
    {"address 192.168", [](Profile& p) { p.address = "192.168.7.2/32"; }, ""},
    {"server address = client", [](Profile& p) { p.server_address = "10.89.0.2"; },
     "неверный внутренний адрес сервера"},
    {"server address public", [](Profile& p) { p.server_address = "8.8.4.4"; },
     "неверный внутренний адрес сервера"},
    {"server address prefix", [](Profile& p) { p.server_address = "10.89.0.1/32"; },
     "неверный внутренний адрес сервера"},
    {"server address IPv6", [](Profile& p) { p.server_address = "fd00::1"; },
     "неверный внутренний адрес сервера"},
    {"dns loopback", [](Profile& p) { p.dns = "127.0.0.53"; }, "неверный DNS"},
    {"dns unspecified", [](Profile& p) { p.dns = "0.0.0.0"; }, "неверный DNS"},
    {"dns multicast", [](Profile& p) { p.dns = "224.0.0.251"; }, "неверный DNS"},
    {"dns IPv6", [](Profile& p) { p.dns = "2606:4700:4700::1111"; }, "неверный DNS"},
    {"dns IPv6 loopback", [](Profile& p) { p.dns = "::1"; }, "неверный DNS"},
    {"dns private", [](Profile& p) { p.dns = "10.89.0.1"; }, ""},
    {"mtu 575", [](Profile& p) { p.mtu = 575; }, "неверный MTU"},
    {"mtu 576", [](Profile& p) { p.mtu = 576; }, ""},
    {"mtu 1400", [](Profile& p) { p.mtu = 1400; }, ""},
    {"mtu 1401", [](Profile& p) { p.mtu = 1401; }, "неверный MTU"},
    {"zero key", [](Profile& p) { p.server_public_key = B64(std::string(32, '\0')); },
     "нулевой ключ WireGuard"},
    {"key without padding", [](Profile& p) { p.private_key.pop_back(); }, "неверный ключ WireGuard"},
    {"key of 31 bytes", [](Profile& p) { p.preshared_key = B64(std::string(31, 'k')); },
     "неверный ключ WireGuard"},
    {"key of 33 bytes", [](Profile& p) { p.preshared_key = B64(std::string(33, 'k')); },
     "неверный ключ WireGuard"},
    {"URL-safe key", [](Profile& p) { p.server_public_key = "LDw-uMkO2cz_JDmq1HlySz4QQJHnGVoDWG1eXOfKtGk="; },
     "неверный ключ WireGuard"},
    {"private key's message wins",
     [](Profile& p) {
       p.private_key = "bad";
       p.server_public_key = B64(std::string(32, '\0'));
     },
     "неверный ключ WireGuard"},
    {"zero private before bad psk",
     [](Profile& p) {
       p.private_key = B64(std::string(32, '\0'));
       p.preshared_key = "bad";
     },
     "нулевой ключ WireGuard"},
    {"no peers", [](Profile& p) { p.peers = std::vector<std::string>{}; },
     "нужно от 1 до 16 пиров Yggdrasil"},
    {"peers never set", [](Profile& p) { p.peers.reset(); }, "нужно от 1 до 16 пиров Yggdrasil"},
    {"16 peers", [](Profile& p) { p.peers = std::vector<std::string>(16, "tcp://h:1"); }, ""},
    {"17 peers", [](Profile& p) { p.peers = std::vector<std::string>(17, "tcp://h:1"); },
     "нужно от 1 до 16 пиров Yggdrasil"},
    {"peer without port", [](Profile& p) { p.peers->push_back("tcp://host"); }, "неверный порт пира"},
    {"peer port 0", [](Profile& p) { p.peers->push_back("tcp://host:0"); }, "неверный порт пира"},
    {"peer port 65536", [](Profile& p) { p.peers->push_back("tcp://host:65536"); }, "неверный порт пира"},
    {"peer empty port", [](Profile& p) { p.peers->push_back("tcp://host:"); }, "неверный порт пира"},
    {"peer huge port", [](Profile& p) { p.peers->push_back("tcp://host:99999999999999999999999"); },
     "неверный порт пира"},
    {"peer ws", [](Profile& p) { p.peers->push_back("ws://host:1"); }, "неверный URI пира"},
    {"peer ws without port", [](Profile& p) { p.peers->push_back("ws://host"); }, "неверный URI пира"},
    {"peer userinfo", [](Profile& p) { p.peers->push_back("tcp://user@host:1"); }, "неверный URI пира"},
    {"peer fragment", [](Profile& p) { p.peers->push_back("tcp://host:1#f"); }, "неверный URI пира"},
    {"peer no host", [](Profile& p) { p.peers->push_back("tcp://:1"); }, "неверный URI пира"},
    {"peer host hiding a NUL", [](Profile& p) { p.peers->push_back("tls://ho%00st:1"); },
     "неверный URI пира"},
    {"peer letter in port", [](Profile& p) { p.peers->push_back("tcp://host:1a"); }, "неверный URI пира"},
    {"peer no authority", [](Profile& p) { p.peers->push_back("tcp:host:1"); }, "неверный URI пира"},
    {"peer 2049 bytes",
     [](Profile& p) {
       std::string s = "tcp://host:1?x=";
       p.peers->push_back(s + std::string(2049 - s.size(), 'a'));
     },
     "неверный URI пира"},
    {"peer 2048 bytes",
     [](Profile& p) {
       std::string s = "tcp://host:1?x=";
       p.peers->push_back(s + std::string(2048 - s.size(), 'a'));
     },
     ""},
    {"peer TLS upper case", [](Profile& p) { p.peers->push_back("TLS://host:443"); }, ""},
    {"peer quic IPv6", [](Profile& p) { p.peers->push_back("quic://[200::1]:1234"); }, ""},
    {"peer with query", [](Profile& p) { p.peers->push_back("tcp://host:1?x=1"); }, ""},
    {"first bad peer decides",
     [](Profile& p) {
       p.peers = std::vector<std::string>{"tcp://h", "ws://h:1"};
     },
     "неверный порт пира"},
};

TEST(Validate, Table) {
  for (const auto& c : kCases) {
    Profile p = ValidProfile();
    c.change(p);
    Profile before = p;
    auto st = p.Validate();
    EXPECT_EQ(p, before) << c.what;
    if (std::string(c.want).empty()) {
      EXPECT_TRUE(st) << c.what << ": " << (st ? "" : st.error().text());
    } else {
      ASSERT_FALSE(st) << c.what;
      EXPECT_EQ(st.error().text(), c.want) << c.what;
    }
  }
}

TEST(Keys, NewKeyIsAnX25519Pair) {
  ASSERT_TRUE(SodiumReady());
  auto kp = NewKey();
  ASSERT_TRUE(kp);
  EXPECT_EQ(kp->private_key.size(), 44u);
  EXPECT_EQ(kp->public_key.size(), 44u);
  auto priv = KeyBytes(kp->private_key), pub = KeyBytes(kp->public_key);
  ASSERT_TRUE(priv && pub);
  profile::Key expect;
  ASSERT_EQ(crypto_scalarmult_curve25519_base(expect.data(), priv->data()), 0);
  EXPECT_EQ(*pub, expect);
  EXPECT_NE(NewKey()->private_key, kp->private_key);
}

TEST(Keys, RandomKeyAndID) {
  std::set<std::string> keys, ids;
  for (int i = 0; i < 50; ++i) {
    std::string k = RandomKey();
    EXPECT_EQ(k.size(), 44u);
    EXPECT_TRUE(KeyBytes(k));
    keys.insert(k);
    std::string id = NewID();
    EXPECT_EQ(id.size(), 32u);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(keys.size(), 50u);
  EXPECT_EQ(ids.size(), 50u);
}

TEST(Endpoint, BracketsIPv6) {
  Profile p = ValidProfile();
  p.server_ygg = "200::1";
  p.port = 1024;
  EXPECT_EQ(p.Endpoint(), "[200::1]:1024");
  p.server_ygg = "host";
  EXPECT_EQ(p.Endpoint(), "host:1024");
}

TEST(UAPI, ExactText) {
  auto text = ValidProfile().UAPI();
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            "private_key=604a1c3fc22d72f51a9ac35e310acccee0d1b9068adee5651b4b9a4a6143a15a\n"
            "replace_peers=true\n"
            "public_key=2c3c3eb8c90ed9ccff2439aad479724b3e104091e7195a03586d5e5ce7cab469\n"
            "preshared_key=41ad86e05a8cc774a6c4feee399a09f47f1b9a16fb0bca86f2bdc24a94ccbf4b\n"
            "endpoint=[200:1234::1]:51840\n"
            "allowed_ip=0.0.0.0/0\n"
            "persistent_keepalive_interval=25\n");
  Profile bad = ValidProfile();
  bad.mtu = 1500;
  auto err = bad.UAPI();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().text(), "неверный MTU");
}

TEST(ProfileJSON, ExactMembersInOrder) {
  Profile p = ValidProfile();
  p.peers = std::vector<std::string>{"tcp://a:1"};
  EXPECT_EQ(
      ToJSON(p),
      R"({"version":1,"id":"0123456789abcdef0123456789abcdef","name":"Дом \u003c\u0026\u003e \"сервер\"",)"
      R"("server_ygg":"200:1234::1","port":51840,"address":"10.89.0.2/32","server_address":"10.89.0.1",)"
      R"("private_key":"YEocP8ItcvUamsNeMQrMzuDRuQaK3uVlG0uaSmFDoVo=",)"
      R"("server_public_key":"LDw+uMkO2cz/JDmq1HlySz4QQJHnGVoDWG1eXOfKtGk=",)"
      R"("preshared_key":"Qa2G4FqMx3SmxP7uOZoJ9H8bmhb7C8qG8r3CSpTMv0s=","dns":"1.1.1.1","mtu":1200,)"
      R"("peers":["tcp://a:1"]})");
  Profile empty;
  EXPECT_EQ(ToJSON(empty),
            R"({"version":0,"id":"","name":"","server_ygg":"","port":0,"address":"","server_address":"",)"
            R"("private_key":"","server_public_key":"","preshared_key":"","dns":"","mtu":0,"peers":null})");
}

TEST(ProfileJSON, ReadsAnyCaseAndRoundTrips) {
  Profile p = ValidProfile();
  auto v = json::Parse(ToJSON(p));
  Profile back;
  ASSERT_TRUE(FromJSON(*v, back));
  EXPECT_EQ(back, p);

  auto upper = json::Parse(R"({"VERSION":1,"Server_YGG":"200::1","Peers":["tcp://a:1"],"extra":1})");
  Profile q;
  ASSERT_TRUE(FromJSON(*upper, q));
  EXPECT_EQ(q.version, 1);
  EXPECT_EQ(q.server_ygg, "200::1");
  EXPECT_EQ(q.peers->size(), 1u);
  Profile strict;
  EXPECT_FALSE(FromJSON(*upper, strict, /*reject_unknown=*/true));
  EXPECT_FALSE(FromJSON(*json::Parse(R"({"mtu":"1200"})"), strict));
  EXPECT_FALSE(FromJSON(*json::Parse(R"({"port":51840.5})"), strict));
}

}  // namespace
}  // namespace quorval::profile
