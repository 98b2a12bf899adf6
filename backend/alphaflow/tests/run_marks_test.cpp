// The trimap marks of a layer's run: which frames get a map, the kept trimaps, carried
// pictures and their invalidation, run order, the temporary folder; and the smoothing's
// maps.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/alphaflow/trimap/run_marks.h"
#include "backend/base/tests/support.h"
#include "backend/promptbench/session.h"

namespace run_marks_test {

namespace af = tsy::alphaflow;
namespace fs = std::filesystem;
namespace tm = tsy::trimap_marks;
using tsy::logging::Level;
using tsy::logging::LogCapture;
using tsy::testing::ScopedEnv;
using tsy::testing::TempDir;

// Height and width differ, so a swapped {H, W} or a row read as a column gives a wrong box or a
// missed pixel instead of passing.
constexpr int H = 40, W = 60;

// x and y are fractions of the plate, not pixels: 0.2 and 0.2 land on column 11 of 60 and row 7 of
// 40, which is where the smoothing maps test reads its mark back.
tm::TrimapMark mark(double x, double y, std::string_view kind = tm::KIND_FOREGROUND) {
    return tm::TrimapMark{.kind = std::string(kind), .points = {{x, y}}, .radius = 0.05};
}

// A session with one layer, a clip starting at 1001, and a private temporary folder so
// the run's folders can be counted.
struct Run : ::testing::Test {
    // Members are built in the order they stand here: tmp has to exist before env and alpha take
    // paths from it, and s before the layer is created in it.
    TempDir tmp{"tsy-run-marks"};
    ScopedEnv env{"TMPDIR", (tmp / "tmp").string()};
    tsy::promptbench::Promptbench s;
    tsy::promptbench::LayerPtr layer = s.create_layer("Hero");
    tsy::shotmemo::ClipEntry clip;
    fs::path alpha = tmp / "alpha/layer_1";

    // The start at 1001 ties two numberings together: index f in marks and carry records is disk
    // number 1001 + f in file names, so frame 3 has its pictures under 1004.
    Run() {
        layer->name = "Hero";
        fs::create_directories(tmp / "tmp");
        fs::create_directories(alpha);
        clip.start_frame = 1001;
    }
    static std::vector<std::string> names(int count) {
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) out.push_back("plate." + std::to_string(1001 + i) + ".png");
        return out;
    }
    // TMPDIR points at this folder, so an empty list means that no run has left a folder behind.
    std::vector<std::string> run_folders() const { return tsy::testing::names_in(tmp / "tmp"); }
    // Takes the disk number, not the frame index. A failed ASSERT_TRUE leaves this helper alone:
    // the failure is recorded, but the calling test goes on.
    void picture(std::string_view kind, std::int64_t disk, const cv::Mat& m) const {
        const fs::path p = tm::picture_path(alpha, kind, disk);
        fs::create_directories(p.parent_path());
        ASSERT_TRUE(cv::imwrite(p.string(), m));
    }
    std::optional<af::detail::RunMarks> marks_for(int count, const std::string& engine = "mematte",
                                                  bool keep = false) {
        return af::_trimap_marks_for_run(&s, *layer, engine, names(count), clip, {H, W},
                                         {.alpha_dir = alpha, .keep_base = keep});
    }
};

