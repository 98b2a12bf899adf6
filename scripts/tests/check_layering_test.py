#!/usr/bin/env python3
"""The layering check's rules, each on a small tree of its own."""
import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_support  # noqa: E402

check_layering = check_support.load("check-layering")

# Three units in a line: top links mid, mid links low; low's tests may use extra.
TABLE = """\
low: lib/low
mid: lib/mid
    may include low
top: app
    may include mid -- the application drives the middle layer
extra: lib/extra
side: lib/side
    may include low.tests -- borrows the low tests' scratch folders
    tests may include extra -- a fixture
"""


def run_check(files, table=TABLE):
    """(exit code, output lines) of the check over a tree holding `files`."""
    with tempfile.TemporaryDirectory() as root:
        check_support.make_tree(root, files)
        for folder in ("lib/low", "lib/mid", "app", "lib/extra", "lib/side"):
            os.makedirs(os.path.join(root, folder), exist_ok=True)
        table_path = os.path.join(root, "layering.txt")
        with open(table_path, "w", encoding="utf-8") as f:
            f.write(table)
        out = io.StringIO()
        with contextlib.redirect_stdout(out):
            rc = check_layering.main(["check-layering", root, table_path])
        return rc, out.getvalue().replace(root + os.sep, "").splitlines()


class Includes(unittest.TestCase):
    def test_cases(self):
        header = {"lib/low/low.h": "", "lib/mid/mid.h": "", "lib/extra/extra.h": "",
                  "lib/low/tests/support.h": "", "lib/mid/tests/support.h": ""}
        # (what, the including file, its include, expected fault or None)
        cases = [
            ("own unit", "lib/mid/a.cpp", "lib/mid/mid.h", None),
            ("a listed unit", "lib/mid/a.cpp", "lib/low/low.h", None),
            ("what a listed unit may include", "app/main.cpp", "lib/low/low.h", None),
            ("a header beside the file", "lib/mid/b.cpp", "mid.h", None),
            ("a header outside the tree", "lib/low/a.cpp", "third_party.h", None),
            ("upwards", "lib/low/a.cpp", "lib/mid/mid.h",
             'lib/low/a.cpp:1: includes "lib/mid/mid.h" of mid; low may include no other unit (layering.txt:1)'),
            ("a unit not listed", "lib/mid/a.cpp", "lib/extra/extra.h",
             'lib/mid/a.cpp:1: includes "lib/extra/extra.h" of extra; mid may include only low (layering.txt:2)'),
            ("tests of a unit, its own", "lib/mid/tests/t.cpp", "lib/mid/mid.h", None),
            ("tests of a unit, their own support", "lib/mid/tests/t.cpp", "lib/mid/tests/support.h", None),
            ("tests, the support of a unit they may include", "lib/mid/tests/t.cpp", "lib/low/tests/support.h", None),
            ("tests, their extra unit", "lib/side/tests/t.cpp", "lib/extra/extra.h", None),
            ("code, the extra unit of its tests", "lib/side/a.cpp", "lib/extra/extra.h",
             'lib/side/a.cpp:1: includes "lib/extra/extra.h" of extra; side may include no other unit (layering.txt:7)'),
            ("code, test support", "lib/mid/a.cpp", "lib/mid/tests/support.h",
             'lib/mid/a.cpp:1: includes "lib/mid/tests/support.h", test support of mid; code outside tests of mid '
             'may not include it (layering.txt:2)'),
            ("code, test support it names", "lib/side/a.cpp", "lib/low/tests/support.h", None),
            ("tests, upwards", "lib/low/tests/t.cpp", "lib/mid/mid.h",
             'lib/low/tests/t.cpp:1: includes "lib/mid/mid.h" of mid; the tests of low may include '
             'no other unit (layering.txt:1)'),
        ]
        for what, rel, include, fault in cases:
            with self.subTest(what):
                files = dict(header)
                files[rel] = f'#include "{include}"\n'
                rc, out = run_check(files)
                if fault is None:
                    self.assertEqual(rc, 0, out)
                else:
                    self.assertEqual(rc, 1, out)
                    self.assertEqual(out[:-1], [fault])

    def test_a_file_in_no_unit_is_named(self):
        rc, out = run_check({"tools/gen.cpp": ""})
        self.assertEqual(rc, 1)
        self.assertIn("tools/gen.cpp: lies in no folder of", out[0])

    def test_build_trees_are_passed_over(self):
        rc, out = run_check({"out/CMakeCache.txt": "", "out/gen/x.cpp": '#include "lib/mid/mid.h"\n',
                             "lib/mid/mid.h": ""})
        self.assertEqual(rc, 0, out)


