#!/usr/bin/env python3
"""scripts/check-layers over a small tree of four libraries (fixture/): low;
mid, which links low; top, which links mid; side, which links low. The tree as
it stands is clean; each case adds one fault to a copy and expects the check
to name it, and to fail."""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
CHECK = os.path.join(HERE, "..", "..", "scripts", "check-layers")
FIXTURE = os.path.join(HERE, "fixture")


class CheckLayers(unittest.TestCase):
    def setUp(self):
        self.folder = tempfile.TemporaryDirectory()
        self.root = os.path.join(self.folder.name, "tree")
        shutil.copytree(FIXTURE, self.root)

    def tearDown(self):
        self.folder.cleanup()

    def run_check(self, layers="layers.txt"):
        result = subprocess.run([sys.executable, CHECK, os.path.join(self.root, layers), self.root],
                                capture_output=True, text=True, timeout=300)
        return result.returncode, result.stdout.splitlines()

    def write(self, path, text):
        path = os.path.join(self.root, path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "a", encoding="utf-8") as f:
            f.write(text)

    def test_the_clean_tree_passes(self):
        # Includes through a linked library's links, between detail/ headers,
        # of files outside the tree, and anything from tests.
        self.assertEqual(self.run_check(), (0, []))

    def test_each_fault_is_named(self):
        cases = [
            # An include of a library the folder does not link, above or beside it.
            ("side/Side.cpp", '#include "mid/Mid.h"\n',
             "side/Side.cpp:2: includes mid/Mid.h, but side does not link mid"),
            ("low/Low.cpp", '#include "mid/Mid.h"\n',
             "low/Low.cpp:3: includes mid/Mid.h, but low does not link mid"),
            # Another library's internals, even one it links.
            ("mid/Mid.cpp", '  #  include "low/detail/Hidden.h"\n',
             "mid/Mid.cpp:4: includes low/detail/Hidden.h, internal to low"),
            ("top/Top.cpp", '#include <low/detail/Helper.h>\n',
             "top/Top.cpp:4: includes low/detail/Helper.h, internal to low"),
            # A public header that would pass its library's internals on.
            ("low/Leaky.h", '#pragma once\n#include "low/detail/Hidden.h"\n',
             "low/Leaky.h:2: a public header includes low/detail/Hidden.h"),
            # Sources in a folder the build does not know.
            ("stray/Stray.cpp", '#include "low/Low.h"\n',
             "stray/: holds sources but is no folder CMake builds"),
            # Production code reaching into the tests.
            ("low/Low.cpp", '#include "tests/low/low_test.cpp"\n',
             "low/Low.cpp:3: includes tests/low/low_test.cpp of the tests"),
        ]
        for path, text, fault in cases:
            with self.subTest(fault=fault):
                self.tearDown()
                self.setUp()
                self.write(path, text)
                self.assertEqual(self.run_check(), (1, [fault]))

    def test_a_link_to_a_later_layer_is_named(self):
        with open(os.path.join(self.root, "layers.txt"), encoding="utf-8") as f:
            lines = f.read().replace("low\tlow\t\n", "low\tlow\ttop\n")
        with open(os.path.join(self.root, "layers.txt"), "w", encoding="utf-8") as f:
            f.write(lines)
        code, faults = self.run_check()
        self.assertEqual(code, 1)
        self.assertIn("low: links top, which the top CMakeLists adds after it", faults)

    def test_a_missing_or_empty_layers_file_fails(self):
        self.assertEqual(self.run_check("absent.txt")[0], 2)
        self.write("empty.txt", "\n")
        self.assertEqual(self.run_check("empty.txt")[0], 2)
        self.write("bad.txt", "low low\n")
        self.assertEqual(self.run_check("bad.txt")[0], 2)


if __name__ == "__main__":
    unittest.main()
