// SPDX-License-Identifier: GPL-3.0-or-later
#include "lib/ygg/link/quic_tls.h"

#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace quorval::ygg {
namespace {

// TLS 1.3 only, without the middlebox-compatibility mode that QUIC forbids. NORMAL keeps the
// ed25519 signature scheme, which a peer's Ed25519 certificate needs.
constexpr const char* kPriority =
    "%DISABLE_TLS13_COMPAT_MODE:NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:+AES-128-GCM:+AES-256-GCM:"
    "+CHACHA20-POLY1305";

std::string GnutlsError(const char* what, int rc) { return std::string(what) + ": " + gnutls_strerror(rc); }

}  // namespace

Result<std::shared_ptr<QuicTls>> QuicTls::Create(const std::string& cert_pem, const std::string& key_pem) {
  std::shared_ptr<QuicTls> tls(new QuicTls());
  if (int rc = gnutls_certificate_allocate_credentials(&tls->cred_); rc < 0) {
    return Fail(GnutlsError("QUIC TLS credentials", rc));
  }
  gnutls_datum_t cert{reinterpret_cast<unsigned char*>(const_cast<char*>(cert_pem.data())),
                      static_cast<unsigned>(cert_pem.size())};
  gnutls_datum_t key{reinterpret_cast<unsigned char*>(const_cast<char*>(key_pem.data())),
                     static_cast<unsigned>(key_pem.size())};
  if (int rc = gnutls_certificate_set_x509_key_mem2(tls->cred_, &cert, &key, GNUTLS_X509_FMT_PEM, nullptr, 0);
      rc < 0) {
    return Fail(GnutlsError("QUIC TLS certificate", rc));
  }
  return tls;
}

QuicTls::~QuicTls() {
  if (cred_) gnutls_certificate_free_credentials(cred_);
}

Result<gnutls_session_t> QuicTls::NewSession(bool server) const {
  gnutls_session_t s = nullptr;
  const unsigned flags = (server ? GNUTLS_SERVER : GNUTLS_CLIENT) | GNUTLS_NO_END_OF_EARLY_DATA;
  if (int rc = gnutls_init(&s, flags); rc < 0) return Fail(GnutlsError("QUIC TLS session", rc));
  const int configured = server ? ngtcp2_crypto_gnutls_configure_server_session(s)
                                : ngtcp2_crypto_gnutls_configure_client_session(s);
  int rc = 0;
  if (configured != 0 || (rc = gnutls_priority_set_direct(s, kPriority, nullptr)) < 0 ||
      (rc = gnutls_credentials_set(s, GNUTLS_CRD_CERTIFICATE, cred_)) < 0) {
    gnutls_deinit(s);
    return Fail(rc < 0 ? GnutlsError("QUIC TLS session", rc)
                       : std::string("QUIC TLS session: cannot set up"));
  }
  // No gnutls_server_name_set (no SNI), no ALPN and no gnutls_session_set_verify_cert: the
  // peer's certificate is accepted as it is.
  return s;
}

}  // namespace quorval::ygg
