#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Installs the built package on a Debian 12 system that never built the project.

A minimal Debian 12 tree is bootstrapped from the Debian mirror this machine's apt uses (read from
its sources at run time) and kept in the build folder for later runs. Each run lays a throw-away
overlay over that tree, installs the package there with `apt-get install ./quorval_*.deb`, so apt
itself must resolve every Depends from the mirror, then starts the installed programs in it: the
control service answers `list` and the desktop program takes its offscreen picture.
"""
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

import deb_build
from deb_build import BUILD_DIR, build_package

SKIP = 77
SUITE = "bookworm"
SOURCES = ["/etc/apt/sources.list.d/debian.sources", "/etc/apt/sources.list"]
# What debootstrap and apt say when the mirror cannot be reached at all.
UNREACHABLE = re.compile(r"Failed getting release file|Couldn't download|Could not resolve|"
                         r"Temporary failure resolving|Failed to fetch|Connection refused|"
                         r"Unable to connect|Network is unreachable|timed out", re.I)
CHROOT_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "HOME": "/root",
              "DEBIAN_FRONTEND": "noninteractive"}


class Unreachable(Exception):
    """The Debian mirror could not be reached: the test is skipped with this reason."""


def run(argv, **kw):
    kw.setdefault("timeout", 900)  # a bootstrap takes longer than the default
    return deb_build.run(argv, **kw)


def deb822_stanzas(text):
    stanza, key = {}, None
    for line in text.splitlines() + [""]:
        if not line.strip():
            if stanza:
                yield stanza
            stanza, key = {}, None
        elif line.startswith("#"):
            continue
        elif line[0] in " \t" and key:
            stanza[key] += "\n" + line.strip()
        elif ":" in line:
            key, value = line.split(":", 1)
            key = key.strip().lower()
            stanza[key] = value.strip()


def debian_mirror(paths=SOURCES):
    """(URI, keyring or None) of the first Debian 12 main archive in apt's sources, or None."""
    for path in paths:
        try:
            with open(path, encoding="utf-8") as f:
                text = f.read()
        except OSError:
            continue
        if path.endswith(".sources"):
            for s in deb822_stanzas(text):
                if "deb" in s.get("types", "").split() and SUITE in s.get("suites", "").split() \
                        and "main" in s.get("components", "").split() and s.get("uris"):
                    keyring = s.get("signed-by", "")
                    return s["uris"].split()[0], keyring if os.path.isfile(keyring) else None
        else:
            for line in text.splitlines():
                m = re.match(r"\s*deb\s+(\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.*)", line)
                if m and m.group(3) == SUITE and "main" in m.group(4).split():
                    return m.group(2), None
    return None


def cached_tree(mirror, keyring, cache_dir):
    """The bootstrapped base tree, made once per mirror and kept in the build folder."""
    name = re.sub(r"[^A-Za-z0-9]+", "_", mirror).strip("_")
    tree = os.path.join(cache_dir, "%s-minbase-%s" % (SUITE, name))
    if os.path.isdir(tree):
        return tree, False
    os.makedirs(cache_dir, exist_ok=True)
    partial = tree + ".partial"
    shutil.rmtree(partial, ignore_errors=True)
    argv = ["debootstrap", "--variant=minbase", SUITE, partial, mirror]
    if keyring:
        argv.insert(1, "--keyring=" + keyring)
    res = run(argv, timeout=1200)
    if res.returncode != 0:
        shutil.rmtree(partial, ignore_errors=True)
        if UNREACHABLE.search(res.stdout):
            raise Unreachable("debootstrap cannot reach %s: %s" % (mirror, res.stdout.strip().splitlines()[-1]))
        raise AssertionError("debootstrap failed:\n" + res.stdout[-4000:])
    # The tree keeps no packages of its own: apt's downloads live beside it.
    for name in os.listdir(os.path.join(partial, "var/cache/apt/archives")):
        if name.endswith(".deb"):
            os.remove(os.path.join(partial, "var/cache/apt/archives", name))
    os.rename(partial, tree)
    return tree, True


