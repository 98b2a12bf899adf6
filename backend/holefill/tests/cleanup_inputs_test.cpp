// What an object-removal run reads before its engine: the run rules, delivery names, the
// layer's mask folder and its coverage, filled masks, quad-mask levels, edge growth and the
// input cache.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include <algorithm>
#include <functional>
#include <stdexcept>

#include "backend/base/clip/names.h"
#include "backend/holefill/cleanup_delivery.h"
#include "backend/holefill/cleanup_input_cache.h"
#include "backend/holefill/cleanup_run_rules.h"
#include "backend/base/core/errors.h"
#include "backend/holefill/cleanup_masks.h"
#include "backend/holefill/grow_edge.h"
#include "backend/base/mattes/layer_masks.h"
#include "backend/base/mattes/void_mask_utils.h"
#include "backend/base/tests/small_disk.h"
#include "backend/base/tests/support.h"

namespace cleanup_inputs_test {

namespace fs = std::filesystem;
using tsy::Json;
using tsy::testing::TempDir;
using tsy::testing::write_file;
namespace vm = tsy::void_mask_utils;

void write_mask(const fs::path& p, int value = 255) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(cv::imwrite(p.string(), cv::Mat(8, 8, CV_8UC1, cv::Scalar(value))));
}

TEST(RunRules, PromptAndLength) {
    namespace rr = tsy::cleanup_run_rules;
    EXPECT_FALSE(rr::prompt_shortfall("grass"));
    EXPECT_TRUE(rr::prompt_shortfall(""));
    EXPECT_TRUE(rr::prompt_shortfall(" \t\n"));
    EXPECT_EQ(rr::clip_range(40, std::nullopt), (std::pair<std::int64_t, bool>{40, false}));
    EXPECT_EQ(rr::clip_range(40, std::pair<std::int64_t, std::int64_t>{10, 19}), (std::pair<std::int64_t, bool>{10, true}));
    EXPECT_FALSE(rr::void_frames_shortfall(5, false));
    EXPECT_EQ(rr::void_frames_shortfall(4, false), "the clip holds 4 frame(s); object removal needs at least 5.");
    EXPECT_EQ(rr::void_frames_shortfall(0, true),
              "the In/Out range holds 0 frame(s); object removal needs at least 5. Widen the In/Out range.");
}

TEST(Delivery, TokensStemsAndFolders) {
    namespace cd = tsy::cleanup_delivery;
    struct Case {
        std::vector<std::optional<std::string>> names;
        std::vector<std::int64_t> ids;
        const char* token;
    };
    const Case cases[] = {
        {{"Red Car"}, {3}, "Red_Car"},
        {{"  boom/mic ..."}, {3}, "boom_mic"},
        {{std::nullopt, "Sign"}, {4, 5}, "layer4+Sign"},
        {{"***"}, {6}, "layer6"},
        {{}, {}, "layer9"},
    };
    for (const Case& c : cases) EXPECT_EQ(cd::layer_token_for(c.names, c.ids, 9), c.token);
    // Names too long for a frame's file name: the token is cut, two such layers stay apart,
    // and the longest frame name the stem gives stays within the file system's limit.
    const std::string long_name(240, 'x');
    const std::string one = cd::layer_token_for({long_name}, {3}, 3);
    const std::string two = cd::layer_token_for({long_name + "y"}, {3}, 3);
    const std::string both = cd::layer_token_for({long_name, long_name}, {3, 4}, 3);
    for (const std::string& token : {one, two, both}) {
        EXPECT_LE(token.size(), cd::TOKEN_MAX_BYTES);
        const std::string frame = cd::delivery_stem(cd::name_parts("void", token, 3, 999)) + "_999999.exr";
        EXPECT_LE(frame.size() + 40, tsy::names::NAME_MAX_BYTES) << "room for a staging name's tag: " << frame;
    }
    EXPECT_NE(one, two);
    EXPECT_EQ(one.substr(0, 100), long_name.substr(0, 100));
    EXPECT_EQ(cd::delivery_stem(cd::name_parts("void", "Red_Car", 3, 7)), "TSY_void_Red_Car_v007");
    EXPECT_EQ(cd::sequence_dir("/r/v007"), fs::path("/r/v007/frames"));
    EXPECT_EQ(cd::proxy_dir("/r/v007"), fs::path("/r/v007/proxy"));
}

