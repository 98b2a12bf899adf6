// What a run derives from its layer and clip: boxes, plate probes, rectangle lists, the crop
// plan, mask frames and their indices, the padded length, the window and whole results.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <future>
#include <thread>
#include <limits>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/tests/support.h"
#include "backend/holefill/geometry.h"

namespace geometry_test {

namespace fs = std::filesystem;
namespace hf = tsy::holefill;
using tsy::Json;
using tsy::testing::TempDir;
using tsy::testing::write_file;

// Takes width before height, while cv::Mat wants rows first. The colour does not matter, as the
// tests only look at the size.
void write_png(const fs::path& p, int w, int h) {
    fs::create_directories(p.parent_path());
    cv::imwrite(p.string(), cv::Mat(h, w, CV_8UC3, cv::Scalar(10, 20, 30)));
}

// A box is cut to the frame before its width counts: 1.2 to 1.5 becomes 1.0 to 1.0 and is refused
// as empty. The two cases with a NaN pin down that its position matters: as the first coordinate
// it refuses the box, as the third it ends up as the right edge, 1.0.
TEST(NormBox, StoredBoxesAreReadClampedOrRefused) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        const char* name;
        Json bbox;
        std::optional<hf::NormBox> expected;
    };
    const Case cases[] = {
        {"as it is", {0.2, 0.3, 0.8, 0.9}, hf::NormBox{0.2, 0.3, 0.8, 0.9}},
        {"texts of numbers", {"0.1", "0.2", " 0.5 ", "0.6"}, hf::NormBox{0.1, 0.2, 0.5, 0.6}},
        {"whole numbers", {0, 0, 1, 1}, hf::NormBox{0.0, 0.0, 1.0, 1.0}},
        {"clamped", {-0.5, 0.1, 1.5, 0.9}, hf::NormBox{0.0, 0.1, 1.0, 0.9}},
        {"zero width", {0.5, 0.1, 0.5, 0.9}, std::nullopt},
        {"right to left, never swapped", {0.9, 0.1, 0.2, 0.8}, std::nullopt},
        {"wholly right of the frame", {1.2, 0.0, 1.5, 1.0}, std::nullopt},
        {"none", nullptr, std::nullopt},
        {"three values", {0.1, 0.2, 0.3}, std::nullopt},
        {"five values", {0.1, 0.2, 0.3, 0.4, 0.5}, std::nullopt},
        {"a word", {0.1, "wide", 0.3, 0.4}, std::nullopt},
        {"a mapping", {{"x1", 0.1}, {"y1", 0.1}, {"x2", 0.5}, {"y2", 0.5}}, std::nullopt},
        {"a first coordinate that is no number", {nan, 0.0, 1.0, 1.0}, std::nullopt},
        {"a third coordinate that is no number", {0.0, 0.0, nan, 1.0}, hf::NormBox{0.0, 0.0, 1.0, 1.0}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hf::_coerce_norm_bbox(c.bbox), c.expected);
    }
}

