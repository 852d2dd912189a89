#!/usr/bin/env bash
# SPDX-License-Identifier: GPL-3.0-or-later
# Gives every tracked source file the project's SPDX licence line, once.
#   scripts/spdx-headers.sh          add the line where it is missing (safe to run again)
#   scripts/spdx-headers.sh --check  list the files that lack it; status 1 if there are any
# C and C++ files get "// …" as their first line; Python, shell, CMake and make files "# …",
# after a "#!" line (and a Python coding line) where there is one. Recorded fixtures and fuzz
# seeds are data, not source, and are left alone.
set -euo pipefail

readonly LINE="SPDX-License-Identifier: GPL-3.0-or-later"
mode=fix
case "${1:-}" in
  "") ;;
  --check) mode=check ;;
  *) echo "usage: $0 [--check]" >&2; exit 2 ;;
esac

cd "$(dirname "$0")/.."
if ! git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  echo "skipped: $(pwd) is not a git work tree, so there is no list of tracked files"
  exit 77
fi

# The comment style a file takes: "cxx", "hash", or nothing for a file that is not source.
style_of() {
  local f=$1
  case "$f" in
    tests/testdata/* | fuzz/corpus/*) return ;;
    *.c | *.cc | *.cpp | *.cxx | *.h | *.hh | *.hpp) echo cxx ;;
    *.py | *.sh | *.bash | *.cmake | */CMakeLists.txt | CMakeLists.txt | Makefile | */Makefile | *.mk) echo hash ;;
    *) [ "$(head -c 2 "$f" 2>/dev/null)" = "#!" ] && echo hash ;;
  esac
  return 0
}

has_line() { head -n 5 "$1" | grep -q "SPDX-License-Identifier:"; }

add_line() {
  local f=$1 style=$2 after=0
  if [ "$style" = cxx ]; then
    text="// $LINE"
  else
    text="# $LINE"
    if [ "$(head -c 2 "$f")" = "#!" ]; then
      after=1
      sed -n 2p "$f" | grep -Eq '^#.*coding[:=]' && after=2
    fi
  fi
  local tmp
  tmp=$(mktemp "$f.spdx.XXXXXX")
  {
    head -n "$after" "$f"
    printf '%s\n' "$text"
    tail -n +"$((after + 1))" "$f"
  } >"$tmp"
  chmod --reference="$f" "$tmp"
  mv "$tmp" "$f"
}

missing=0
while IFS= read -r -d '' f; do
  [ -f "$f" ] && [ ! -L "$f" ] || continue
  style=$(style_of "$f")
  [ -n "$style" ] || continue
  has_line "$f" && continue
  if [ "$mode" = check ]; then
    echo "no SPDX licence line: $f"
    missing=$((missing + 1))
  else
    add_line "$f" "$style"
    echo "added: $f"
  fi
done < <(git ls-files -z)

if [ "$mode" = check ] && [ "$missing" -gt 0 ]; then
  echo "$missing source file(s) lack the line \"$LINE\"; run scripts/spdx-headers.sh" >&2
  exit 1
fi
exit 0
