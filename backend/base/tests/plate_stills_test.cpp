/*
 * Checks how numbered stills become a sequence and how a single still is turned into pixels. The
 * name tests work on strings alone; the others write small stills into a temporary folder, read
 * them back through read_plate_still and compare the result with values known beforehand. The same
 * files are also put to exr_windows, pixel_aspect, log_encoded and fields_not_taken, so what is
 * said of a still is checked beside what is read from it. A refusal has to arrive as
 * jpeg_proxy::FrameReadError, and its text is searched for the reason and the path. Passing an
 * ImportRecipe selects how an existing master reads the same file.
 */
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/import_recipe.h"
#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/clip/plate_stills.h"
#include "backend/base/clip/still_header.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/tests/crafted_stills.h"
#include "backend/base/tests/exr_write.h"
#include "backend/base/tests/icc_profiles.h"
#include "backend/base/tests/plate_write.h"
#include "backend/base/tests/support.h"

namespace tsy::plate_stills {
namespace {

namespace fs = std::filesystem;
using Names = std::vector<std::string>;

TEST(PlateStills, FrameNamesAreReadAroundTheLastNumber) {
    struct Case {
        const char* name;
        // nullopt means that the name yields no frame number, so the still cannot take a place in
        // a numbered sequence.
        std::optional<FrameName> want;
    };
    // The last run of digits is the number, so "shot_v2_0001.exr" splits into "shot_v2_" and 1,
    // and the extension goes into neither prefix nor suffix. A minus counts as a sign at the start
    // of the name or after a dot: "shot.-002.png" is -2, while "shot-0003.PNG" is 3 with the
    // hyphen kept in the prefix. The nineteen-digit name is refused although its number would
    // still fit a signed 64-bit integer.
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
        // This has to be an ASSERT: the comparisons below dereference both optionals, which is
        // only valid once they are known to agree on holding a value.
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
        // How many different prefix and suffix pairs the numbered names form. It is 0 when no name
        // has a number, and with 2 the choice is left open: files is expected empty.
        std::size_t patterns;
        // Set where two names of one pattern carry the same number, which makes the order
        // ambiguous. The loop then leaves files uncompared, so the empty list in such a case is no
        // expectation.
        bool same_number = false;
    };
    // The extension is not part of a pattern. That lets a_1.png, a_2.tif and a_10.jpg form one
    // sequence, and it is also why a .jpg beside a .png of the same number counts as a duplicate.
    // Padding is ignored too, so shot.1.png and shot.0001.png collide. Order goes by value: f_9,
    // f_10, f_100, where plain text order would put f_9 last.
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
    // numbers runs in the same ascending order as files, so -2 comes before -1 although the names
    // were given the other way round.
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
    // Corners are inclusive, so 0 to 63 is 64 pixels wide. The four display windows all measure 64
    // by 48, also the one from (100, 200) to (163, 247), which is what lets the loop check one
    // fixed output size. The overscan case has a data window of 80 by 64 around that.
    const std::vector<Case> cases = {
        {"a region inside the format", {10, 5, 40, 27}, {0, 0, 63, 47}},
        {"8 pixels of overscan", {-8, -8, 71, 55}, {0, 0, 63, 47}},
        {"a display window away from the origin", {110, 205, 130, 230}, {100, 200, 163, 247}},
        {"one window", {0, 0, 63, 47}, {0, 0, 63, 47}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The + 1 follows from the inclusive corners: 10 to 40 holds 31 columns, and 5 to 27 holds
        // 23 rows.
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
                // Output pixels count from the display window's corner, so they are moved back
                // into file coordinates before the comparison. In the third case output (0, 0) is
                // file (100, 200), outside the data and therefore empty, and output (10, 5) is
                // file (110, 205), the first stored pixel.
                const int fx = c.display.x_min + x, fy = c.display.y_min + y;
                const bool inside = fx >= c.data.x_min && fx <= c.data.x_max && fy >= c.data.y_min && fy <= c.data.y_max;
                const cv::Vec3f want = inside ? cv::Vec3f(0.5f, float(fx), float(fy)) : cv::Vec3f(0, 0, 0);
                // The values are small whole numbers and 0.5, which a float holds exactly, so
                // plain equality works. ASSERT stops at the first wrong pixel, where EXPECT could
                // report up to 3072 of them per case.
                ASSERT_EQ(got.at<cv::Vec3f>(y, x), want) << x << "," << y;
            }
    }
    // What is no EXR has no windows.
    testing::write_file(tmp / "not.exr", "plain text");
    // The two calls fail differently on the same file: exr_windows answers with an empty optional,
    // while read_plate_still throws.
    EXPECT_FALSE(exr_windows(tmp / "not.exr"));
    EXPECT_THROW(read_plate_still(tmp / "not.exr"), jpeg_proxy::FrameReadError);
}

// A DPX plate comes in upright whatever its orientation field says, and keeps the pixel
// aspect its orientation header declares; an orientation that stores lines as columns is
// refused naming the field.
TEST(PlateStills, ADpxIsReadAsItsHeaderPlacesItsPixels) {
    testing::TempDir tmp;
    // Green rises with the row up to 210 and red with the column up to 225, both within 8 bits. A
    // flip on either axis therefore changes the picture, and having twice as many columns as rows
    // makes swapped axes show in the size.
    cv::Mat picture(8, 16, CV_8UC3);
    for (int y = 0; y < picture.rows; ++y)
        for (int x = 0; x < picture.cols; ++x) picture.at<cv::Vec3b>(y, x) = cv::Vec3b(40, y * 30, x * 15);
    struct Case {
        std::uint64_t orientation;
        int flip;  // cv::flip's code, 2 for none
        // The declared pixel aspect is across divided by down, so 4 and 3 give 4/3. Both fields at
        // zero, or both with all bits set, count as not given and yield 1.
        std::uint64_t across, down;
        float aspect;
        const char* refused;
    };
    // cv::flip takes 1 to mirror the columns, 0 to mirror the rows and -1 for both, which is how
    // orientations 1, 2 and 3 have to be undone.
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
        // The skip ends the whole test at the first format that cannot be made, so the formats
        // after it in the list are not tried either.
        if (!made) GTEST_SKIP() << "ffmpeg cannot write " << pix_fmt << " DPX here";
        for (const Case& c : cases) {
            SCOPED_TRACE(pix_fmt + " orientation " + std::to_string(c.orientation));
            std::string dpx = *made;
            // Only header fields are patched. The stored samples are the same in each case of a
            // format, so a difference in the result comes from how the header is interpreted.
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
            // 65535 is 255 times 257, so dividing a 16-bit sample by 257 brings it back to its
            // 8-bit code: 10280 becomes 40.
            read.convertTo(eight, CV_8U, read.depth() == CV_16U ? 1.0 / 257.0 : 1.0);
            // The clone gives cv::flip a buffer of its own. A plain assignment would share the
            // pixels, and the flip would overwrite picture, which the later cases still compare
            // against.
            cv::Mat upright = picture.clone();
            if (c.flip != 2) cv::flip(picture, upright, c.flip);
            cv::Mat diff;
            cv::absdiff(eight, upright, diff);
            double worst = 0;
            // reshape(1) lays the three channels side by side as one, so the maximum covers each
            // sample of the picture. One code of difference is accepted, which leaves room for
            // rounding, as through 10-bit samples.
            cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
            EXPECT_LE(worst, 1.0);
            EXPECT_FLOAT_EQ(pixel_aspect(file), c.aspect);
            // Read for a master made as its lines are stored, it is the picture as stored.
            read_plate_still(file, import_recipe::ImportRecipe{.orientation = "as_stored"}).convertTo(
                eight, CV_8U, read.depth() == CV_16U ? 1.0 / 257.0 : 1.0);
            cv::absdiff(eight, picture, diff);
            cv::minMaxLoc(diff.reshape(1), nullptr, &worst);
            EXPECT_LE(worst, 1.0);
            // A default recipe must act exactly like passing none; an infinity norm of 0 means
            // that no sample differs.
            EXPECT_EQ(cv::norm(read_plate_still(file, import_recipe::ImportRecipe{}), read, cv::NORM_INF), 0);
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
    // Matched to cases by index, so a new case needs its text at the same place in this list.
    const std::vector<std::string> said = {"it is empty (0 bytes)", "it is empty (0 bytes)",
                                           "packs its 10-bit samples end to end (packing 0)"};
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].first);
        const fs::path file = tmp / cases[i].first;
        testing::write_file(file, cases[i].second);
        try {
            read_plate_still(file);
            // Reached only if the read did not throw. It records a failure without leaving the
            // loop, so the remaining files are still tried.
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
    // SDPX and XPDS are the two byte orders of the DPX magic, and both have to be recognised. The
    // PNG entry carries the logarithmic value at the same offset, so the transfer byte alone must
    // not be enough to answer log.
    const Case cases[] = {
        {"log.dpx", "SDPX", 3},          {"density.dpx", "SDPX", 1},     {"little_endian.dpx", "XPDS", 3},
        {"linear.dpx", "SDPX", 2},       {"video.dpx", "SDPX", 6},       {"short.dpx", "SDPX", -1},
        {"not_a.dpx", std::string("\x89PNG", 4), 3},
    };
    for (const Case& c : cases) {
        // With the four magic bytes the file is 1004 bytes long, or 704 for the short case, which
        // ends before offset 801.
        std::string bytes = c.magic + std::string(c.transfer < 0 ? 700 : 1000, '\0');
        if (c.transfer >= 0) bytes[801] = static_cast<char>(c.transfer);
        const fs::path file = tmp.path() / c.name;
        tsy::testing::write_file(file, bytes);
        EXPECT_EQ(log_encoded(file), c.transfer == 1 || (c.transfer == 3 && c.magic != std::string("\x89PNG", 4)))
            << c.name;
    }
    EXPECT_FALSE(log_encoded(tmp.path() / "missing.dpx"));
    // A folder, like the missing file before it, has to answer false and not throw.
    EXPECT_FALSE(log_encoded(tmp.path()));
}


// A still's ICC profile is applied at its read, so the master holds what the profile
// means in sRGB, and the import's warnings name it; one that cannot be read or does not
// describe the picture leaves the values as stored and says so. A master made before
// profiles were applied (its recipe says nothing of them) reads them as stored. A DPX's
// element of alpha beside its picture is said as left out; a second picture (the other
// eye) is refused naming the elements. A still that says none of it says nothing.
TEST(PlateStills, AStillsProfileIsAppliedOrSaidAndItsOtherElementsAreSaid) {
    testing::TempDir tmp;
    // Stored codes in blue-green-red order, at 8 bits.
    const cv::Scalar p3_codes(61, 160, 90), linear_codes(204, 102, 51), plain_codes(180, 120, 60);
    // Multiplying by 257 carries an 8-bit code exactly into 16 bits, 204 becoming 52428, so one
    // set of expected codes serves both depths.
    const auto flat = [](const cv::Scalar& codes, int depth) {
        cv::Mat m(8, 16, CV_8UC3, codes);
        if (depth == CV_16U) m.convertTo(m, CV_16U, 257.0);
        return m;
    };
    const auto png = [&](const std::string& name, const cv::Mat& picture, const std::string& profile) {
        const std::string bytes = testing::icc::encoded(".png", picture);
        testing::write_file(tmp / name, profile.empty() ? bytes : testing::icc::png_with(bytes, profile));
    };
    // A profile can be spread over several APP2 markers, and part sets the size of the pieces. At
    // 100 bytes the reader has to join them again, and p3-parts.jpg must then give the same result
    // as p3.jpg.
    const auto jpeg = [&](const std::string& name, const cv::Mat& picture, const std::string& profile,
                          std::size_t part = 60000) {
        const std::string bytes = testing::icc::encoded(".jpg", picture, {cv::IMWRITE_JPEG_QUALITY, 100});
        testing::write_file(tmp / name, profile.empty() ? bytes : testing::icc::jpeg_with(bytes, profile, part));
    };
    const auto tiff = [&](const std::string& name, const cv::Mat& picture, const std::string& profile) {
        // write_tiff is handed its samples in red-green-blue order, while OpenCV's encoders, used
        // for the PNG and JPEG files, take blue-green-red.
        cv::Mat rgb;
        cv::cvtColor(picture, rgb, cv::COLOR_BGR2RGB);
        testing::write_tiff(tmp / name, rgb, {.icc_profile = profile});
    };
    jpeg("p3.jpg", flat(p3_codes, CV_8U), testing::icc::display_p3());
    jpeg("p3-parts.jpg", flat(p3_codes, CV_8U), testing::icc::display_p3(), 100);
    png("linear.png", flat(linear_codes, CV_16U), testing::icc::linear_srgb());
    tiff("linear.tif", flat(linear_codes, CV_16U), testing::icc::linear_srgb());
    png("srgb.png", flat(plain_codes, CV_8U), testing::icc::srgb());
    tiff("damaged.tif", flat(plain_codes, CV_8U), testing::icc::damaged());
    // An ICC header alone takes 128 bytes, so the first 100 do not even hold that.
    png("cut.png", flat(plain_codes, CV_8U), testing::icc::srgb().substr(0, 100));
    png("grey-profile.png", flat(plain_codes, CV_8U), testing::icc::grey());
    png("plain.png", flat(plain_codes, CV_8U), "");
    jpeg("plain.jpg", flat(plain_codes, CV_8U), "");
    tiff("plain.tif", flat(plain_codes, CV_8U), "");
    {
        // A JPEG whose profile's second part of two is missing.
        std::string bytes = testing::icc::encoded(".jpg", flat(plain_codes, CV_8U), {cv::IMWRITE_JPEG_QUALITY, 100});
        std::string with = testing::icc::jpeg_with(bytes, testing::icc::srgb(), 200);
        with[2 + 4 + 12 + 1] = 9;  // the first part says it is one of nine
        testing::write_file(tmp / "parts-missing.jpg", with);
    }
    struct Case {
        std::string file;
        cv::Scalar want;                   // blue, green, red at 8 bits, as the master reads it
        cv::Scalar stored;                 // as a master made before profiles were applied reads it
        // The largest difference accepted in any channel of the read with the current rules. The
        // comparison with stored has its own limit, chosen by extension.
        double within;                     // codes
        const char* said = nullptr;        // nullptr: nothing
        bool refused = false;
    };
    // For the linear files, red is stored as 51, which is 0.2 of full scale. The sRGB curve turns
    // that into about 0.4845, or 124 at 8 bits; in the same way 102 becomes 170 and 204 becomes
    // 231.
    std::vector<Case> cases = {
        // P3's primaries to sRGB's by their matrix: (90, 160, 61) is (61, 162, 40) in sRGB.
        {"p3.jpg", {40, 162, 61}, p3_codes, 1, "carries the ICC profile (\"Display P3 (test)\"), which is applied"},
        {"p3-parts.jpg", {40, 162, 61}, p3_codes, 1, "carries the ICC profile (\"Display P3 (test)\"), which is applied"},
        {"linear.png", {231, 170, 124}, linear_codes, 1, "carries the ICC profile (\"Linear sRGB (test)\"), which is applied"},
        {"linear.tif", {231, 170, 124}, linear_codes, 1, "carries the ICC profile (\"Linear sRGB (test)\"), which is applied"},
        {"srgb.png", plain_codes, plain_codes, 0, "carries the ICC profile (\"sRGB (test)\"), which is applied"},
        {"damaged.tif", plain_codes, plain_codes, 0, "which is not applied (littlecms cannot convert by it"},
        {"cut.png", plain_codes, plain_codes, 0, "carries an ICC profile, which is not applied (it cannot be read"},
        {"parts-missing.jpg", plain_codes, plain_codes, 0,
         "carries an ICC profile, which is not applied (its parts in the APP2 markers are not all there"},
        {"grey-profile.png", plain_codes, plain_codes, 0,
         "which is not applied (it describes grey values, and the picture is decoded as RGB)"},
        {"plain.png", plain_codes, plain_codes, 0},
        {"plain.jpg", plain_codes, plain_codes, 1},
        {"plain.tif", plain_codes, plain_codes, 0},
    };
    const cv::Mat picture = flat(plain_codes, CV_8U);
    // Without a DPX from ffmpeg only these cases drop out; the PNG, JPEG and TIFF cases still run.
    if (const std::optional<std::string> dpx = testing::dpx_of(tmp.path(), picture, "rgb48be")) {
        // Changes the element count and, unless second is negative, the kind of the second
        // element, 72 bytes after the first one's. No pixels are added, so what is reported about
        // the second element comes from the header alone.
        const auto with_elements = [&](const std::string& name, int count, int second) {
            std::string d = *dpx;
            testing::put_field(d, 770, static_cast<std::uint64_t>(count), 2);
            if (second >= 0) testing::put_field(d, 800 + 72, static_cast<std::uint64_t>(second), 1);
            testing::write_file(tmp / name, d);
        };
        with_elements("one.dpx", 1, -1);
        with_elements("alpha.dpx", 2, 4);
        with_elements("depth.dpx", 2, 8);
        with_elements("eyes.dpx", 2, 50);
        with_elements("luma-eye.dpx", 2, 6);
        cases.push_back({"one.dpx", plain_codes, plain_codes, 1});
        cases.push_back({"alpha.dpx", plain_codes, plain_codes, 1,
                         "holds 2 image elements; only the first (RGB) is imported, the other (alpha) left out"});
        cases.push_back({"depth.dpx", plain_codes, plain_codes, 1,
                         "holds 2 image elements; only the first (RGB) is imported, the other (depth) left out"});
        // The empty colours are never compared, because a refused case leaves the loop before any
        // pixels are checked.
        cases.push_back({"eyes.dpx", {}, {}, 0, "holds 2 image elements (RGB, RGB), more than one of them a picture", true});
        cases.push_back({"luma-eye.dpx", {}, {}, 0, "holds 2 image elements (RGB, luminance)", true});
    }
    // Goes to both read_plate_still and fields_not_taken below, so that the pixels and the
    // messages are checked under the same older rules.
    const import_recipe::ImportRecipe before = import_recipe::ImportRecipe::from_json(
        Json{{"version", 1}, {"float_transfer", "srgb"}, {"orientation", "applied"}});
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        if (c.refused) {
            try {
                read_plate_still(tmp / c.file);
                ADD_FAILURE() << "read";
            } catch (const jpeg_proxy::FrameReadError& e) {
                const std::string why = e.what();
                EXPECT_NE(why.find((tmp / c.file).string()), std::string::npos) << why;
                EXPECT_NE(why.find(c.said), std::string::npos) << why;
            }
            continue;
        }
        const auto eight = [](const cv::Mat& m) {
            cv::Mat e;
            m.convertTo(e, CV_8U, m.depth() == CV_16U ? 1.0 / 257.0 : 1.0);
            return e;
        };
        // Gives the largest difference from a flat colour over all pixels and channels. A mean
        // could hide a single wrong pixel.
        const auto worst = [](const cv::Mat& got, const cv::Scalar& want) {
            cv::Mat diff;
            cv::absdiff(got, cv::Mat(got.size(), got.type(), want), diff);
            double most = 0;
            cv::minMaxLoc(diff.reshape(1), nullptr, &most);
            return most;
        };
        const cv::Mat read = read_plate_still(tmp / c.file);
        ASSERT_EQ(read.size(), picture.size());
        EXPECT_LE(worst(eight(read), c.want), c.within) << cv::mean(eight(read));
        // PNG and TIFF keep their samples without loss, so values read as stored must match
        // exactly; JPEG and DPX are allowed one code.
        EXPECT_LE(worst(eight(read_plate_still(tmp / c.file, before)), c.stored), c.file.ends_with(".png") || c.file.ends_with(".tif") ? 0 : 1);
        const std::vector<std::string> said = fields_not_taken(tmp / c.file);
        if (!c.said) {
            // front() on an empty list would be undefined, but the message is only built when the
            // expectation fails, and then the list has an entry.
            EXPECT_TRUE(said.empty()) << said.front();
            continue;
        }
        ASSERT_EQ(said.size(), 1u);
        // rfind with position 0 only looks at the start, so this demands that the message opens
        // with the path and a space.
        EXPECT_EQ(said.front().rfind((tmp / c.file).string() + " ", 0), 0u) << said.front();
        EXPECT_NE(said.front().find(c.said), std::string::npos) << said.front();
        // Read as the master of an earlier release read it, a profile is said as not applied.
        if (c.want != c.stored) {
            // Only the Display P3 and linear files get here, since applying their profile changes
            // the codes. srgb.png also has its profile applied, but its values stay the same, so
            // it is not checked here.
            EXPECT_NE(fields_not_taken(tmp / c.file, before).front().find("which is not applied (the master was made "
                                                                          "with its values as stored)"),
                      std::string::npos);
        }
    }
}

}  // namespace
}  // namespace tsy::plate_stills
