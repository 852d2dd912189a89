#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Builds the Debian package and installs, uses and purges it inside a private mount namespace.

/usr, /etc and /var are overlay mounts with throw-away upper layers and /run is a tmpfs, so the
machine itself never changes; whatever the package leaves behind shows up in the upper layers.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

from deb_build import BUILD_DIR, build_package, run

SKIP = 77


class PrivateRoot:
    """Overlay layers over /usr, /etc and /var and a tmpfs /run for the calling (unshared) process."""

    def __init__(self, scratch):
        self.scratch = scratch
        self.uppers = {}

    def __enter__(self):
        for top in ("/usr", "/etc", "/var"):
            base = os.path.join(self.scratch, top.strip("/"))
            upper, work = base + "-upper", base + "-work"
            os.makedirs(upper)
            os.makedirs(work)
            subprocess.check_call(["mount", "-t", "overlay", "overlay", "-o",
                                   "lowerdir=%s,upperdir=%s,workdir=%s" % (top, upper, work), top])
            self.uppers[top] = upper
        subprocess.check_call(["mount", "-t", "tmpfs", "tmpfs", "/run"])
        return self

    def __exit__(self, *exc):
        return False

    def leftovers(self):
        """Paths in the upper layers that name the product, outside dpkg's own bookkeeping."""
        found = []
        for top, upper in self.uppers.items():
            for dirpath, dirnames, filenames in os.walk(upper):
                for name in dirnames + filenames:
                    if "quorval" in name.lower():
                        found.append(os.path.join(top, os.path.relpath(os.path.join(dirpath, name), upper)))
        return sorted(found)


class PolkitDaemon:
    """A system bus and polkitd on the private /run, so pkaction reads the installed actions."""

    def __enter__(self):
        os.makedirs("/run/dbus", exist_ok=True)
        self.bus = subprocess.Popen(["dbus-daemon", "--system", "--nofork", "--nopidfile"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while not os.path.exists("/run/dbus/system_bus_socket"):
            if time.monotonic() > deadline:
                raise AssertionError("the private system bus did not start")
            time.sleep(0.05)
        self.polkitd = subprocess.Popen(["/usr/lib/polkit-1/polkitd", "--no-debug"],
                                        stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return self

    def __exit__(self, *exc):
        for p in (self.polkitd, self.bus):
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()
        return False


def pkaction_verbose():
    deadline = time.monotonic() + 15
    while True:
        res = run(["pkaction", "--action-id", "org.quorval.vpn", "--verbose"], timeout=20)
        if res.returncode == 0 or time.monotonic() > deadline:
            return res
        time.sleep(0.2)


class DebianPackageTest(unittest.TestCase):
    def test_install_use_and_purge(self):
        scratch = tempfile.mkdtemp(prefix="quorval-deb-")
        try:
            deb = build_package(os.path.join(scratch, "out"))

            info = run(["dpkg-deb", "--field", deb, "Depends"]).stdout
            for dep in ("libc6", "libssl3", "libsodium23", "iproute2", "nftables", "passwd"):
                self.assertIn(dep, info, "Depends: " + info)
            contents = run(["dpkg-deb", "--contents", deb]).stdout
            for path in ("./usr/libexec/quorval-core", "./usr/share/polkit-1/actions/org.quorval.vpn.policy",
                         "./usr/share/applications/quorval.desktop",
                         "./usr/share/icons/hicolor/scalable/apps/quorval.svg",
                         "./usr/share/metainfo/org.quorval.Quorval.metainfo.xml",
                         "./usr/share/man/man1/quorval.1.gz", "./usr/share/man/man8/quorval-core.8.gz",
                         "./usr/share/doc/quorval/copyright", "./usr/share/doc/quorval/changelog.gz"):
                self.assertIn(path, contents)
            has_gui = "./usr/bin/quorval\n" in contents or "./usr/bin/quorval " in contents

            with PrivateRoot(os.path.join(scratch, "root")) as root:
                env = dict(os.environ, DEBIAN_FRONTEND="noninteractive")
                res = run(["apt-get", "install", "-y", "-o", "Debug::NoLocking=1", deb],
                          env=env, stdin=subprocess.DEVNULL)
                self.assertEqual(res.returncode, 0, res.stdout)

                # The installed core answers like the one the desktop program starts.
                home = os.path.join(scratch, "home")
                os.makedirs(home)
                res = run(["/usr/libexec/quorval-core"], input='{"id":1,"op":"list"}\n',
                          env=dict(os.environ, HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config")))
                self.assertEqual(res.returncode, 0, res.stdout)
                answer = json.loads(res.stdout.splitlines()[0])
                self.assertEqual(answer, {"data": {"profiles": [], "selected": 0}, "id": 1})
                if has_gui:
                    self.assertTrue(os.access("/usr/bin/quorval", os.X_OK))

                with PolkitDaemon():
                    res = pkaction_verbose()
                self.assertEqual(res.returncode, 0, res.stdout)
                self.assertIn("org.freedesktop.policykit.exec.path -> /usr/libexec/quorval-core", res.stdout)
                self.assertIn("implicit active:   auth_admin_keep", res.stdout)

                res = run(["desktop-file-validate", "/usr/share/applications/quorval.desktop"])
                self.assertEqual(res.returncode, 0, res.stdout)
                self.assertEqual(res.stdout.strip(), "")

                res = run(["apt-get", "purge", "-y", "-o", "Debug::NoLocking=1", "quorval"], env=env,
                          stdin=subprocess.DEVNULL)
                self.assertEqual(res.returncode, 0, res.stdout)
                self.assertEqual(root.leftovers(), [])
        finally:
            shutil.rmtree(scratch, ignore_errors=True)


def main():
    if not BUILD_DIR:
        print("QUORVAL_BUILD_DIR is not set", file=sys.stderr)
        return 2
    if os.environ.get("QUORVAL_IN_PRIVATE_MOUNTS") != "1":
        if os.geteuid() != 0:
            print("skipped: installing a package into a private mount namespace needs root")
            return SKIP
        if shutil.which("unshare") is None:
            print("skipped: unshare(1) is not available")
            return SKIP
        env = dict(os.environ, QUORVAL_IN_PRIVATE_MOUNTS="1")
        return subprocess.call(["unshare", "--mount", "--propagation", "private", sys.executable,
                                os.path.abspath(__file__)] + sys.argv[1:], env=env)
    result = unittest.main(argv=[sys.argv[0]] + sys.argv[1:], exit=False).result
    return 0 if result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
