#!/usr/bin/env python3
"""The direct-decode check, on small trees of its own."""
import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_support  # noqa: E402

check_decodes = check_support.load("check-decodes")


class Decodes(unittest.TestCase):
    def test_cases(self):
        # (what, file, its text, whether the check fails on it)
        cases = [
            ("imread in a program", "app/a.cpp", "cv::Mat m = cv::imread(p, cv::IMREAD_COLOR);\n", True),
            ("imdecode", "cli/x/b.cpp", "auto m = cv::imdecode(buf, 0);\n", True),
            ("the codecs opened late", "backend/z/g.cpp", "auto m = image_codecs::decode(buf, 0);\n", True),
            ("their library", "backend/base/clip/codec_library/codec_library.cpp", "cv::imdecode(buffer, flags);\n",
             False),
            ("libtiff by name", "backend/y/c.cpp", "TIFF* t = TIFFOpen(name, \"r\");\n", True),
            ("OpenEXR input file", "engines/e.h", "Imf::RgbaInputFile in(name);\n", True),
            ("the one reader", "backend/base/clip/still_reader.cpp", "cv::imdecode(bytes, f);\n", False),
            ("a test reading back", "app/tests/t.cpp", "cv::imread(p);\n", False),
            ("a comment", "app/d.cpp", "// cv::imread(p) would block on a FIFO\n", False),
            ("the reader's call", "app/e.cpp", "auto m = frame_io::read_cv_image(p, 0);\n", False),
            ("a write", "app/f.cpp", "cv::imwrite(p, m);\n", False),
        ]
        check_support.expect_findings(self, check_decodes, "check-decodes", cases)


if __name__ == "__main__":
    unittest.main()
