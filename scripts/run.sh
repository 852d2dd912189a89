#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Starts the desktop program from the build tree, laid out as installed (bin/quorval, libexec/quorval-core).
set -euo pipefail
build=${1:-build}
program="$build/stage/bin/quorval"
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "quorval: no graphical display (DISPLAY and WAYLAND_DISPLAY are unset), so nothing was started." >&2
  exit 1
fi
exec "$program"