// The marks are set first, so the three refusals before the reset come from the engine and the
// names and not from a lack of marks. All six calls share one log capture and one temporary
// folder, and both must still be empty at the end.
TEST_F(Run, NothingToTellTheHost) {
    for (int f = 0; f < 3; ++f) s.add_trimap_mark(layer->object_id, f, mark(0.5, 0.5));
    LogCapture capture;
    EXPECT_FALSE(marks_for(3, "vuro_vared")) << "an engine that reads no marks";
    // The first name is a good one: a single name without a number turns down the whole list, not
    // just its own frame.
    EXPECT_FALSE(af::_trimap_marks_for_run(&s, *layer, "mematte", {"plate.1001.png", "notes.txt"}, clip, {H, W}))
        << "a name without a frame number";
    EXPECT_FALSE(af::_trimap_marks_for_run(&s, *layer, "mematte", {}, clip, {H, W}));

    s.reset_trimap_marks(layer->object_id);
    EXPECT_FALSE(marks_for(3)) << "no marked frame, keep-trimap off";
    EXPECT_FALSE(marks_for(3, "mematte", true)) << "keep-trimap on but no frame kept one";
    EXPECT_FALSE(af::_trimap_marks_for_run(nullptr, *layer, "mematte", names(3), clip, {H, W}));
    EXPECT_TRUE(run_folders().empty());
    EXPECT_TRUE(capture.messages(af::LOGGER_NAME).empty());
}

// Five names stand for disks 1001 to 1005, so the pictures of 1002 and 1004 belong to indices 1
// and 3 of the record.
TEST_F(Run, KeptTrimapsWithoutMarks) {
    const cv::Mat kept(H, W, CV_8UC1, cv::Scalar(128));
    picture(tm::TRIMAP_FOLDER, 1002, kept);
    // Disk 1004 gets a picture in both folders to show which one wins: the base folder's. Disk
    // 1002 has no base and falls back to the plain trimap.
    picture(tm::TRIMAP_BASE_FOLDER, 1004, kept);
    picture(tm::TRIMAP_FOLDER, 1004, kept);
    LogCapture capture;
    auto record = marks_for(5, "mematte", true);
    ASSERT_TRUE(record);
    // Without marks no map is rendered, so folder, names and boxes stay unset and the record
    // carries the bases alone.
    EXPECT_FALSE(record->folder);
    EXPECT_TRUE(record->names.empty());
    EXPECT_FALSE(record->boxes);
    ASSERT_TRUE(record->bases);
    const std::vector<std::optional<fs::path>> expected{std::nullopt, tm::picture_path(alpha, "trimap", 1002),
                                                        std::nullopt, tm::picture_path(alpha, "trimap_base", 1004),
                                                        std::nullopt};
    EXPECT_EQ(*record->bases, expected);
    EXPECT_EQ(capture.messages(af::LOGGER_NAME, Level::info),
              std::vector<std::string>{"Object 1 (Hero): kept trimap on 2 of 5 frames, no marks"});
    EXPECT_TRUE(run_folders().empty());
    // discard() has to accept a record that never had a folder.
    record->discard();
}