class Overlay:
    """A writable copy of the base tree in memory, with what a chroot needs mounted into it.

    apt's package lists and downloaded packages live in the build folder beside the tree, so
    later runs fetch only what changed. Everything is mounted in this process's private mount
    namespace and goes away with it.
    """

    def __init__(self, tree, scratch, cache_dir):
        self.tree, self.scratch, self.cache_dir = tree, scratch, cache_dir

    def __enter__(self):
        layers = os.path.join(self.scratch, "layers")
        os.makedirs(layers)
        subprocess.check_call(["mount", "-t", "tmpfs", "-o", "size=4g", "tmpfs", layers])
        upper, work = os.path.join(layers, "upper"), os.path.join(layers, "work")
        os.makedirs(upper)
        os.makedirs(work)
        self.root = os.path.join(self.scratch, "root")
        os.makedirs(self.root)
        subprocess.check_call(["mount", "-t", "overlay", "overlay", "-o",
                               "lowerdir=%s,upperdir=%s,workdir=%s" % (self.tree, upper, work), self.root])
        subprocess.check_call(["mount", "-t", "proc", "proc", self.path("/proc")])
        subprocess.check_call(["mount", "--rbind", "/dev", self.path("/dev")])
        subprocess.check_call(["mount", "-t", "tmpfs", "tmpfs", self.path("/run")])
        subprocess.check_call(["mount", "-t", "tmpfs", "tmpfs", self.path("/tmp")])
        for inside, name in (("/var/lib/apt/lists", "lists"), ("/var/cache/apt/archives", "archives")):
            outside = os.path.join(self.cache_dir, name)
            os.makedirs(os.path.join(outside, "partial"), exist_ok=True)
            subprocess.check_call(["mount", "--bind", outside, self.path(inside)])
        shutil.copyfile("/etc/resolv.conf", self.path("/etc/resolv.conf"))
        # No service starts inside the tree, as in any chroot.
        with open(self.path("/usr/sbin/policy-rc.d"), "w") as f:
            f.write("#!/bin/sh\nexit 101\n")
        os.chmod(self.path("/usr/sbin/policy-rc.d"), 0o755)
        return self

    def __exit__(self, *exc):
        return False

    def path(self, inside):
        return os.path.join(self.root, inside.lstrip("/"))

    def run(self, argv, cwd="/", env=None, **kw):
        return run(["chroot", self.root, "env", "-i"] + ["%s=%s" % kv for kv in dict(CHROOT_ENV, **(env or {})).items()]
                   + ["sh", "-c", 'cd "$0" && exec "$@"', cwd] + argv, **kw)


