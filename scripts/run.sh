#!/usr/bin/env bash
# Starts Quorval from the build tree: the GUI when it is built, otherwise the control service.
set -euo pipefail
build=${1:-build}
stage="$build/stage"
if [ -x "$stage/bin/quorval" ]; then
  exec "$stage/bin/quorval"
fi
echo "quorval: the desktop program is not built yet; starting the control service." >&2
echo "quorval: type JSON requests, one per line, e.g. {\"id\":1,\"op\":\"list\"}; Ctrl-D ends it." >&2
exec "$stage/libexec/quorval-core"
