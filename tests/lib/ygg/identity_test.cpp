// SPDX-License-Identifier: GPL-3.0-or-later
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "lib/base/hex.h"
#include "lib/ygg/core.h"

namespace quorval::ygg {
namespace {

TEST(YggIdentityTest, DefaultConfigsHaveFreshConsistentKeys) {
  CoreConfig a = CoreConfig::Default();
  CoreConfig b = CoreConfig::Default();
  EXPECT_NE(a.private_key, b.private_key);
  std::array<uint8_t, 32> seed;
  std::copy(a.private_key.begin(), a.private_key.begin() + 32, seed.begin());
  EXPECT_EQ(ExpandSeed(seed), a.private_key);
  EXPECT_TRUE(a.certificate_pem.empty());
}

TEST(YggIdentityTest, SelfSignedCertificateCarriesTheNodeKey) {
  CoreConfig cfg = CoreConfig::Default();
  ASSERT_TRUE(cfg.GenerateSelfSignedCertificate());
  BIO* bio = BIO_new_mem_buf(cfg.certificate_pem.data(), static_cast<int>(cfg.certificate_pem.size()));
  X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(cert, nullptr);
  EVP_PKEY* pub = X509_get_pubkey(cert);
  ASSERT_NE(pub, nullptr);
  EXPECT_EQ(EVP_PKEY_id(pub), EVP_PKEY_ED25519);
  PublicKey raw{};
  size_t len = raw.size();
  ASSERT_EQ(EVP_PKEY_get_raw_public_key(pub, raw.data(), &len), 1);
  EXPECT_EQ(raw, PublicKeyOf(cfg.private_key));
  EXPECT_EQ(X509_verify(cert, pub), 1);  // self-signed with that key

  char cn[80] = {};
  X509_NAME_get_text_by_NID(X509_get_subject_name(cert), NID_commonName, cn, sizeof cn);
  EXPECT_EQ(std::string(cn), HexEncode(raw));
  EXPECT_EQ(ASN1_INTEGER_get(X509_get_serialNumber(cert)), 1);
  EXPECT_EQ(X509_check_ca(cert), 0);
  EXPECT_TRUE(X509_get_extension_flags(cert) & EXFLAG_XKUSAGE);
  ASN1_TIME* far = ASN1_TIME_new();
  ASN1_TIME_set_string(far, "99991231235959Z");
  EXPECT_EQ(ASN1_TIME_compare(X509_get0_notAfter(cert), far), 0);
  ASN1_TIME_free(far);
  EVP_PKEY_free(pub);
  X509_free(cert);

  // The private key PEM loads back as the same key.
  bio = BIO_new_mem_buf(cfg.private_key_pem.data(), static_cast<int>(cfg.private_key_pem.size()));
  EVP_PKEY* priv = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
  BIO_free(bio);
  ASSERT_NE(priv, nullptr);
  std::array<uint8_t, 32> seed{};
  len = seed.size();
  ASSERT_EQ(EVP_PKEY_get_raw_private_key(priv, seed.data(), &len), 1);
  EXPECT_TRUE(std::equal(seed.begin(), seed.end(), cfg.private_key.begin()));
  EVP_PKEY_free(priv);
}

}  // namespace
}  // namespace quorval::ygg
