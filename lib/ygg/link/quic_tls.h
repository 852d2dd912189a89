// SPDX-License-Identifier: GPL-3.0-or-later
// TLS 1.3 for quic:// links, with GnuTLS (the TLS library ngtcp2's crypto helper drives): the
// node's own self-signed Ed25519 certificate on both sides, no ALPN, no SNI, and no certificate
// checks, because the version handshake on the stream authenticates the peer.
#pragma once

#include <gnutls/gnutls.h>

#include <memory>
#include <string>

#include "lib/base/error.h"

namespace quorval::ygg {

class QuicTls {
 public:
  static Result<std::shared_ptr<QuicTls>> Create(const std::string& cert_pem, const std::string& key_pem);
  ~QuicTls();
  QuicTls(const QuicTls&) = delete;
  QuicTls& operator=(const QuicTls&) = delete;

  // A fresh session for one connection, prepared for ngtcp2 (its conn_ref is set by the caller).
  Result<gnutls_session_t> NewSession(bool server) const;

 private:
  QuicTls() = default;
  gnutls_certificate_credentials_t cred_ = nullptr;
};

}  // namespace quorval::ygg
