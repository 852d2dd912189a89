# SPDX-License-Identifier: GPL-3.0-or-later
# Every outside library, as an imported target, so packages only name what they use.
find_package(Threads REQUIRED)
find_package(OpenSSL 3 REQUIRED)
find_package(PkgConfig REQUIRED)
pkg_check_modules(SODIUM REQUIRED IMPORTED_TARGET libsodium)
pkg_check_modules(LIBSSH REQUIRED IMPORTED_TARGET libssh)
pkg_check_modules(LWIP REQUIRED IMPORTED_TARGET lwip)
pkg_check_modules(NGTCP2 REQUIRED IMPORTED_TARGET libngtcp2 libngtcp2_crypto_gnutls gnutls)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)
find_package(benchmark QUIET)

add_library(quorval_sodium INTERFACE)
target_link_libraries(quorval_sodium INTERFACE PkgConfig::SODIUM)
add_library(quorval::sodium ALIAS quorval_sodium)

add_library(quorval_ssh INTERFACE)
target_link_libraries(quorval_ssh INTERFACE PkgConfig::LIBSSH)
add_library(quorval::ssh ALIAS quorval_ssh)

add_library(quorval_lwip INTERFACE)
target_link_libraries(quorval_lwip INTERFACE PkgConfig::LWIP)
add_library(quorval::lwip ALIAS quorval_lwip)

# QUIC for quic:// links: ngtcp2 with its GnuTLS crypto helper.
add_library(quorval_quic INTERFACE)
target_link_libraries(quorval_quic INTERFACE PkgConfig::NGTCP2)
add_library(quorval::quic ALIAS quorval_quic)

# Standalone Asio is header-only.
add_library(quorval_asio INTERFACE)
target_compile_definitions(quorval_asio INTERFACE ASIO_STANDALONE ASIO_NO_DEPRECATED)
target_link_libraries(quorval_asio INTERFACE Threads::Threads)
add_library(quorval::asio ALIAS quorval_asio)