TEST(LayerMasks, FolderRangeAndCoverage) {
    namespace lm = tsy::layer_masks;
    TempDir tmp("tsy-layer-masks");
    EXPECT_FALSE(lm::resolve_layer_mask_dir(tmp.path(), {.object_id = 2}, 1001, true));
    fs::create_directories(tmp / "alpha/Hard/layer_2");
    EXPECT_EQ(lm::resolve_layer_mask_dir(tmp.path(), {.object_id = 2}, 1001, true), tmp / "alpha/Hard/layer_2");
    fs::create_directories(tmp / "imported");
    EXPECT_EQ(lm::resolve_layer_mask_dir(tmp.path(), {.object_id = 2, .masks_dir_str = "imported"}, 1001, true),
              tmp / "imported");
    // An own folder that is gone falls back to the tracked one.
    EXPECT_EQ(lm::resolve_layer_mask_dir(tmp.path(), {.object_id = 2, .masks_dir_str = "gone"}, 1001, true),
              tmp / "alpha/Hard/layer_2");

    EXPECT_EQ(lm::expected_clip_frame_range(10, std::nullopt), (lm::FrameRange{0, 9}));
    EXPECT_EQ(lm::expected_clip_frame_range(10, lm::FrameRange{2, 4}), (lm::FrameRange{2, 4}));
    EXPECT_FALSE(lm::expected_clip_frame_range(0, std::nullopt));

    const fs::path masks = tmp / "alpha/Hard/layer_2";
    for (int n : {1001, 1002, 1004}) write_mask(masks / ("layer_2." + std::to_string(n) + ".png"));
    write_file(masks / "notes.png", "no number");
    const auto full = lm::inspect_mask_coverage(masks, {0, 1}, 1001);
    EXPECT_FALSE(lm::incomplete_mask_coverage_message(full, 2, 1001));
    const auto gaps = lm::inspect_mask_coverage(masks, {0, 4}, 1001);
    EXPECT_EQ(gaps.missing, (std::vector<std::int64_t>{2, 4}));
    EXPECT_EQ(lm::incomplete_mask_coverage_message(gaps, 2, 1001),
              "Layer 2 has no mask on 2 of 5 frame(s) (first missing: frame 1003). Track the layer over the whole "
              "range, or turn on Fill missing masks.");
}

TEST(CleanupMasks, EachMissingFrameTakesItsNearestMask) {
    TempDir tmp("tsy-fill-masks");
    const fs::path masks = tmp / "masks";
    write_mask(masks / "layer_1.1002.png", 10);
    write_mask(masks / "layer_1.1005.png", 50);
    write_mask(masks / "layer_1.1099.png", 99);  // outside the range: never a source
    const fs::path out = tsy::cleanup_masks::prepare_cleanup_masks(masks, tmp / "filled", {0, 7}, 1001);
    EXPECT_EQ(out, tmp / "filled");
    // 1001 before the first; 1003 nearer 1002; 1004 nearer 1005; 1006..1008 after the last.
    const int expected[] = {10, 10, 10, 50, 50, 50, 50, 50};
    for (int i = 0; i < 8; ++i) {
        SCOPED_TRACE(i);
        const cv::Mat m = cv::imread((out / ("layer_1." + std::to_string(1001 + i) + ".png")).string(),
                                     cv::IMREAD_GRAYSCALE);
        ASSERT_FALSE(m.empty());
        EXPECT_EQ(m.at<std::uint8_t>(0, 0), expected[i]);
    }
    // A tie takes the earlier mask.
    const fs::path tie = tsy::cleanup_masks::prepare_cleanup_masks(masks, tmp / "tie", {2, 2}, 1000);
    EXPECT_EQ(cv::imread((tie / "layer_1.1002.png").string(), cv::IMREAD_GRAYSCALE).at<std::uint8_t>(0, 0), 10);
    const auto names = [&] {
        std::vector<std::string> n;
        for (const auto& e : fs::directory_iterator(out)) n.push_back(e.path().filename().string());
        return n.size();
    }();
    EXPECT_EQ(names, 8u);  // no staging file left
    EXPECT_THROW(tsy::cleanup_masks::prepare_cleanup_masks(masks, tmp / "none", {200, 210}, 1001), tsy::ValueError);
}

