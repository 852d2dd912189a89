#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Installs every Debian package that building, running and testing Quorval needs.
# Idempotent and quick when everything is present; never prompts.
set -euo pipefail

packages=(
  # build
  cmake g++ make pkg-config ninja-build ccache
  # libraries
  qt6-base-dev libssl-dev libsodium-dev libssh-dev liblwip-dev libasio-dev nlohmann-json3-dev
  libngtcp2-dev libngtcp2-crypto-gnutls-dev libgnutls28-dev libseccomp-dev
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # real peers and host tools used by the tests
  wireguard-go wireguard-tools openssh-server openssh-client nftables iptables iproute2 iperf3
  iputils-ping python3 gnupg xvfb xauth policykit-1 procps dpkg-dev desktop-file-utils dbus sudo
  # checks of the Debian package: lintian, AppStream, the polkit action's DTD, manual pages,
  # and a fresh Debian 12 tree to install it on
  lintian appstream libxml2-utils polkitd man-db debootstrap
  # HJSON, as Yggdrasil reads its configuration (the server scripts' stand-in node)
  hjson-go
  # fonts the window uses (its text, and the power glyph U+23FB); Qt's own texts in Russian
  fonts-dejavu-core fonts-symbola qt6-translations-l10n
  # fuzzing and sanitizer builds (libFuzzer needs clang; libc++ because clang 16 cannot build <expected> with libstdc++ 12)
  clang-16 libc++-16-dev libc++abi-16-dev libclang-rt-16-dev
  # lint: identifier names (clang-tidy; lock contracts use clang-16 itself)
  clang-tidy-16
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
  if command -v sudo >/dev/null 2>&1; then
    SUDO=sudo
  else
    echo "setup: missing packages (${missing[*]}) and not root; install them as root" >&2
    exit 1
  fi
else
  SUDO=
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
