# SPDX-License-Identifier: GPL-3.0-or-later
"""Both server scripts run on the oldest servers we support: python3 3.8, standard library only."""
import ast
import os
import sys
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SCRIPTS = os.path.join(HERE, "..", "..", "..", "..", "core", "provision", "scripts")
NAMES = ["quorval-server-install.py", "quorval-server-hook.py"]

# Names added to the standard library after 3.8 that a script might reach for by habit.
NEWER_THAN_3_8 = {"removeprefix", "removesuffix", "is_relative_to", "readlink", "randbytes",
                  "pairwise", "batched", "UTC"}


class Portability(unittest.TestCase):
    def test_python_3_8_standard_library_only(self):
        for name in NAMES:
            with self.subTest(name):
                with open(os.path.join(SCRIPTS, name), encoding="utf-8") as f:
                    source = f.read()
                self.assertTrue(source.startswith("#!/usr/bin/env python3\n"))
                tree = ast.parse(source, feature_version=(3, 8))
                for node in ast.walk(tree):
                    if isinstance(node, ast.Import):
                        modules = [a.name for a in node.names]
                    elif isinstance(node, ast.ImportFrom):
                        self.assertEqual(node.level, 0)
                        modules = [node.module]
                    else:
                        if isinstance(node, ast.Attribute):
                            self.assertNotIn(node.attr, NEWER_THAN_3_8, "line %d" % node.lineno)
                        # Subscripted builtins as annotations (list[str]) need 3.9.
                        if isinstance(node, ast.Subscript) and isinstance(node.value, ast.Name):
                            self.assertNotIn(node.value.id, {"list", "dict", "tuple", "set"})
                        continue
                    for module in modules:
                        top = module.split(".")[0]
                        self.assertIn(top, sys.stdlib_module_names, module)
                        self.assertNotIn(top, {"tomllib", "zoneinfo", "graphlib"}, module)


if __name__ == "__main__":
    unittest.main(verbosity=2)