TEST_F(Run, MapsOfMarkedAndCarriedFramesInRunOrder) {
    // Frames 0..23 marked at a column that grows with the frame; frame 24 only carried.
    const int count = 26;
    // A step of 0.03 is about 1.8 of the 60 columns, so each mark's box starts further right than
    // the one before; frame 23 sits at 0.79, still well inside the plate.
    for (int f = 0; f < 24; ++f) s.add_trimap_mark(layer->object_id, f, mark(0.1 + 0.03 * f, 0.5));
    s.record_trimap_carry(layer->object_id, {{24, "sig24"}}, {24}, {});
    cv::Mat carried = cv::Mat::zeros(H, W, CV_8UC1);
    // The rectangle covers columns 5 to 8 and rows 6 to 8. The box expected below, {5, 6, 8, 8},
    // is therefore left, top, right, bottom with both ends included.
    carried(cv::Rect(5, 6, 4, 3)).setTo(tm::MARK_BACKGROUND);
    picture(tm::CARRIED_FOLDER, 1025, carried);

    LogCapture capture;
    auto record = marks_for(count);
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->folder);
    EXPECT_EQ(record->folder->filename(), "trimap_marks");
    EXPECT_TRUE(record->folder->parent_path().filename().string().starts_with("tessaly_run_"));
    EXPECT_FALSE(record->bases);
    ASSERT_EQ(record->names.size(), static_cast<std::size_t>(count));
    ASSERT_TRUE(record->boxes);
    // Starting at -1 lets a first box at column 0 pass. The strict growth fails if boxes are
    // stored in the order in which the maps get finished instead of by frame.
    int previous = -1;
    for (int f = 0; f < 24; ++f) {
        ASSERT_TRUE(record->names[f]) << f;
        EXPECT_EQ(*record->names[f], "trimap_marks." + std::to_string(1001 + f) + ".png");
        ASSERT_TRUE((*record->boxes)[f]) << f;
        EXPECT_GT((*record->boxes)[f]->at(0), previous) << "boxes follow the frames' order";
        previous = (*record->boxes)[f]->at(0);
    }
    ASSERT_TRUE(record->names[24]) << "a frame reached only by the carry gets a map of its carried picture";
    EXPECT_EQ((*record->boxes)[24], (tm::MarksBox{5, 6, 8, 8}));
    const cv::Mat map = cv::imread((*record->folder / *record->names[24]).string(), cv::IMREAD_UNCHANGED);
    // Row 7, column 6 lies inside the rectangle. The picture holds MARK_BACKGROUND but the map
    // must hold MARK_CARRIED_BACKGROUND, so carried marks stay distinct from marks made on the
    // frame itself.
    EXPECT_EQ(map.at<std::uint8_t>(7, 6), tm::MARK_CARRIED_BACKGROUND);
    // A frame with neither mark nor carry keeps an empty entry, so an index into names or boxes is
    // still the frame's place in the run.
    EXPECT_FALSE(record->names[25]);
    EXPECT_FALSE((*record->boxes)[25]);
    EXPECT_EQ(capture.messages(af::LOGGER_NAME, Level::info),
              std::vector<std::string>{"Object 1 (Hero): trimap marks on 25 of 26 frames"});

    record->discard();
    // The path is read after discard(), which must therefore leave folder set. What goes is the
    // parent made for the run, not just the folder of maps, and a second discard() has to do
    // nothing.
    EXPECT_FALSE(fs::exists(record->folder->parent_path()));
    record->discard();
    EXPECT_TRUE(run_folders().empty());
}

TEST_F(Run, UnreadableCarriedPictureIsInvalidatedOnce) {
    // Frame 3 is carried but its picture is missing; frame 1 has a mark, and the run keeps
    // a trimap on frame 1.
    s.add_trimap_mark(layer->object_id, 1, mark(0.5, 0.5));
    s.record_trimap_carry(layer->object_id, {{3, "sig3"}}, {3}, {});
    // Disk 1002 is frame 1, the marked one, so the closing message has to count the same frame
    // once under marks and once under kept trimaps.
    picture(tm::TRIMAP_FOLDER, 1002, cv::Mat(H, W, CV_8UC1, cv::Scalar(0)));
    LogCapture capture;
    auto record = marks_for(5, "mematte", true);
    ASSERT_TRUE(record);
    EXPECT_TRUE(record->names[1]);
    EXPECT_FALSE(record->names[3]);
    // Comparing the whole list also pins the number: one warning for the frame, not one per
    // attempt to read it.
    EXPECT_EQ(capture.messages(af::LOGGER_NAME, Level::warning),
              std::vector<std::string>{"Object 1 (Hero): frame 3 holds no readable carried picture"});
    // Frame 3 no longer counts as carried, yet its stamp stays in the record.
    EXPECT_FALSE(s.trimap_carried_on(layer->object_id, 3));
    EXPECT_EQ(layer->trimap_carry->stamps.count(3), 1u);
    EXPECT_EQ(capture.messages(af::LOGGER_NAME, Level::info).back(),
              "Object 1 (Hero): trimap marks on 1 of 5 frames, kept trimap on 1");
    record->discard();
}

