#!/usr/bin/env python3
"""The check of writes by path, on small trees of its own."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_support  # noqa: E402

check_writes = check_support.load("check-writes")


def run_check(files):
    return check_support.run_on_tree(check_writes, "check-writes", files)


class Writes(unittest.TestCase):
    def test_cases(self):
        table = "cmake/path_writes.txt"
        # (what, the tree, whether the check fails, the file named first)
        cases = [
            ("an image written by path", {"backend/a.cpp": "cv::imwrite(p, m);\n"}, True),
            ("a stream", {"cli/x/b.cpp": "std::ofstream out(p);\n"}, True),
            ("a rename", {"backend/c.cpp": "fs::rename(a, b);\n"}, True),
            ("the system's rename", {"backend/c.cpp": "if (::rename(a, b) != 0) {}\n"}, True),
            ("folders made", {"app/d.cpp": "std::filesystem::create_directories(p);\n"}, True),
            ("a hard link", {"engines/e.cpp": "fs::create_hard_link(a, b);\n"}, True),
            ("a link", {"backend/f.cpp": "fs::create_directory_symlink(a, b);\n"}, True),
            ("a copy", {"backend/g.cpp": "fs::copy_file(a, b);\n"}, True),
            ("through the held folder", {"backend/h.cpp": "held_folder::HeldFolder::make(p);\n"}, False),
            ("the atomic write", {"backend/i.cpp": "atomic_io::write_image(p, m);\n"}, False),
            ("renameat on a held folder", {"backend/j.cpp": "::renameat(a, x, b, y);\n"}, False),
            ("the resolver itself", {"backend/base/core/held_folder.cpp": "::mkdir(p, 0700);\n"}, False),
            ("a test", {"backend/tests/t.cpp": "cv::imwrite(p, m);\n"}, False),
            ("a comment", {"backend/k.cpp": "// never fs::rename(a, b) here\n"}, False),
            ("a listed file within its count",
             {"backend/l.cpp": "fs::rename(a, b);\nfs::rename(c, d);\n", table: "backend/l.cpp 2 why\n"}, False),
            ("a listed file past its count",
             {"backend/l.cpp": "fs::rename(a, b);\nfs::rename(c, d);\n", table: "backend/l.cpp 1 why\n"}, True),
        ]
        for what, files, fails in cases:
            with self.subTest(what):
                rc, lines = run_check(files)
                self.assertEqual(rc, 1 if fails else 0, lines)
                if fails:
                    rel = next(r for r in files if r != table)
                    self.assertTrue(lines and lines[0].startswith(rel + ":1:"), lines)


if __name__ == "__main__":
    unittest.main()