TEST(QuadMask, LevelsFromRectanglesOrTheHaloAndTheGrid) {
    cv::Mat mask = cv::Mat::zeros(32, 32, CV_8UC1);
    mask(cv::Rect(10, 10, 4, 4)).setTo(255);
    // A rectangle over the mask's left half and beyond: overlap, affected, removed, kept.
    const cv::Mat q = vm::quadmask_levels(mask, {{0.0, 0.0, 0.375, 1.0}}, 5);
    EXPECT_EQ(q.at<std::uint8_t>(11, 11), vm::QUAD_OVERLAP);
    EXPECT_EQ(q.at<std::uint8_t>(11, 13), vm::QUAD_REMOVE);
    EXPECT_EQ(q.at<std::uint8_t>(0, 0), vm::QUAD_AFFECTED);
    EXPECT_EQ(q.at<std::uint8_t>(0, 20), vm::QUAD_KEEP);  // the halo gives way to the rectangles
    const cv::Mat halo = vm::quadmask_levels(mask, {}, 2);
    EXPECT_EQ(halo.at<std::uint8_t>(11, 9), vm::QUAD_AFFECTED);
    EXPECT_EQ(halo.at<std::uint8_t>(11, 6), vm::QUAD_KEEP);
    EXPECT_EQ(halo.at<std::uint8_t>(11, 11), vm::QUAD_REMOVE);
    const cv::Mat bare = vm::quadmask_levels(mask, {}, 0);
    EXPECT_EQ(cv::countNonZero(bare == vm::QUAD_AFFECTED), 0);

    const cv::Mat g = vm::snap_to_grid(bare, 16);
    EXPECT_EQ(g.at<std::uint8_t>(0, 0), vm::QUAD_AFFECTED);  // the mask's block
    EXPECT_EQ(g.at<std::uint8_t>(11, 11), vm::QUAD_REMOVE);
    EXPECT_EQ(g.at<std::uint8_t>(20, 20), vm::QUAD_KEEP);  // another block
    EXPECT_EQ(cv::countNonZero(vm::snap_to_grid(bare, 1) != bare), 0);
}

