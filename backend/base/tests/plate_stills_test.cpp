#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <zlib.h>

#include "backend/base/clip/import_recipe.h"
#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/clip/plate_stills.h"
#include "backend/base/clip/still_header.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/tests/crafted_stills.h"
#include "backend/base/tests/exr_write.h"
#include "backend/base/tests/plate_write.h"
#include "backend/base/tests/support.h"

namespace tsy::plate_stills {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

TEST(PlateStills, FrameNamesAreReadAroundTheLastNumber) {
    struct Case {
        const char* name;
        std::optional<FrameName> want;
    };
    const std::vector<Case> cases = {
        {"shot.1001.png", FrameName{"shot.", "", 1001}},
        {"shot_v2_0001.exr", FrameName{"shot_v2_", "", 1}},
        {"shot.0101.denoise.png", FrameName{"shot.", ".denoise", 101}},
        {"shot.-002.png", FrameName{"shot.", "", -2}},
        {"shot-0003.PNG", FrameName{"shot-", "", 3}},
        {"-0003.png", FrameName{"", "", -3}},
        {"0000.dpx", FrameName{"", "", 0}},
        {"reference.png", std::nullopt},
        {"shot.1234567890123456789.png", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = parse_frame_name(c.name);
        ASSERT_EQ(got.has_value(), c.want.has_value());
        if (!got) continue;
        EXPECT_EQ(got->prefix, c.want->prefix);
        EXPECT_EQ(got->suffix, c.want->suffix);
        EXPECT_EQ(got->number, c.want->number);
    }
}

TEST(PlateStills, ASequenceIsOnePatternInNumberOrder) {
    struct Case {
        const char* what;
        Names names;
        Names files;
        Names left_out;
        std::size_t patterns;
        bool same_number = false;
    };
    const std::vector<Case> cases = {
        {"a stray unnumbered still",
         {"shot.1002.png", "reference.png", "shot.1001.png"},
         {"shot.1001.png", "shot.1002.png"},
         {"reference.png"},
         1},
        {"negative numbers",
         {"shot.-001.png", "shot.-002.png", "shot.0000.png", "shot.0001.png"},
         {"shot.-002.png", "shot.-001.png", "shot.0000.png", "shot.0001.png"},
         {},
         1},
        {"previews beside the plates give each number twice",
         {"shot.1001.png", "shot.1001.jpg", "shot.1002.png", "shot.1002.jpg"},
         {},
         {},
         1,
         true},
        {"two names", {"shotA.1001.png", "shotB.1001.png"}, {}, {}, 2},
        {"a plate that changed kind", {"a_1.png", "a_2.tif", "a_10.jpg"}, {"a_1.png", "a_2.tif", "a_10.jpg"}, {}, 1},
        {"a number inside the name",
         {"shot.0102.denoise.png", "shot.0101.denoise.png", "notes.png"},
         {"shot.0101.denoise.png", "shot.0102.denoise.png"},
         {"notes.png"},
         1},
        {"one number twice", {"shot.1.png", "shot.0001.png", "shot.2.png"}, {}, {}, 1, true},
        {"padding past the width", {"f_9.png", "f_10.png", "f_100.png"}, {"f_9.png", "f_10.png", "f_100.png"}, {}, 1},
        {"no numbers at all: name order", {"beta.png", "alpha.png"}, {"alpha.png", "beta.png"}, {}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const SequenceChoice got = choose_sequence(c.names);
        if (!c.same_number) {
            EXPECT_EQ(got.files, c.files);
        }
        EXPECT_EQ(got.left_out, c.left_out);
        EXPECT_EQ(got.patterns.size(), c.patterns);
        EXPECT_EQ(got.same_number.has_value(), c.same_number);
    }
    EXPECT_EQ(choose_sequence({"shot.-001.png", "shot.-002.png"}).numbers, (std::vector<std::int64_t>{-2, -1}));
}

// An EXR comes in its display window, as a compositing application shows it: a data
// window inside it is placed (empty around it), overscan beyond it is cut.
TEST(PlateStills, AnExrComesInItsDisplayWindow) {
    testing::TempDir tmp;
    struct Case {
        const char* what;
        testing::ExrBox data;
        testing::ExrBox display;
    };
    const std::vector<Case> cases = {
        {"a region inside the format", {10, 5, 40, 27}, {0, 0, 63, 47}},
        {"8 pixels of overscan", {-8, -8, 71, 55}, {0, 0, 63, 47}},
        {"a display window away from the origin", {110, 205, 130, 230}, {100, 200, 163, 247}},
        {"one window", {0, 0, 63, 47}, {0, 0, 63, 47}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const int w = c.data.x_max - c.data.x_min + 1, h = c.data.y_max - c.data.y_min + 1;
        cv::Mat data(h, w, CV_32FC3);
        // Each pixel says where it is in the file's own coordinates.
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x)
                data.at<cv::Vec3f>(y, x) = cv::Vec3f(0.5f, float(c.data.x_min + x), float(c.data.y_min + y));
        const fs::path file = tmp / "plate.exr";
        testing::write_windowed_exr(file, data, c.data, c.display);

        const auto windows = exr_windows(file);
        ASSERT_TRUE(windows);
        EXPECT_EQ(windows->data.width(), w);
        EXPECT_EQ(windows->display.width(), 64);

        const cv::Mat got = read_plate_still(file);
        ASSERT_EQ(got.size(), cv::Size(64, 48));
        for (int y = 0; y < 48; ++y)
            for (int x = 0; x < 64; ++x) {
                const int fx = c.display.x_min + x, fy = c.display.y_min + y;
                const bool inside = fx >= c.data.x_min && fx <= c.data.x_max && fy >= c.data.y_min && fy <= c.data.y_max;
                const cv::Vec3f want = inside ? cv::Vec3f(0.5f, float(fx), float(fy)) : cv::Vec3f(0, 0, 0);
                ASSERT_EQ(got.at<cv::Vec3f>(y, x), want) << x << "," << y;
            }
    }
    // What is no EXR has no windows.
    testing::write_file(tmp / "not.exr", "plain text");
    EXPECT_FALSE(exr_windows(tmp / "not.exr"));
    EXPECT_THROW(read_plate_still(tmp / "not.exr"), jpeg_proxy::FrameReadError);
}

// A DPX plate comes in upright whatever its orientation field says, and keeps the pixel
// aspect its orientation header declares; an orientation that stores lines as columns is
// refused naming the field.
TEST(PlateStills, ADpxIsReadAsItsHeaderPlacesItsPixels) {
    testing::TempDir tmp;
    cv::Mat picture(8, 16, CV_8UC3);
    for (int y = 0; y < picture.rows; ++y)
        for (int x = 0; x < picture.cols; ++x) picture.at<cv::Vec3b>(y, x) = cv::Vec3b(40, y * 30, x * 15);
    struct Case {
        std::uint64_t orientation;
        int flip;  // cv::flip's code, 2 for none
        std::uint64_t across, down;
        float aspect;
        const char* refused;
    };
    const std::vector<Case> cases = {
        {0, 2, 0, 0, 1.0f, nullptr},
        {0xffff, 2, 0xffffffff, 0xffffffff, 1.0f, nullptr},
        {1, 1, 1, 1, 1.0f, nullptr},
        {2, 0, 2, 1, 2.0f, nullptr},
        {3, -1, 4, 3, 4.0f / 3.0f, nullptr},
        {5, 2, 0, 0, 1.0f, "its DPX orientation field says 5"},
        // Undefined: the lines lie as stored, as when the field is not given.
        {8, 2, 0, 0, 1.0f, nullptr},
    };
    for (const std::string pix_fmt : {"rgb48be", "rgb48le", "gbrp10le", "rgb24"}) {
        const std::optional<std::string> made = testing::dpx_of(tmp.path(), picture, pix_fmt);
        if (!made) GTEST_SKIP() << "ffmpeg cannot write " << pix_fmt << " DPX here";
        for (const Case& c : cases) {
            SCOPED_TRACE(pix_fmt + " orientation " + std::to_string(c.orientation));
            std::string dpx = *made;
            testing::put_field(dpx, 768, c.orientation, 2);
            testing::put_field(dpx, 1628, c.across, 4);
            testing::put_field(dpx, 1632, c.down, 4);
            const fs::path file = tmp / ("plate." + pix_fmt + "." + std::to_string(c.orientation) + ".dpx");
            testing::write_file(file, dpx);
            if (c.refused) {
                try {
                    read_plate_still(file);
                    ADD_FAILURE() << "read";
                } catch (const jpeg_proxy::FrameReadError& e) {
                    EXPECT_NE(std::string(e.what()).find(c.refused), std::string::npos) << e.what();
                    EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
                }
                continue;
            }
            const cv::Mat read = read_plate_still(file);
            ASSERT_EQ(read.size(), picture.size());
            cv::Mat eight;
            read.convertTo(eight, CV_8U, read.depth() == CV_16U ? 1.0 / 257.0 : 1.0);
            cv::Mat upright = picture.clone();
            if (c.flip != 2) cv::flip(picture, upright, c.flip);
            cv::Mat diff;
            cv::absdiff(eight, upright, diff);
            double worst = 0;
            cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
            EXPECT_LE(worst, 1.0);
            EXPECT_FLOAT_EQ(pixel_aspect(file), c.aspect);
            // Read for a master made as its lines are stored, it is the picture as stored.
            read_plate_still(file, import_recipe::ORIENTATION_AS_STORED).convertTo(
                eight, CV_8U, read.depth() == CV_16U ? 1.0 / 257.0 : 1.0);
            cv::absdiff(eight, picture, diff);
            cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
            EXPECT_LE(worst, 1.0);
            EXPECT_EQ(cv::norm(read_plate_still(file, import_recipe::ORIENTATION_APPLIED), read, cv::NORM_INF), 0);
        }
    }
}

// What the reader cannot take it refuses in its own words, naming the file.
TEST(PlateStills, APlateThatCannotBeReadIsRefusedSayingWhy) {
    testing::TempDir tmp;
    std::string packed = testing::crafted::dpx(64, 48);
    packed[804] = 0;
    packed[805] = 0;  // 10-bit samples end to end, not filled to words
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"empty.1001.png", ""},
        {"empty.1001.dpx", ""},
        {"packed.1001.dpx", packed},
    };
    const std::vector<std::string> said = {"it is empty (0 bytes)", "it is empty (0 bytes)",
                                           "packs its 10-bit samples end to end (packing 0)"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        const fs::path file = tmp / cases[i].first;
        testing::write_file(file, cases[i].second);
        try {
            read_plate_still(file);
            ADD_FAILURE() << "read";
        } catch (const jpeg_proxy::FrameReadError& e) {
            EXPECT_NE(std::string(e.what()).find(said[i]), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
        }
    }
}

// Only DPX stills whose first image element says printing density or logarithmic are log.
TEST(PlateStills, ADpxSaysLogByTheTransferByteOfItsFirstElement) {
    tsy::testing::TempDir tmp{"plate-log"};
    struct Case {
        const char* name;
        std::string magic;
        int transfer;  // the byte at 801; -1: the file ends before it
    };
    const Case cases[] = {
        {"log.dpx", "SDPX", 3},          {"density.dpx", "SDPX", 1},     {"little_endian.dpx", "XPDS", 3},
        {"linear.dpx", "SDPX", 2},       {"video.dpx", "SDPX", 6},       {"short.dpx", "SDPX", -1},
        {"not_a.dpx", std::string("\x89PNG", 4), 3},
    };
    for (const Case& c : cases) {
        std::string bytes = c.magic + std::string(c.transfer < 0 ? 700 : 1000, '\0');
        if (c.transfer >= 0) bytes[801] = static_cast<char>(c.transfer);
        const fs::path file = tmp.path() / c.name;
        tsy::testing::write_file(file, bytes);
        EXPECT_EQ(log_encoded(file), c.transfer == 1 || (c.transfer == 3 && c.magic != std::string("\x89PNG", 4)))
            << c.name;
    }
    EXPECT_FALSE(log_encoded(tmp.path() / "missing.dpx"));
    EXPECT_FALSE(log_encoded(tmp.path()));
}


// A chunk of a PNG: its length, kind, data and CRC.
std::string png_chunk(const std::string& kind, const std::string& data) {
    std::string out;
    const auto n = static_cast<std::uint32_t>(data.size());
    for (int k = 3; k >= 0; --k) out += static_cast<char>((n >> (8 * k)) & 0xff);
    out += kind + data;
    const std::string both = kind + data;
    const auto crc = static_cast<std::uint32_t>(
        ::crc32(0, reinterpret_cast<const Bytef*>(both.data()), static_cast<uInt>(both.size())));
    for (int k = 3; k >= 0; --k) out += static_cast<char>((crc >> (8 * k)) & 0xff);
    return out;
}

// What a still's header says that the master does not take is said, naming the file: an
// ICC profile in a JPEG, PNG or TIFF; a DPX's image elements beyond the first. A still that
// says none of it says nothing.
TEST(PlateStills, WhatAStillsHeaderSaysThatTheMasterDoesNotTakeIsSaid) {
    testing::TempDir tmp;
    cv::Mat picture(8, 16, CV_8UC3, cv::Scalar(60, 120, 180));
    // A display profile's header and an empty tag table: only found, never applied.
    std::string profile(200, '\0');
    profile[2] = 0;
    profile[3] = static_cast<char>(200);
    profile.replace(8, 4, std::string("\x04\x30\0\0", 4));
    profile.replace(12, 4, "mntr");
    profile.replace(16, 4, "RGB ");
    profile.replace(20, 4, "XYZ ");
    profile.replace(36, 4, "acsp");
    std::vector<unsigned char> bytes;
    cv::imencode(".png", picture, bytes);
    const std::string png(bytes.begin(), bytes.end());
    uLongf packed_size = compressBound(profile.size());
    std::string packed(packed_size, '\0');
    ASSERT_EQ(::compress(reinterpret_cast<Bytef*>(packed.data()), &packed_size,
                         reinterpret_cast<const Bytef*>(profile.data()), profile.size()),
              Z_OK);
    packed.resize(packed_size);
    // After the signature and the header chunk (8 + 25 bytes).
    const std::string png_icc = png.substr(0, 33) + png_chunk("iCCP", std::string("P3\0\0", 4) + packed) + png.substr(33);
    cv::imencode(".jpg", picture, bytes);
    const std::string jpeg(bytes.begin(), bytes.end());
    const std::string app2 = std::string("ICC_PROFILE\0\1\1", 14) + profile;
    const auto length = static_cast<std::uint16_t>(app2.size() + 2);
    const std::string jpeg_icc = jpeg.substr(0, 2) + "\xff\xe2" + static_cast<char>(length >> 8) +
                                 static_cast<char>(length & 0xff) + app2 + jpeg.substr(2);
    testing::write_file(tmp / "plain.png", png);
    testing::write_file(tmp / "icc.png", png_icc);
    testing::write_file(tmp / "plain.jpg", jpeg);
    testing::write_file(tmp / "icc.jpg", jpeg_icc);
    testing::write_tiff(tmp / "plain.tif", picture, {});
    testing::write_tiff(tmp / "icc.tif", picture, {.icc_profile = profile});
    struct Case {
        std::string file;
        const char* said;  // nullptr: nothing
    };
    std::vector<Case> cases = {
        {"plain.png", nullptr},
        {"icc.png", "carries an ICC profile, which is not applied"},
        {"plain.jpg", nullptr},
        {"icc.jpg", "carries an ICC profile, which is not applied"},
        {"plain.tif", nullptr},
        {"icc.tif", "carries an ICC profile, which is not applied"},
    };
    if (const std::optional<std::string> dpx = testing::dpx_of(tmp.path(), picture, "rgb48be")) {
        const auto with_elements = [&](const std::string& name, int count, int second) {
            std::string d = *dpx;
            testing::put_field(d, 770, static_cast<std::uint64_t>(count), 2);
            if (second >= 0) testing::put_field(d, 800 + 72, static_cast<std::uint64_t>(second), 1);
            testing::write_file(tmp / name, d);
        };
        with_elements("one.dpx", 1, -1);
        with_elements("alpha.dpx", 2, 4);
        with_elements("eyes.dpx", 2, 50);
        cases.push_back({"one.dpx", nullptr});
        cases.push_back({"alpha.dpx", "holds 2 image elements; only the first (RGB) is imported, the other (alpha) left out"});
        cases.push_back({"eyes.dpx", "holds 2 image elements; only the first (RGB) is imported, the other (RGB) left out"});
    }
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        // Each still still reads as its picture.
        EXPECT_EQ(read_plate_still(tmp / c.file).size(), picture.size());
        const std::vector<std::string> said = fields_not_taken(tmp / c.file);
        if (!c.said) {
            EXPECT_TRUE(said.empty()) << said.front();
            continue;
        }
        ASSERT_EQ(said.size(), 1u);
        EXPECT_EQ(said.front().rfind((tmp / c.file).string() + " ", 0), 0u) << said.front();
        EXPECT_NE(said.front().find(c.said), std::string::npos) << said.front();
    }
}

}  // namespace
}  // namespace tsy::plate_stills
