#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks that includes run one way: cmd and gui -> core -> lib -> lib/base, that no
folder includes a folder above it (its parent or any ancestor), and that the node's
layers in lib/ygg look only down. Prints each wrong include; exits 1 if there is any."""
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
SOURCES = ("lib", "core", "cmd", "gui")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')

# Rank of each top-level part; a file may include only its own rank or lower ones.
RANKS = [("lib/base", 0), ("lib", 1), ("core", 2), ("cmd", 3), ("gui", 3)]

# Sibling layers that may see each other only in one direction: folder -> folders it may include.
LAYERS = {
    "lib/ygg/types": set(),
    "lib/ygg/network": {"lib/ygg/types"},
    "lib/ygg/session": {"lib/ygg/types", "lib/ygg/network"},
    "lib/ygg/link": {"lib/ygg/types"},
}


def rank(path: str) -> int:
    for prefix, value in RANKS:
        if path == prefix or path.startswith(prefix + "/"):
            return value
    return -1  # third-party or generated: not ours to order


def problems(source: pathlib.Path):
    rel = source.relative_to(ROOT).as_posix()
    folder = rel.rsplit("/", 1)[0]
    for number, line in enumerate(source.read_text(errors="replace").splitlines(), 1):
        match = INCLUDE.match(line)
        if not match:
            continue
        target = match.group(1)
        if not (ROOT / target).exists():
            continue  # a system or generated header spelt with quotes
        target_folder = target.rsplit("/", 1)[0] if "/" in target else ""
        where = f"{rel}:{number}: includes {target}"
        if rank(target) > rank(rel):
            yield f"{where} (a lower layer looks up)"
        elif target_folder != folder and folder.startswith(target_folder + "/"):
            yield f"{where} (a folder looks up into its parent)"
        elif folder in LAYERS and target_folder in LAYERS and target_folder != folder \
                and target_folder not in LAYERS[folder]:
            yield f"{where} ({folder} may include only {sorted(LAYERS[folder]) or 'itself'})"


def main() -> int:
    found = []
    for top in SOURCES:
        for source in sorted((ROOT / top).rglob("*")):
            if source.suffix in (".h", ".cpp") and source.is_file():
                found.extend(problems(source))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) against the layering")
        return 1
    print("includes: every folder looks only down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