TEST_F(Run, EveryFrameWithoutAMapStillNamesTheFolder) {
    // The carry alone is enough for the run to return a record; that its picture is missing shows
    // later, when no map comes of it.
    s.record_trimap_carry(layer->object_id, {{0, "sig0"}}, {0}, {});
    LogCapture capture;
    auto record = marks_for(2);
    ASSERT_TRUE(record);
    ASSERT_TRUE(record->folder);
    EXPECT_EQ(record->names, (std::vector<std::optional<std::string>>{std::nullopt, std::nullopt}));
    // The record names a folder path, but nothing exists there, so a reader must go by names
    // before opening a file.
    EXPECT_FALSE(fs::exists(*record->folder));
    EXPECT_EQ(capture.messages(af::LOGGER_NAME, Level::info).back(),
              "Object 1 (Hero): trimap marks on 0 of 2 frames");
    record->discard();
    EXPECT_TRUE(run_folders().empty());
}

TEST_F(Run, SmoothingMapsDropBlankMapsAndKeepInputOrder) {
    s.add_trimap_mark(layer->object_id, 4, mark(0.5, 0.5));
    s.add_trimap_mark(layer->object_id, 2, mark(0.2, 0.2, tm::KIND_BACKGROUND));
    // Frame 3: carried, but its picture holds no mark at all. Frame 6: carried, picture
    // unreadable, no marks of its own.
    s.record_trimap_carry(layer->object_id, {{3, "s3"}, {6, "s6"}}, {3, 6}, {});
    picture(tm::CARRIED_FOLDER, 1004, cv::Mat::zeros(H, W, CV_8UC1));
    const fs::path out = tmp / "smooth/trimap_marks";
    LogCapture capture;
    // The disks are frames 4, 0, 2, 3 and 6. Frame 0 has no mark, frame 3 a blank picture and
    // frame 6 none, which leaves 1005 and 1003 in the caller's order, not sorted.
    const auto maps = af::_marks_maps_of(&s, *layer, clip, {1005, 1001, 1003, 1004, 1007}, {H, W}, out, alpha);
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[0].first, 1005);
    EXPECT_EQ(maps[1].first, 1003);
    EXPECT_EQ(maps[0].second, out / "trimap_marks.1005.png");
    const cv::Mat bg = cv::imread(maps[1].second.string(), cv::IMREAD_UNCHANGED);
    // The mark's centre is row 7 (0.2 * 39 = 7.8, cut) and column 11 (0.2 * 59 = 11.8, cut).
    EXPECT_EQ(bg.at<std::uint8_t>(static_cast<int>(0.2 * (H - 1)), static_cast<int>(0.2 * (W - 1))),
              tm::MARK_BACKGROUND);
    EXPECT_TRUE(capture.messages(af::LOGGER_NAME, Level::warning).empty());
    // A run warns about the same missing picture and drops the carried state; this path has to do
    // neither.
    EXPECT_TRUE(s.trimap_carried_on(layer->object_id, 6)) << "the smoothing changes no carry record";

    s.reset_trimap_marks(layer->object_id);
    // With no map to write, the output folder must not be created either.
    EXPECT_TRUE(af::_marks_maps_of(&s, *layer, clip, {1001, 1002}, {H, W}, tmp / "none").empty());
    EXPECT_FALSE(fs::exists(tmp / "none"));
}

}  // namespace run_marks_test

namespace run_marks_test {

// Two modules name these folders separately, so a rename on one side alone fails here.
TEST(MarksStoreFolders, AreTheClipLayoutsMEMatteFolders) {
    namespace sd = tsy::shotdirs;
    EXPECT_EQ(tm::TRIMAP_FOLDER, sd::MEMATTE_VIEW_TRIMAP);
    EXPECT_EQ(tm::TRIMAP_BASE_FOLDER, sd::MEMATTE_TRIMAP_BASE);
    EXPECT_EQ(tm::CARRIED_FOLDER, sd::MEMATTE_CARRIED_MARKS);
    EXPECT_EQ(tm::HAND_FOLDER, sd::MEMATTE_HAND_MARKS);
    const fs::path alpha = "/clip/alpha/mematte/layer_1";
    EXPECT_EQ(tm::carried_map_path(alpha, 1001).parent_path(), sd::mematte_view_dir(alpha, "trimap_carried"));
}

}  // namespace run_marks_test