class CleanInstallTest(unittest.TestCase):
    def test_install_on_fresh_debian_and_use(self):
        started = time.monotonic()
        mirror = debian_mirror()
        if mirror is None:
            raise unittest.SkipTest("apt's sources name no Debian %s main archive" % SUITE)
        cache_dir = os.path.join(BUILD_DIR, "packaging-debootstrap")
        try:
            tree, made = cached_tree(mirror[0], mirror[1], cache_dir)
        except Unreachable as e:
            raise unittest.SkipTest(str(e))
        print("base tree %s (%s) in %.0f s" % (tree, "bootstrapped" if made else "cached",
                                                time.monotonic() - started), flush=True)

        scratch = tempfile.mkdtemp(prefix="quorval-clean-install-")
        try:
            deb = build_package(os.path.join(scratch, "out"))
            with Overlay(tree, scratch, cache_dir) as root:
                os.makedirs(root.path("/root/pkg"), exist_ok=True)
                shutil.copy(deb, root.path("/root/pkg"))

                step = time.monotonic()
                res = root.run(["apt-get", "update"])
                if res.returncode != 0 and UNREACHABLE.search(res.stdout):
                    raise unittest.SkipTest("apt-get cannot reach %s: %s" % (mirror[0], res.stdout.strip()))
                self.assertEqual(res.returncode, 0, res.stdout)
                res = root.run(["sh", "-c", "apt-get install -y ./quorval_*.deb"], cwd="/root/pkg")
                if res.returncode != 0 and UNREACHABLE.search(res.stdout):
                    raise unittest.SkipTest("apt-get cannot reach %s: %s" % (mirror[0], res.stdout[-2000:]))
                self.assertEqual(res.returncode, 0, res.stdout[-6000:])
                print("apt-get install in %.0f s" % (time.monotonic() - step), flush=True)
                # The kept downloads hold only what the mirror still serves.
                root.run(["apt-get", "autoclean"])
                status = root.run(["dpkg-query", "-W", "-f=${Status} ${Version}", "quorval"]).stdout
                self.assertEqual(status, "install ok installed " + version_of(deb))

                res = root.run(["/usr/libexec/quorval-core", "--version"])
                self.assertEqual((res.returncode, res.stdout), (0, "quorval-core %s\n" % version_of(deb)))

                # The control service, as the desktop program starts it, for a user with a new home.
                env = {"HOME": "/tmp/home", "XDG_CONFIG_HOME": "/tmp/home/.config"}
                os.makedirs(root.path("/tmp/home"))
                # A server operation loads the network module, whose libraries the Depends bring too:
                # this form fails its address check inside the module, before any connection.
                form = {"host": "root@203.0.113.5", "port": 22, "user": "root", "peers": ["tls://a:1"]}
                requests = '{"id":1,"op":"list"}\n' + json.dumps({"id": 2, "op": "fingerprint", "server": form}) + "\n"
                res = root.run(["/usr/libexec/quorval-core"], env=env, input=requests,
                               stdin=None, stderr=subprocess.PIPE, timeout=60)
                self.assertEqual(res.returncode, 0, res.stderr)
                answers = [json.loads(line) for line in res.stdout.splitlines()]
                self.assertEqual(answers, [{"data": {"profiles": [], "selected": 0}, "id": 1},
                                           {"data": None, "error": "неверный SSH адрес", "id": 2}])
                self.assertTrue(os.path.isfile(root.path("/tmp/home/.config/Quorval/profiles.dat")))

                # The window on Qt's offscreen platform, with the core it starts from ../libexec.
                picture = root.path("/tmp/quorval-linux-preview.png")
                res = root.run(["quorval", "--smoke-test"], env=dict(env, QT_QPA_PLATFORM="offscreen"),
                               timeout=120)
                self.assertEqual(res.returncode, 0, res.stdout)
                with open(picture, "rb") as f:
                    head = f.read(24)
                self.assertEqual(head[:8], b"\x89PNG\r\n\x1a\n", "no PNG picture: " + res.stdout)
                width, height = int.from_bytes(head[16:20], "big"), int.from_bytes(head[20:24], "big")
                self.assertGreater(width * height, 100 * 100, res.stdout)
        finally:
            # The mounts belong to this process's mount namespace; only the files remain.
            subprocess.call(["umount", "-R", os.path.join(scratch, "root")], stderr=subprocess.DEVNULL)
            subprocess.call(["umount", os.path.join(scratch, "layers")], stderr=subprocess.DEVNULL)
            shutil.rmtree(scratch, ignore_errors=True)
        print("clean-system install test took %.0f s" % (time.monotonic() - started), flush=True)


def version_of(deb):
    return run(["dpkg-deb", "--field", deb, "Version"]).stdout.strip()


def main():
    if not BUILD_DIR:
        print("QUORVAL_BUILD_DIR is not set", file=sys.stderr)
        return 2
    if os.environ.get("QUORVAL_IN_PRIVATE_MOUNTS") != "1":
        if os.geteuid() != 0:
            print("skipped: bootstrapping a Debian tree and installing into it needs root")
            return SKIP
        for tool in ("debootstrap", "unshare", "chroot"):
            if shutil.which(tool) is None:
                print("%s is not installed (scripts/setup.sh installs it)" % tool, file=sys.stderr)
                return 1
        env = dict(os.environ, QUORVAL_IN_PRIVATE_MOUNTS="1")
        return subprocess.call(["unshare", "--mount", "--propagation", "private", sys.executable,
                                os.path.abspath(__file__)] + sys.argv[1:], env=env)
    result = unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[1:], exit=False).result
    if result.skipped and result.wasSuccessful() and result.testsRun == len(result.skipped):
        for _, reason in result.skipped:
            print("skipped: " + reason)
        return SKIP
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