// A halo is the mask grown by its width, however wide: past the frame's diagonal every
// pixel is reached, near and far from the mask, for the quad mask's halo and for the
// edge growth alike; a negative width is refused naming the setting.
TEST(QuadMask, HaloWidthsAreBoundedByTheFrameAndNeverNegative) {
    namespace ge = tsy::grow_edge;
    cv::Mat mask = cv::Mat::zeros(64, 96, CV_8UC1);
    mask(cv::Rect(2, 2, 3, 3)).setTo(255);
    struct Case {
        std::int64_t px;
        bool whole;  // every pixel reached
    };
    const Case cases[] = {{30, false}, {33, false}, {60, false}, {100, false}, {120, true},
                          {2000, true}, {4000, true}, {std::int64_t{1} << 30, true}, {std::int64_t{1} << 40, true}};
    const cv::Point far(95, 63);  // 108.5 pixels from the mask
    for (const Case& c : cases) {
        SCOPED_TRACE(c.px);
        const cv::Mat q = vm::quadmask_levels(mask, {}, c.px);
        const cv::Mat grown = ge::grow(mask, c.px);
        EXPECT_EQ(q.at<std::uint8_t>(3, 3), vm::QUAD_REMOVE);
        EXPECT_EQ(q.at<std::uint8_t>(far) == vm::QUAD_AFFECTED, c.whole);
        EXPECT_EQ(grown.at<std::uint8_t>(far) == 255, c.whole);
        // A pixel at the width's distance is in, one a pixel and a half past it is out.
        if (c.px < 100) {
            EXPECT_EQ(q.at<std::uint8_t>(3, static_cast<int>(4 + c.px)), vm::QUAD_AFFECTED);
            EXPECT_EQ(q.at<std::uint8_t>(3, static_cast<int>(4 + c.px + 2)), vm::QUAD_KEEP);
            EXPECT_EQ(grown.at<std::uint8_t>(3, static_cast<int>(4 + c.px)), 255);
            EXPECT_EQ(grown.at<std::uint8_t>(3, static_cast<int>(4 + c.px + 2)), 0);
        }
    }
    for (std::int64_t px : {std::int64_t{-1}, std::int64_t{-4000}}) {
        try {
            vm::quadmask_levels(mask, {}, px);
            ADD_FAILURE() << "accepted " << px;
        } catch (const tsy::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "dilate_px must be 0 or more, not " + std::to_string(px));
        }
        try {
            ge::grow(mask, px);
            ADD_FAILURE() << "accepted " << px;
        } catch (const tsy::ValueError& e) {
            EXPECT_EQ(std::string(e.what()), "grow_edge_px must be 0 or more, not " + std::to_string(px));
        }
    }
}

TEST(PlateFrames, LdrFramesFirstInFrameOrder) {
    TempDir tmp("tsy-plate-frames");
    for (const char* n : {"a.1010.png", "a.999.PNG", "a.1001.jpg", "b.exr", "x.tif"}) write_file(tmp / n, "x");
    fs::create_directories(tmp / "c.1000.png");
    EXPECT_EQ(vm::_list_sorted_frames(tmp.path()),
              (std::vector<fs::path>{tmp / "a.999.PNG", tmp / "a.1001.jpg", tmp / "a.1010.png"}));
    TempDir exr("tsy-plate-exr");
    for (const char* n : {"a.2.exr", "a.1.EXR"}) write_file(exr / n, "x");
    EXPECT_EQ(vm::_list_sorted_frames(exr.path()), (std::vector<fs::path>{exr / "a.1.EXR", exr / "a.2.exr"}));
}

TEST(GrowEdge, GrowthScalesToTheMaskAndTheMatteExtendsTheEdge) {
    namespace ge = tsy::grow_edge;
    cv::Mat mask = cv::Mat::zeros(50, 100, CV_8UC1);
    mask.at<std::uint8_t>(25, 50) = 255;
    EXPECT_EQ(cv::countNonZero(ge::grow(mask, 0)), 1);
    const cv::Mat own = ge::grow(mask, 4);
    EXPECT_EQ(own.at<std::uint8_t>(25, 54), 255);
    EXPECT_EQ(own.at<std::uint8_t>(25, 55), 0);
    // 8 plate pixels on a plate of 200: 4 pixels of this mask.
    EXPECT_EQ(cv::countNonZero(ge::grow(mask, 8, 200) != own), 0);

    TempDir tmp("tsy-grow-edge");
    const ge::EdgeReader reader(tmp.path(), 3, 1001);
    EXPECT_EQ(reader.stamps({1001}), Json::array({Json::array({1001, nullptr})}));
    EXPECT_FALSE(reader.edge(1001, mask).first);
    cv::Mat matte = cv::Mat::zeros(25, 50, CV_8UC1);
    matte(cv::Rect(0, 0, 5, 5)).setTo(3);
    fs::create_directories(reader.folder());
    ASSERT_TRUE(cv::imwrite((reader.folder() / "layer_3.1001.png").string(), matte));
    EXPECT_TRUE(reader.stamps({1001, 1002})[0][1].is_string());
    EXPECT_TRUE(reader.stamps({1001, 1002})[1][1].is_null());
    const auto [edge, file] = reader.edge(1001, mask);
    ASSERT_TRUE(edge);
    EXPECT_EQ(edge->size(), mask.size());
    EXPECT_EQ(edge->at<std::uint8_t>(2, 2), 255);    // the matte's reach, at the mask's size
    EXPECT_EQ(edge->at<std::uint8_t>(25, 50), 255);  // the mask itself
    EXPECT_EQ(file, reader.folder() / "layer_3.1001.png");
}

