#!/usr/bin/env python3
# SPDX-License-Identifier: GPL-3.0-or-later
"""quorval --help and --version answer without a display; other arguments start the window as before."""
import os
import subprocess
import sys
import unittest

GUI, VERSION = sys.argv[1], sys.argv[2]


class HelpAndVersionTest(unittest.TestCase):
    def run_gui(self, *args):
        env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM")}
        return subprocess.run([GUI, *args], env=env, stdin=subprocess.DEVNULL, capture_output=True, text=True,
                              timeout=30)

    def test_version(self):
        res = self.run_gui("--version")
        self.assertEqual((res.returncode, res.stdout, res.stderr), (0, "quorval %s\n" % VERSION, ""))

    def test_help(self):
        res = self.run_gui("--help")
        self.assertEqual((res.returncode, res.stderr), (0, ""))
        self.assertTrue(res.stdout.startswith("Usage: quorval "), res.stdout)
        for word in ("--smoke-test", "--version", "quorval(1)", "org.quorval.vpn"):
            self.assertIn(word, res.stdout)

    def test_other_arguments_are_not_answered(self):
        # Without a display these reach Qt, which cannot open the window and fails.
        for args in (("--help", "x"), ("-h",), ("--smoke-test", "--version")):
            res = self.run_gui(*args)
            self.assertNotEqual(res.returncode, 0, args)
            self.assertNotIn("Usage:", res.stdout, args)


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
