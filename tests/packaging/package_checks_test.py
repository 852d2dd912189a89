#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""Checks the built Debian package as Debian's own tools check one.

The package is built with CPack and unpacked; lintian must report no error and no warning, the
AppStream metadata, the desktop entry and the polkit action must pass their validators as
installed, the manual pages must format without a warning, and every place that names the
version must name the package's.
"""
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

from deb_build import BUILD_DIR, build_package, run

SOURCE_DIR = os.environ.get("QUORVAL_SOURCE_DIR", "")
POLKIT_DTD = "/usr/share/polkit-1/policyconfig-1.dtd"


class PackageChecks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.scratch = tempfile.mkdtemp(prefix="quorval-package-checks-")
        out = os.path.join(cls.scratch, "out")
        cls.deb = build_package(out)
        cls.root = os.path.join(cls.scratch, "root")
        subprocess.check_call(["dpkg-deb", "-x", cls.deb, cls.root])
        cls.version = run(["dpkg-deb", "--field", cls.deb, "Version"]).stdout.strip()

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.scratch, ignore_errors=True)

    def path(self, inside):
        return os.path.join(self.root, inside.lstrip("/"))

    def test_lintian_reports_no_error_or_warning(self):
        res = run(["lintian", "--fail-on", "error,warning", "--info", "--display-level", ">=warning",
                   "--no-tag-display-limit", self.deb])
        tags = [l for l in res.stdout.splitlines() if re.match(r"[EW]: ", l)]
        self.assertEqual(tags, [], res.stdout)
        self.assertEqual(res.returncode, 0, res.stdout)

    def test_appstream_metadata_and_desktop_entry_as_installed(self):
        metainfo = self.path("/usr/share/metainfo/org.quorval.Quorval.metainfo.xml")
        # validate-tree also finds the desktop entry that the metadata launches.
        res = run(["appstreamcli", "validate-tree", "--no-net", "--explain", self.root])
        self.assertEqual(res.returncode, 0, res.stdout)
        with open(metainfo, encoding="utf-8") as f:
            text = f.read()
        for needle in ('<launchable type="desktop-id">quorval.desktop</launchable>',
                       "<project_license>GPL-3.0-or-later</project_license>",
                       '<summary xml:lang="ru">', '<p xml:lang="ru">', "/docs/quorval-window.png</image>",
                       "<category>Network</category>"):
            self.assertIn(needle, text)
        self.assertNotIn("@", re.sub(r"<!--.*?-->", "", text, flags=re.S), "an unconfigured placeholder")
        res = run(["desktop-file-validate", self.path("/usr/share/applications/quorval.desktop")])
        self.assertEqual((res.returncode, res.stdout), (0, ""))

    def test_polkit_action_is_valid_against_its_dtd(self):
        policy = self.path("/usr/share/polkit-1/actions/org.quorval.vpn.policy")
        res = run(["xmllint", "--noout", "--nonet", "--dtdvalid", POLKIT_DTD, policy])
        self.assertEqual((res.returncode, res.stdout), (0, ""))
        with open(policy, encoding="utf-8") as f:
            self.assertIn('key="org.freedesktop.policykit.exec.path">/usr/libexec/quorval-core<', f.read())

    def test_manual_pages_format_without_warnings(self):
        for page, name in (("/usr/share/man/man1/quorval.1.gz", "quorval"),
                           ("/usr/share/man/man8/quorval-core.8.gz", "quorval-core")):
            with open(self.path(page), "rb") as f:
                raw = f.read()
            # gzip -9n: no file name and no time stamp in the header.
            self.assertEqual((raw[3] & 0x08, raw[4:8]), (0, b"\0\0\0\0"), page)
            res = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", "-Tutf8", "-Z", self.path(page)],
                                 capture_output=True, text=True, env=dict(os.environ, LC_ALL="C.UTF-8"))
            self.assertEqual((res.returncode, res.stderr), (0, ""), page)
            # The whatis entry, as man-db's index reads it.
            res = run(["lexgrog", self.path(page)])
            self.assertEqual(res.returncode, 0, res.stdout)
            self.assertIn(': "%s - ' % name, res.stdout)
            res = run(["man", "-l", self.path(page)], env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="200"))
            for section in ("SYNOPSIS", "OPTIONS", "FILES", "EXIT STATUS", "SEE ALSO"):
                self.assertIn("\n%s\n" % section, res.stdout, page)

    def test_core_manual_names_protocol_modes_and_polkit_action(self):
        res = run(["man", "-l", self.path("/usr/share/man/man8/quorval-core.8.gz")],
                  env=dict(os.environ, LC_ALL="C.UTF-8", MANWIDTH="200"))
        for needle in ("CONTROL PROTOCOL", "TUNNEL MODE", "POLKIT", "org.quorval.vpn", "--vpn", "--help",
                       "--version", "/run/quorval-client.lock", "local.key", "profiles.dat"):
            self.assertIn(needle, res.stdout)
        for op in ("list", "export", "import", "delete", "vpn", "fingerprint", "install"):
            self.assertRegex(res.stdout, r"\n       %s\b" % op)

    def test_every_version_mark_is_the_package_version(self):
        with gzip.open(self.path("/usr/share/doc/quorval/changelog.gz"), "rt", encoding="utf-8") as f:
            first = f.readline()
        self.assertRegex(first, r"^quorval \(%s\) \S+; urgency=\w+$" % re.escape(self.version))
        for page in ("/usr/share/man/man1/quorval.1.gz", "/usr/share/man/man8/quorval-core.8.gz"):
            with gzip.open(self.path(page), "rt", encoding="utf-8") as f:
                th = [l for l in f if l.startswith(".TH ")]
            self.assertEqual(len(th), 1)
            self.assertIn('"Quorval %s"' % self.version, th[0])
        with open(self.path("/usr/share/metainfo/org.quorval.Quorval.metainfo.xml"), encoding="utf-8") as f:
            self.assertIn('<release version="%s"' % self.version, f.read())
        for program in ("/usr/bin/quorval", "/usr/libexec/quorval-core"):
            res = run([self.path(program), "--version"], env={"PATH": "/usr/bin:/bin"})
            self.assertEqual(res.stdout, "%s %s\n" % (os.path.basename(program), self.version))

    def test_copyright_is_machine_readable_and_names_the_licence(self):
        with open(self.path("/usr/share/doc/quorval/copyright"), encoding="utf-8") as f:
            text = f.read()
        self.assertTrue(text.startswith(
            "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"))
        self.assertIn("\nUpstream-Name: Quorval\n", text)
        self.assertRegex(text, r"\nFiles: \*\nCopyright: .+\nLicense: GPL-3\+\n")
        self.assertIn("\nLicense: GPL-3+\n This program is free software", text)
        self.assertIn("/usr/share/common-licenses/GPL-3", text)
        with open(os.path.join(SOURCE_DIR, "LICENSE"), encoding="utf-8") as f:
            self.assertIn("GNU GENERAL PUBLIC LICENSE\n                       Version 3, 29 June 2007", f.read())


if __name__ == "__main__":
    if not BUILD_DIR or not SOURCE_DIR:
        print("QUORVAL_BUILD_DIR and QUORVAL_SOURCE_DIR must be set", file=sys.stderr)
        sys.exit(2)
    unittest.main(argv=[sys.argv[0], "-v"])