TEST(InputCache, EncodesOnlyOnAMissAndKeepsNothingHalfWritten) {
    namespace ic = tsy::cleanup_input_cache;
    TempDir tmp("tsy-input-cache");
    const fs::path source = tmp / "src/m.1001.png";
    write_file(source, "mask");
    int encodes = 0;
    auto encode_to = [&](const fs::path& target, const std::string& body) {
        return [&, target, body] {
            ++encodes;
            write_file(target, body);
        };
    };
    const Json key = {{"kind", "k"}, {"fps", 12}};
    ic::prepare_cleanup_input(tmp / "layer", tmp / "v001/movie.mp4", {source}, key, encode_to(tmp / "v001/movie.mp4", "one"));
    ic::prepare_cleanup_input(tmp / "layer", tmp / "v002/movie.mp4", {source}, key, encode_to(tmp / "v002/movie.mp4", "two"));
    EXPECT_EQ(encodes, 1);
    EXPECT_EQ(tsy::testing::read_file(tmp / "v002/movie.mp4"), "one");
    ic::prepare_cleanup_input(tmp / "layer", tmp / "v003/movie.mp4", {source}, Json{{"kind", "k"}, {"fps", 24}},
                              encode_to(tmp / "v003/movie.mp4", "three"));
    EXPECT_EQ(encodes, 2);

    // An encoder that fails: its error reaches the caller, no entry is kept.
    write_file(source, "mask, rewritten");
    EXPECT_THROW(ic::prepare_cleanup_input(tmp / "layer", tmp / "v004/movie.mp4", {source}, key,
                                           [] { throw std::runtime_error("encoder died"); }),
                 std::runtime_error);
    ic::prepare_cleanup_input(tmp / "layer", tmp / "v005/movie.mp4", {source}, key, encode_to(tmp / "v005/movie.mp4", "five"));
    EXPECT_EQ(encodes, 3);
    EXPECT_EQ(tsy::testing::read_file(tmp / "v005/movie.mp4"), "five");
}

// What the cache keeps: whole entries only, each movie's bytes once, keyed by what the user
// can see change, and no more than its bound.
class InputCacheOnDisk : public ::testing::Test {
protected:
    static constexpr const char* kMovie = "a movie of the plate, whole";
    std::function<void()> encode_to(const fs::path& target) {
        return [this, target] {
            ++encodes;
            write_file(target, kMovie);
        };
    }
    std::vector<std::string> cached() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(layer / tsy::cleanup_input_cache::CACHE_DIR, ec))
            out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }
    TempDir tmp{"tsy-input-cache"};
    fs::path layer = tmp / "layer";
    fs::path source = tmp / "src/plate.1001.png";
    Json key = {{"kind", "k"}};
    int encodes = 0;
};

TEST_F(InputCacheOnDisk, AnEntryCutShortIsNeverReusedAndTheNextRunCompletes) {
    namespace ic = tsy::cleanup_input_cache;
    write_file(source, "frame");
    // An entry an earlier build left cut short by a full disk (no record of its size), and
    // one whose record says more bytes than it holds.
    const ic::Entry first = ic::look_up(layer, tmp / "v001/plate.mp4", {source}, key);
    for (const std::string record : {"", "999"}) {
        SCOPED_TRACE(record.empty() ? "no record" : "a record of more bytes");
        write_file(first.path, "a movie cut sh");
        if (!record.empty()) write_file(fs::path(first.path.string() + ".size"), record);
        const ic::Entry again = ic::look_up(layer, tmp / "v001/plate.mp4", {source}, key);
        EXPECT_FALSE(again.found);
        EXPECT_FALSE(fs::exists(first.path));
        const int before = encodes;
        ic::prepare_cleanup_input(again, layer, tmp / "v001/plate.mp4", encode_to(tmp / "v001/plate.mp4"));
        EXPECT_EQ(encodes, before + 1);
        EXPECT_EQ(tsy::testing::read_file(first.path), kMovie);
        fs::remove_all(layer / ic::CACHE_DIR);
    }
}