TEST(PlateProbe, TheFirstLdrFrameByPathGivesTheSize) {
    TempDir tmp("tsy-probe");
    // Holds no picture at all, so the probe can only succeed by passing over the EXR. The next
    // frame's upper-case extension must still be recognised.
    write_file(tmp / "a/0001.exr", "x");
    write_png(tmp / "a/0002.PNG", 64, 36);
    EXPECT_EQ(hf::_probe_plate_dimensions(tmp / "a"), (std::pair<std::int64_t, std::int64_t>{64, 36}));
    write_png(tmp / "b/0001.png", 32, 18);
    // A different size from the first frame (20 wide, 10 high), so an answer taken from the wrong
    // file would show.
    cv::imwrite((tmp / "b/0002.jpg").string(), cv::Mat(10, 20, CV_8UC3, cv::Scalar(0)));
    fs::create_directories(tmp / "b/0000.png");  // a folder is no frame
    EXPECT_EQ(hf::_probe_plate_dimensions(tmp / "b"), (std::pair<std::int64_t, std::int64_t>{32, 18}));

    // A folder with frames of other formats only and a folder with nothing in it must fail alike,
    // with the folder's path in the message.
    write_file(tmp / "c/0001.exr", "x");
    write_file(tmp / "c/0002.tif", "x");
    fs::create_directories(tmp / "empty");
    for (const char* folder : {"c", "empty"}) {
        SCOPED_TRACE(folder);
        try {
            hf::_probe_plate_dimensions(tmp / folder);
            ADD_FAILURE() << "no failure";
        } catch (const fs::filesystem_error& e) {
            EXPECT_NE(std::string(e.what()).find("no LDR frames in " + (tmp / folder).string()), std::string::npos);
        }
    }
    // JPEG frames, baseline and progressive, by their frame header.
    fs::create_directories(tmp / "e");
    cv::imwrite((tmp / "e/0001.JPEG").string(), cv::Mat(10, 20, CV_8UC3, cv::Scalar(0)));
    EXPECT_EQ(hf::_probe_plate_dimensions(tmp / "e"), (std::pair<std::int64_t, std::int64_t>{20, 10}));
    fs::create_directories(tmp / "f");
    // A progressive JPEG announces its size under another marker than a baseline one, so it needs
    // a case of its own. The matrix has 48 rows and 30 columns, hence 30 by 48.
    cv::imwrite((tmp / "f/0001.jpg").string(), cv::Mat(48, 30, CV_8UC3, cv::Scalar(9)),
                {cv::IMWRITE_JPEG_PROGRESSIVE, 1});
    EXPECT_EQ(hf::_probe_plate_dimensions(tmp / "f"), (std::pair<std::int64_t, std::int64_t>{30, 48}));
    // A broken first frame fails the probe although a later one is sound.
    write_file(tmp / "d/0001.png", "not a png");
    // Sound on purpose: the probe must report the broken first frame and not move on to this one.
    write_png(tmp / "d/0002.png", 8, 8);
    EXPECT_THROW(hf::_probe_plate_dimensions(tmp / "d"), tsy::ValueError);
    EXPECT_THROW(hf::_probe_plate_dimensions(tmp / "missing"), fs::filesystem_error);
}

