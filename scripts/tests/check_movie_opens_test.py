#!/usr/bin/env python3
"""The movie-opener check, on small trees of its own."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_support  # noqa: E402

check_movie_opens = check_support.load("check-movie-opens")


class MovieOpens(unittest.TestCase):
    def test_cases(self):
        # (what, file, its text, whether the check fails on it)
        cases = [
            ("OpenCV capture of a path", "backend/shotmemo/a.cpp", "cv::VideoCapture capture(path);\n", True),
            ("capture without its namespace", "app/b.cpp", "VideoCapture cap;\n", True),
            ("FFmpeg input of a path", "engines/e/c.cpp", "std::vector<std::string> a = {\"-i\", movie.string()};\n",
             True),
            ("input pushed on its own", "cli/x/d.cpp", "argv.push_back(\"-i\");\n", True),
            ("ffprobe on a path", "backend/y/e.cpp", "argv = {\"ffprobe\", \"-v\", \"error\", path};\n", True),
            ("FFmpeg's own library", "backend/z/f.cpp", "avformat_open_input(&ctx, name, nullptr, nullptr);\n", True),
            ("a listed input elsewhere", "app/g.cpp", "run({\"-i\", pattern});\n", True),
            ("the opener", "backend/base/clip/ffmpeg_tools.cpp", "return {\"-i\", \"file:\" + p};\n", False),
            ("the opener's arguments", "backend/h.cpp", "for (auto& a : ffmpeg_tools::movie_input_args(m)) v.push_back(a);\n",
             False),
            ("standard input", "backend/base/clip/i.cpp", "argv.insert(argv.end(), {\"-i\", \"-\"});\n", False),
            ("a pipe", "backend/base/clip/j.cpp", "{\"-f\", \"dpx_pipe\", \"-i\", \"pipe:0\", \"-frames:v\"}\n", False),
            ("stills the server wrote", "cli/erasehost/prores_stitch.cpp", "\"-i\", pattern,\n", False),
            ("a test making a movie", "app/tests/k.cpp", "{\"ffmpeg\", \"-i\", src.string()};\n", False),
            ("a benchmark's own movie", "bench/l.cpp", "{\"ffmpeg\", \"-i\", src.string()};\n", False),
            ("a comment", "app/m.cpp", "// cv::VideoCapture(path) would follow a playlist\n", False),
        ]
        check_support.expect_findings(self, check_movie_opens, "check-movie-opens", cases)


if __name__ == "__main__":
    unittest.main()