TEST_F(InputCacheOnDisk, AFullDiskKeepsNoEntryAndTheNextRunEncodesAfresh) {
    namespace ic = tsy::cleanup_input_cache;
    // The cache on a volume of its own, so the movie is copied there (no link across volumes),
    // and the volume full.
    tsy::testing::SmallFileSystem disk(layer, 64 * 1024);
    if (!disk.mounted()) GTEST_SKIP() << disk.why();
    write_file(source, "frame");
    fs::create_directories(layer / ic::CACHE_DIR);
    ASSERT_TRUE(disk.fill(layer / "filler", 4));
    ic::prepare_cleanup_input(layer, tmp / "v001/plate.mp4", {source}, key, encode_to(tmp / "v001/plate.mp4"));
    EXPECT_EQ(tsy::testing::read_file(tmp / "v001/plate.mp4"), kMovie);
    EXPECT_EQ(cached(), std::vector<std::string>{});
    fs::remove(layer / "filler");
    ic::prepare_cleanup_input(layer, tmp / "v002/plate.mp4", {source}, key, encode_to(tmp / "v002/plate.mp4"));
    EXPECT_EQ(encodes, 2);
    ic::prepare_cleanup_input(layer, tmp / "v003/plate.mp4", {source}, key, encode_to(tmp / "v003/plate.mp4"));
    EXPECT_EQ(encodes, 2);
    EXPECT_EQ(tsy::testing::read_file(tmp / "v003/plate.mp4"), kMovie);
}

TEST_F(InputCacheOnDisk, TheMovieIsKeptOnceALinkedSourceHitsAndTheCacheStaysBounded) {
    namespace ic = tsy::cleanup_input_cache;
    write_file(source, "frame");
    ic::prepare_cleanup_input(layer, tmp / "v001/plate.mp4", {source}, key, encode_to(tmp / "v001/plate.mp4"));
    // A track's view links the frame: its change time moves, nothing the user sees does.
    fs::create_directories(tmp / "view");
    fs::create_hard_link(source, tmp / "view/plate.1001.png");
    ic::prepare_cleanup_input(layer, tmp / "v002/plate.mp4", {source}, key, encode_to(tmp / "v002/plate.mp4"));
    EXPECT_EQ(encodes, 1);
    const ic::Entry entry = ic::look_up(layer, tmp / "v002/plate.mp4", {source}, key);
    ASSERT_TRUE(entry.found);
    // One file under three names: both versions' movies and the entry.
    EXPECT_TRUE(fs::equivalent(tmp / "v001/plate.mp4", entry.path));
    EXPECT_TRUE(fs::equivalent(tmp / "v002/plate.mp4", entry.path));
    EXPECT_EQ(fs::hard_link_count(entry.path), 3u);

    // Ten distinct runs: the cache keeps the last MAX_ENTRIES movies and their records.
    for (int i = 0; i < 10; ++i) {
        write_file(source, "frame " + std::to_string(i));
        const fs::path target = tmp / ("w" + std::to_string(i)) / "plate.mp4";
        ic::prepare_cleanup_input(layer, target, {source}, key, encode_to(target));
        EXPECT_LE(cached().size(), 2 * ic::MAX_ENTRIES) << i;
    }
    EXPECT_EQ(cached().size(), 2 * ic::MAX_ENTRIES);
    EXPECT_EQ(encodes, 11);
    // The newest is among them.
    EXPECT_TRUE(ic::look_up(layer, tmp / "w9/plate.mp4", {source}, key).found);
}

}  // namespace cleanup_inputs_test
