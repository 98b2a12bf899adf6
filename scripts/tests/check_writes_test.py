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
            ("folders made and flushed by path", {"backend/d.cpp": "tsy::durable::make_folders(p);\n"}, True),
            ("a folder made and flushed by path", {"cli/d.cpp": "durable::make_folder(p);\n"}, True),
            ("a folder made in a held folder", {"backend/d.cpp": "durable::make_folder_at(fd, name, p);\n"}, False),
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


class HelperOutputs(unittest.TestCase):
    def test_cases(self):
        # (what, the source, whether the check fails, the line it names first)
        cases = [
            ("FFmpeg's output by path, last of its command line",
             'std::vector<std::string> argv = {"ffmpeg", "-y", "-i", in.string(), out.string()};\n', True, 1),
            ("the output after its container, by path",
             'args.insert(args.end(), {"-r", fps, "-f", "mp4",\n    (folder / "plate.mp4").string()});\n', True, 2),
            ("a staging folder's child path",
             'args.insert(args.end(), {"-f", "mp4", movie.child_path().string()});\n', False, 0),
            ("a descriptor path",
             'run({"-y", "-f", "mp4", (held_folder::descriptor_path(fd) / name).string()});\n', False, 0),
            ("the path replace_with hands its writer",
             'atomic_io::replace_with(target, [&](const fs::path& tmp) {\n'
             '    run_ffmpeg({"-y", "-f", "mp4", tmp.string()});\n});\n', False, 0),
            ("an input", 'run({"ffmpeg", "-y", "-i", source.string()});\n', False, 0),
            ("a pipe", 'args.insert(args.end(), {"-f", "rawvideo", "-pix_fmt", "gray", "-"});\n', False, 0),
            ("options only, the output added later by a held path",
             'std::vector<std::string> argv = {program, "-v", "error", "-y"};\n'
             'argv.push_back("-i");\nargv.push_back(input.string());\n'
             'argv.push_back(staging_->child_path().string());\n', False, 0),
            ("options only, the output pushed by path",
             'std::vector<std::string> argv = {program, "-v", "error", "-y"};\nargv.push_back(out.string());\n',
             True, 2),
            ("a placeholder output set to the writer's path where it runs",
             'std::vector<std::string> args_for(const fs::path& out) {\n'
             '    return {ffmpeg, "-y", "-f", "mov", out.string()};\n}\n'
             'void encode(const fs::path& out) {\n    const std::vector<std::string> args = args_for(out);\n'
             '    atomic_io::replace_with(out, [&](const fs::path& tmp) {\n'
             '        std::vector<std::string> argv = args;\n        argv.back() = tmp.string();\n'
             '        run(argv);\n    });\n}\n', False, 0),
            ("a placeholder output set to a path",
             'std::vector<std::string> args_for(const fs::path& out) {\n'
             '    return {ffmpeg, "-y", "-f", "mov", out.string()};\n}\n'
             'void encode(const fs::path& out) {\n    std::vector<std::string> argv = args_for(out);\n'
             '    argv.back() = (out.parent_path() / ".tmp.mov").string();\n    run(argv);\n}\n', True, 6),
            ("a list that is no command line", 'const std::vector<std::string> names = {a.string(), b.string()};\n',
             False, 0),
            ("a comment", '// run({"ffmpeg", "-y", out.string()});\n', False, 0),
        ]
        for what, text, fails, line in cases:
            with self.subTest(what):
                rc, lines = run_check({"backend/m.cpp": text})
                self.assertEqual(rc, 1 if fails else 0, lines)
                if fails:
                    self.assertTrue(lines and lines[0].startswith(f"backend/m.cpp:{line}: writes by path (a helper's output"),
                                    lines)
        # Counted with the other writes of its file against the table.
        listed = {"backend/m.cpp": 'run({"ffmpeg", "-y", out.string()});\n', "cmake/path_writes.txt": "backend/m.cpp 1 why\n"}
        self.assertEqual(run_check(listed)[0], 0)


class RemovalsAndReads(unittest.TestCase):
    def test_cases(self):
        removals, reads = "cmake/path_removals.txt", "cmake/path_reads.txt"
        # (what, the tree, the fault's words first named; None: no fault)
        cases = [
            ("a file removed by path", {"backend/a.cpp": "fs::remove(p, ec);\n"}, "removes by path (fs::remove)"),
            ("a tree removed by path", {"cli/b.cpp": "std::filesystem::remove_all(p);\n"},
             "removes by path (std::filesystem::remove_all)"),
            ("the system's unlink", {"backend/c.cpp": "if (::unlink(p.c_str()) != 0) {}\n"}, "removes by path (::unlink)"),
            ("the system's rmdir", {"app/d.cpp": "::rmdir(p.c_str());\n"}, "removes by path (::rmdir)"),
            ("a removal in a held folder", {"backend/e.cpp": "::unlinkat(fd, name, 0);\n"}, None),
            ("a removal through the resolver", {"backend/f.cpp": "held_folder::remove_file_at(p);\n"}, None),
            ("the trash itself", {"backend/base/clip/deletion.cpp": "fs::remove_all(p, ec);\n"}, None),
            ("a picture decoded by path", {"backend/g.cpp": "cv::Mat m = cv::imread(p);\n"}, "reads by path (cv::imread)"),
            ("a picture read on a joined path",
             {"backend/h.cpp": "auto m = frame_io::read_cv_image((dir / name).string(), 0);\n"},
             "reads by path (read_cv_image)"),
            ("a picture read by a path it was handed", {"backend/i.cpp": "auto m = frame_io::read_cv_image(file, 0);\n"},
             None),
            ("the still reader itself", {"backend/base/clip/still_reader.cpp": "cv::imread(p);\n"}, None),
            ("a removal in a comment", {"backend/j.cpp": "// never fs::remove(p) here\n"}, None),
            ("a test", {"backend/tests/t.cpp": "fs::remove_all(p);\n"}, None),
            ("a listed file within its count",
             {"backend/k.cpp": "fs::remove(a);\nfs::remove(b);\n", removals: "backend/k.cpp 2 why\n"}, None),
            ("a listed file past its count",
             {"backend/k.cpp": "fs::remove(a);\nfs::remove(b);\n", removals: "backend/k.cpp 1 why\n"},
             "removes by path (fs::remove)"),
            ("a removal counted against the writes' table",
             {"backend/k.cpp": "fs::remove(a);\n", "cmake/path_writes.txt": "backend/k.cpp 1 why\n"},
             "removes by path (fs::remove)"),
            ("a read listed", {"backend/g.cpp": "cv::imread(p);\n", reads: "backend/g.cpp 1 why\n"}, None),
        ]
        for what, files, words in cases:
            with self.subTest(what):
                rc, lines = run_check(files)
                self.assertEqual(rc, 1 if words else 0, lines)
                if words:
                    rel = next(r for r in files if not r.startswith("cmake/"))
                    self.assertTrue(lines and lines[0].startswith(rel + ":"), lines)
                    self.assertIn(words, lines[0])


if __name__ == "__main__":
    unittest.main()
