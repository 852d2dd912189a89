# SPDX-License-Identifier: GPL-3.0-or-later
"""What the package tests share: running a program, and building the .deb from the build folder."""
import os
import subprocess

BUILD_DIR = os.environ.get("QUORVAL_BUILD_DIR", "")


def run(argv, **kw):
    """Runs argv with its output and errors captured together as text, bounded in time."""
    kw.setdefault("stdout", subprocess.PIPE)
    kw.setdefault("stderr", subprocess.STDOUT)
    kw.setdefault("text", True)
    kw.setdefault("timeout", 300)
    if "input" not in kw:
        kw.setdefault("stdin", subprocess.DEVNULL)
    return subprocess.run(argv, **kw)


def build_package(out_dir):
    """The package as `make package` builds it, in out_dir; its path."""
    res = run(["cpack", "--config", os.path.join(BUILD_DIR, "CPackConfig.cmake"), "-B", out_dir])
    if res.returncode != 0:
        raise AssertionError("cpack failed:\n" + res.stdout)
    debs = [f for f in os.listdir(out_dir) if f.startswith("quorval_") and f.endswith(".deb")]
    if len(debs) != 1:
        raise AssertionError("expected one quorval_*.deb, got %r" % debs)
    return os.path.join(out_dir, debs[0])
