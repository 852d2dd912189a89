// SPDX-License-Identifier: GPL-3.0-or-later
// Node identity: Ed25519 keys from a seed, and the self-signed certificate that
// TLS links present (peers never check it; the version handshake proves the key).
#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sodium.h>

#include <memory>

#include "lib/base/hex.h"
#include "lib/base/sodium.h"
#include "lib/base/wipe.h"
#include "lib/ygg/core.h"

namespace quorval::ygg {
namespace {

struct EvpKeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

bool AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  if (!ext) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

}  // namespace

PrivateKey ExpandSeed(std::span<const uint8_t, 32> seed) {
  PrivateKey sk{};
  PublicKey pk{};
  if (!SodiumReady()) return sk;
  crypto_sign_seed_keypair(pk.data(), sk.data(), seed.data());
  return sk;
}

CoreConfig CoreConfig::Default() {
  CoreConfig cfg;
  std::array<uint8_t, 32> seed;
  if (SodiumReady()) {
    randombytes_buf(seed.data(), seed.size());
    cfg.private_key = ExpandSeed(seed);
  }
  quorval::Wipe(seed.data(), seed.size());
  return cfg;
}

CoreConfig::~CoreConfig() {
  quorval::Wipe(private_key.data(), private_key.size());
  if (!private_key_pem.empty()) quorval::Wipe(private_key_pem.data(), private_key_pem.size());
}

Status CoreConfig::GenerateSelfSignedCertificate() {
  std::unique_ptr<EVP_PKEY, EvpKeyFree> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, private_key.data(), 32));
  if (!pkey) return Fail("certificate: cannot load the Ed25519 key");
  std::unique_ptr<X509, X509Free> cert(X509_new());
  if (!cert) return Fail("certificate: out of memory");
  X509* x = cert.get();
  const std::string cn = HexEncode(PublicKeyOf(private_key));
  X509_NAME* name = X509_get_subject_name(x);
  bool ok = X509_set_version(x, 2) == 1 && ASN1_INTEGER_set(X509_get_serialNumber(x), 1) == 1 &&
            X509_gmtime_adj(X509_getm_notBefore(x), 0) != nullptr &&
            ASN1_TIME_set_string(X509_getm_notAfter(x), "99991231235959Z") == 1 &&
            X509_set_pubkey(x, pkey.get()) == 1 &&
            X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                       reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0) == 1 &&
            X509_set_issuer_name(x, name) == 1 &&
            AddExtension(x, NID_key_usage, "critical,digitalSignature,keyEncipherment") &&
            AddExtension(x, NID_ext_key_usage, "serverAuth") &&
            AddExtension(x, NID_basic_constraints, "critical,CA:FALSE") &&
            X509_sign(x, pkey.get(), nullptr) > 0;  // Ed25519 signs without a digest
  if (!ok) return Fail("certificate: cannot build the self-signed certificate");

  std::unique_ptr<BIO, BioFree> cert_bio(BIO_new(BIO_s_mem()));
  std::unique_ptr<BIO, BioFree> key_bio(BIO_new(BIO_s_secmem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), x) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1) {
    return Fail("certificate: cannot encode PEM");
  }
  certificate_pem = BioText(cert_bio.get());
  if (!private_key_pem.empty()) quorval::Wipe(private_key_pem.data(), private_key_pem.size());
  private_key_pem = BioText(key_bio.get());
  return Ok();
}

}  // namespace quorval::ygg