class BaseHeaders(unittest.TestCase):
    """A header of the base that one other unit alone includes belongs to that unit."""

    TABLE = TABLE.replace("low: lib/low\n", "low: lib/low\n    is the base\n")

    def test_cases(self):
        # (what, the files that include lib/low/one.h, a kept line, expected fault or None)
        fault = ("lib/low/one.h: a header of the base that mid alone includes; move it to mid, or name its second "
                 "user with 'keeps lib/low/one.h -- ...' under low (layering.txt:1)")
        cases = [
            ("one unit alone", ["lib/mid/a.cpp"], "", fault),
            ("one unit, from two files", ["lib/mid/a.cpp", "lib/mid/b.cpp"], "", fault),
            ("two units", ["lib/mid/a.cpp", "app/main.cpp"], "", None),
            ("one unit and the tests of another", ["lib/mid/a.cpp", "app/tests/t.cpp"], "", fault),
            ("the base itself and one unit", ["lib/mid/a.cpp", "lib/low/user.cpp"], "", fault),
            ("its second user named", ["lib/mid/a.cpp", "lib/low/user.cpp"],
             "    keeps lib/low/one.h -- the base's user.cpp reads it too\n", None),
            ("the tests of one unit alone", ["lib/mid/tests/t.cpp"], "", None),
            ("nobody outside the base", ["lib/low/user.cpp"], "", None),
        ]
        for what, users, kept, expected in cases:
            with self.subTest(what):
                files = {"lib/low/one.h": "", "lib/mid/mid.h": ""}
                for rel in users:
                    files[rel] = '#include "lib/low/one.h"\n'
                table = self.TABLE.replace("    is the base\n", "    is the base\n" + kept)
                rc, out = run_check(files, table)
                if expected is None:
                    self.assertEqual(rc, 0, out)
                else:
                    self.assertEqual(rc, 1, out)
                    self.assertEqual(out[:-1], [expected])


class Table(unittest.TestCase):
    def test_refusals(self):
        cases = [
            ("a circle", TABLE + "low2: lib/extra/deep\n    may include low3\nlow3: lib/side/deep\n    may include low2\n",
             "the links go round in a circle: low2 -> low3 -> low2"),
            ("an unknown unit", TABLE + "odd: lib/odd\n    may include nowhere\n", "'odd' names unknown unit 'nowhere'"),
            ("a missing folder", TABLE + "gone: lib/gone\n", "unit 'gone' names folder 'lib/gone', which does not exist"),
            ("a unit twice", TABLE + "low: lib/extra\n", "unit 'low' is named twice"),
            ("a kept header that is missing", TABLE + "odd: lib/odd\n    keeps lib/odd/gone.h -- nobody\n",
             "'odd' keeps 'lib/odd/gone.h', which does not exist"),
            ("a kept header with no second user", TABLE + "odd: lib/odd\n    keeps lib/odd/a.h\n",
             "expected 'keeps <header> -- <its second user>'"),
        ]
        for what, table, message in cases:
            with self.subTest(what):
                files = {"lib/extra/deep/a.h": "", "lib/side/deep/a.h": "", "lib/odd/a.h": ""}
                rc, out = run_check(files, table)
                self.assertEqual(rc, 2, out)
                self.assertIn(message, out[0])


if __name__ == "__main__":
    unittest.main()