// What a colleague or the sender of a project puts at the plate's first frame, once or in a
// tight loop while the removal reads the frame's header (a link is put in place by a
// rename, the frame itself put back the same way), or the plate's folder swapped for a link
// to a folder outside while the job holds it: the probe answers the plate's own size or
// refuses, at once; it never waits on a FIFO or a device, and never gives the size of the
// picture outside (20x10 against the plate's 64x36).
TEST(PlateProbe, AFifoADeviceOrALinkAtTheFrameIsRefusedAtOnceAndNeverGivesTheSizeOfElsewhere) {
    struct Case {
        const char* name;
        std::string put;  // "fifo" at the name, or a link to "fifo", "device", "outside"; "folder" swapped
        bool loop;        // swapped back and forth while the probe reads, else put once
    };
    const Case cases[] = {
        {"a FIFO at the frame", "fifo", false},
        {"a link to a FIFO", "link:fifo", false},
        {"a link to a device", "link:device", false},
        {"a link to a picture outside", "link:outside", false},
        {"a link to a FIFO swapped in a tight loop", "link:fifo", true},
        {"a link to a device swapped in a tight loop", "link:device", true},
        {"a link to a picture outside swapped in a tight loop", "link:outside", true},
        {"the folder held, swapped for a link outside in a tight loop", "folder", true},
    };
    using Size = std::pair<std::int64_t, std::int64_t>;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp("tsy-probe");
        const fs::path plate = tmp / "source/plate_1/frames", frame = plate / "0001.png";
        // The stash lies in the same temporary tree as the plate, so moving things between them is
        // a plain rename. The outside folder is a sibling of source.
        const fs::path stash = tmp / "source/stash", outside = tmp / "outside", fifo = tmp / "fifo";
        write_png(frame, 64, 36);
        // Has the same file name as the plate's frame, so with the folder swapped the path still
        // leads to a readable picture, only one of the wrong size.
        write_png(outside / "0001.png", 20, 10);
        fs::create_directories(stash);
        // Nobody ever writes to this FIFO, so a plain blocking open for reading would wait without
        // end.
        ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
        // The cases "fifo" and "folder" fall through to the last choice but never use the target.
        const std::string target = c.put == "link:fifo" ? fifo.string()
                                   : c.put == "link:device" ? std::string("/dev/zero")
                                                            : (outside / "0001.png").string();
        std::optional<tsy::held_folder::Pin> pin;
        // Taken before anything is swapped, so what is held is the real folder; it stays held
        // until the case ends.
        if (c.put == "folder") pin.emplace(tsy::held_folder::HeldFolder::open(plate));
        // One swap: the bad thing in place; `back` puts the plate's own frame (or folder) back.
        const auto put_bad = [&] {
            if (c.put == "folder") {
                // The folder swap takes two steps, and between them the path does not exist. A
                // probe that falls into that gap may be refused, which the loop below allows.
                fs::rename(plate, stash / "frames");
                fs::create_directory_symlink(outside, plate);
            } else if (c.put == "fifo") {
                fs::remove(frame);
                ASSERT_EQ(::mkfifo(frame.c_str(), 0600), 0);
            } else {
                // Made under another name first and then renamed over the frame, so the frame's
                // name never goes missing and a probe meets either the real file or the link.
                fs::create_symlink(target, stash / "link");
                fs::rename(stash / "link", frame);
            }
        };
        const auto back = [&] {
            if (c.put == "folder") {
                fs::remove(plate);
                fs::rename(stash / "frames", plate);
            } else {
                // A second link to the saved frame is made and moved into place, so own.png itself
                // stays behind for the next round.
                fs::create_hard_link(stash / "own.png", stash / "again.png");
                fs::rename(stash / "again.png", frame);
            }
        };
        // Has to happen before the first swap, while the name still leads to the real frame; from
        // then on own.png is what keeps the picture alive. The folder case needs none, as it moves
        // the frames as a whole.
        if (c.put != "folder") fs::create_hard_link(frame, stash / "own.png");
        std::atomic<bool> stop{false};
        std::thread swapper;
        if (c.loop)
            swapper = std::thread([&] {
                while (!stop.load()) {
                    // Each round ends with the plate restored, so the thread can be stopped only
                    // with the real frame or folder back in place.
                    put_bad();
                    back();
                }
            });
        else
            put_bad();
        // The probe runs on a thread of its own so that one which blocks can be noticed by the
        // timed wait below and does not hang the whole test.
        std::future<std::pair<int, int>> probes = std::async(std::launch::async, [&] {
            int own = 0, refused = 0;
            // With 0 milliseconds the do loop makes exactly one attempt; the swapping cases keep
            // probing for 400.
            const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(c.loop ? 400 : 0);
            do {
                try {
                    const Size size = hf::_probe_plate_dimensions(plate);
                    // A wrong size is recorded as a failure here, at the moment it is seen, and
                    // the loop goes on.
                    EXPECT_EQ(size, (Size{64, 36})) << "never the picture outside";
                    ++own;
                } catch (const std::exception&) {
                    // Any standard exception counts as a refusal, since the kind depends on which
                    // state of the swap the probe met.
                    ++refused;
                }
            } while (std::chrono::steady_clock::now() < until);
            return std::pair<int, int>{own, refused};
        });
        const bool answered = probes.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
        // The swapper is stopped and joined before the result is judged: it uses the locals of
        // this case, and destroying a joinable thread would end the program.
        stop = true;
        if (swapper.joinable()) swapper.join();
        if (!answered) {
            // Let the reader go: a writer at the FIFO's other end ends its wait.
            for (const fs::path& end_at : {fifo, frame}) {
                // Non-blocking, so the open fails at once if no reader is waiting there. Both
                // paths are tried because the reader may hang on the linked FIFO or on the one
                // placed at the frame itself.
                const int end = ::open(end_at.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
                if (end >= 0) ::close(end);
            }
            ADD_FAILURE() << "the probe waited";
        }
        // Waits for the probing thread to end, which is why a stuck reader has to be released
        // first.
        const auto [own, refused] = probes.get();
        if (!c.loop) {
            // A single attempt was made, so one refusal also means that no size was given.
            EXPECT_EQ(refused, 1) << "what stands at the frame is refused";
        }
        // While swapping, timing decides how many probes succeed, so neither count can be fixed.
        // The real check is the size comparison inside the loop.
        EXPECT_GT(own + refused, 0);
    }
}

// Unlike _coerce_norm_bbox, this list neither clamps nor orders: the box 0.9, 0.9, 0.1, 1.5 passes
// unchanged. A bad entry is dropped by itself and the good ones around it stay.
TEST(RectList, OnlyListsOfFourNumbersPass) {
    struct Case {
        const char* name;
        Json value;
        std::vector<hf::NormBox> expected;
    };
    const Case cases[] = {
        {"none", nullptr, {}},
        {"empty", Json::array(), {}},
        {"one entry", Json::array({{0.1, 0.2, 0.5, 0.6}}), {{0.1, 0.2, 0.5, 0.6}}},
        {"whole numbers and texts", Json::array({{0, 0, 1, 1}, {"0.1", "0.2", "0.3", "0.4"}}),
         {{0.0, 0.0, 1.0, 1.0}, {0.1, 0.2, 0.3, 0.4}}},
        {"short, long, a number and a word dropped",
         Json::array({{0.1, 0.2, 0.3}, {0.1, 0.2, 0.3, 0.4, 0.5}, 0.5, {0.1, "a", 0.5, 0.6}, {0.9, 0.9, 0.1, 1.5}}),
         {{0.9, 0.9, 0.1, 1.5}}},
        {"a mapping dropped", Json::array({{{"x1", 0.1}, {"y1", 0.1}, {"x2", 0.2}, {"y2", 0.2}}}), {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(hf::_rect_list(c.value), c.expected);
    }
    // Null counts as an empty list, but a bare number in the list's place is an error and not an
    // empty result.
    EXPECT_THROW(hf::_rect_list(Json(3)), tsy::TypeError);
}

TEST(CropPlan, TheJoinOfTheBoxesDecidesAndTheWholeFrameIsLeftOut) {
    const std::pair<std::int64_t, std::int64_t> plate{1920, 1080};
    const std::int64_t area = 384 * 672;
    // The plan made without any box, used as the expected result for each case that has no joined
    // box.
    const auto whole = tsy::cleanup_crop::plan(std::nullopt, area, plate);
    EXPECT_FALSE(whole.crop_px);
    struct Case {
        const char* name;
        Json constraint;
        std::optional<std::vector<Json>> extras;
        std::optional<hf::NormBox> joined;  // none: the whole-frame plan
    };
    // Whole-frame boxes are treated by where they come from: as the constraint one is left out, as
    // an extra it takes part. The join takes the outermost edges, so 0.2, 0.2, 0.4, 0.4 with 0.6,
    // 0.1, 0.9, 0.3 gives 0.2, 0.1, 0.9, 0.4. The thin box is 0.0001 wide, about 0.19 pixels of
    // 1920, and falls back to the whole frame.
    const Case cases[] = {
        {"nothing", nullptr, std::nullopt, std::nullopt},
        {"a whole-frame constraint", {0, 0, 1, 1}, std::nullopt, std::nullopt},
        {"a whole-frame constraint and one rectangle", {0, 0, 1, 1}, std::vector<Json>{{0.6, 0.1, 0.9, 0.3}},
         hf::NormBox{0.6, 0.1, 0.9, 0.3}},
        {"a whole-frame extra box counts", nullptr, std::vector<Json>{{0, 0, 1, 1}}, hf::NormBox{0, 0, 1, 1}},
        {"the join", {0.2, 0.2, 0.4, 0.4}, std::vector<Json>{{0.6, 0.1, 0.9, 0.3}}, hf::NormBox{0.2, 0.1, 0.9, 0.4}},
        {"an empty constraint counts as absent", {0.5, 0.2, 0.5, 0.4}, std::vector<Json>{{0.6, 0.1, 0.9, 0.3}},
         hf::NormBox{0.6, 0.1, 0.9, 0.3}},
        {"unreadable and all-zero extras", nullptr,
         std::vector<Json>{{0.1, 0.2, 0.3}, "word", nullptr, {0.0, 0.0, 0.0, 0.0}, {0.1, 0.1, 0.2, 0.2}},
         hf::NormBox{0.1, 0.1, 0.2, 0.2}},
        {"too thin for one pixel", {0.5, 0.2, 0.5001, 0.4}, std::nullopt, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto got = hf::_void_crop_plan(c.constraint, {.plate_wh = plate, .area = area, .extra_bboxes_norm = c.extras});
        // The expected plan comes from the same planner, so this test checks which box is chosen
        // and not the crop arithmetic itself.
        const auto expected = c.joined ? tsy::cleanup_crop::plan(tsy::cleanup_crop::norm_to_px(*c.joined, plate), area, plate)
                                       : whole;
        EXPECT_EQ(got.crop_px, expected.crop_px);
        EXPECT_EQ(got.sample_wh, expected.sample_wh);
        EXPECT_EQ(got.sample_size, expected.sample_size);
    }
}

TEST(PaddedLength, TheSmallestEightMPlusFiveNotBelowTheCount) {
    // A count already of the form 8m+5 stays as it is (13, 85), and one more jumps to the next
    // step: 14 gives 21. Zero frames still give the smallest length, 5.
    const std::pair<std::int64_t, std::int64_t> cases[] = {{0, 5},   {1, 5},   {5, 5},   {6, 13},  {10, 13},
                                                           {13, 13}, {14, 21}, {22, 29}, {49, 53}, {85, 85},
                                                           {200, 205}};
    for (const auto& [n, expected] : cases) EXPECT_EQ(hf::_padded_length(n), expected) << n;
}

TEST(TemporalWindow, FitsTheCountUnderTheCeiling) {
    struct Case {
        std::int64_t n_real, ceiling, expected;
    };
    // The window is the padded length cut at the ceiling: 100 gives 101, but 198 would need 205
    // and stays at 197. With no frames or a negative count the ceiling itself is returned. A cut
    // value need not have the form 8m+5, as 10 and 3 show.
    const Case cases[] = {{0, 85, 85}, {-3, 7, 7}, {1, 85, 5},     {6, 85, 13},   {14, 85, 21}, {84, 85, 85},
                          {86, 85, 85}, {100, 197, 101}, {198, 197, 197}, {20, 10, 10}, {5, 3, 3}};
    for (const Case& c : cases) EXPECT_EQ(hf::_fit_temporal_window(c.n_real, c.ceiling), c.expected) << c.n_real;
    // Without a ceiling argument the default must leave room for the padded length of 30, which is
    // 37.
    EXPECT_EQ(hf::_fit_temporal_window(30), 37);
}

TEST(WholeResult, CountsTheDeliveredFrames) {
    TempDir tmp("tsy-whole");
    // Twelve frames, numbered 1001 to 1012. The text file added next makes thirteen entries, so a
    // plain count of the folder would give the wrong answer.
    for (int i = 0; i < 12; ++i) write_file(tmp / ("pass2/shot_" + std::to_string(1001 + i) + ".exr"), "x");
    write_file(tmp / "pass2/notes.txt", "x");
    EXPECT_TRUE(hf::_is_whole_result(tmp / "pass2", 12));
    // The expected count may arrive as text. A word or null below gives false and does not throw.
    EXPECT_TRUE(hf::_is_whole_result(tmp / "pass2", "12"));
    // The match is exact: one frame too many is refused just as one too few.
    EXPECT_FALSE(hf::_is_whole_result(tmp / "pass2", 11));
    EXPECT_FALSE(hf::_is_whole_result(tmp / "pass2", 13));
    EXPECT_FALSE(hf::_is_whole_result(tmp / "missing", 12));
    EXPECT_FALSE(hf::_is_whole_result(tmp / "pass2", "twelve"));
    EXPECT_FALSE(hf::_is_whole_result(tmp / "pass2", nullptr));
}

TEST(MaskSelection, IndicesFromTheNamesOrFromTheRangeAndPosition) {
    TempDir tmp("tsy-masks");
    // Written out of order and without numbers in their names, so the files must come back sorted
    // and the indices can only come from their positions.
    for (const char* name : {"b.png", "a.png", "c.png"}) write_file(tmp / "plain" / name, "x");
    {
        const auto [files, indices] = hf::_selected_void_mask_frames(tmp / "plain", std::nullopt, 1001);
        EXPECT_EQ(indices, (std::vector<std::int64_t>{0, 1, 2}));
        ASSERT_EQ(files.size(), 3u);
        EXPECT_EQ(files[0].filename(), "a.png");
    }
    {
        // Without numbers in the names the range supplies the start: three files from 10 on give
        // 10, 11, 12, although the range reaches to 20.
        const auto [files, indices] = hf::_selected_void_mask_frames(tmp / "plain", std::pair<std::int64_t, std::int64_t>{10, 20}, 1001);
        EXPECT_EQ(indices, (std::vector<std::int64_t>{10, 11, 12}));
    }
    // With 1001 passed as the first frame, an index is the file's number minus 1001: 1003, 1005
    // and 1007 give 2, 4 and 6.
    for (int n : {1007, 1005, 1003}) write_file(tmp / "numbered" / ("mask_" + std::to_string(n) + ".png"), "x");
    // Shares its number with a PNG, so if it were counted as a mask, index 4 would appear twice.
    write_file(tmp / "numbered/mask_1005.exr", "x");
    {
        const auto [files, indices] = hf::_selected_void_mask_frames(tmp / "numbered", std::nullopt, 1001);
        EXPECT_EQ(indices, (std::vector<std::int64_t>{2, 4, 6}));
    }
    {
        // The range is in indices and not in file numbers: 3 to 5 means frames 1004 to 1006, and
        // of those only 1005 exists. Its index stays 4 and is not counted anew from the start of
        // the range.
        const auto [files, indices] = hf::_selected_void_mask_frames(tmp / "numbered", std::pair<std::int64_t, std::int64_t>{3, 5}, 1001);
        ASSERT_EQ(files.size(), 1u);
        EXPECT_EQ(files[0].filename(), "mask_1005.png");
        EXPECT_EQ(indices, std::vector<std::int64_t>{4});
    }
    // An existing folder without masks gives two empty lists, while a missing folder throws, so a
    // caller can tell the two apart.
    fs::create_directories(tmp / "none");
    const auto [files, indices] = hf::_selected_void_mask_frames(tmp / "none", std::nullopt, 0);
    EXPECT_TRUE(files.empty());
    EXPECT_TRUE(indices.empty());
    EXPECT_THROW(hf::_selected_void_mask_frames(tmp / "missing", std::nullopt, 0), fs::filesystem_error);
}

}  // namespace geometry_test
