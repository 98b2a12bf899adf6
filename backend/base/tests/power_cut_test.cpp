// Every road of the base that makes a file or a folder leaves it whole after a power cut
// right after it returns: checked on a model of what the disk keeps (power_cut.h).
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/mattes/mask_publish.h"
#include "backend/base/mattes/track_record.h"
#include "backend/base/tests/cutfs/cut_fs.h"
#include "backend/base/tests/power_cut.h"
#include "backend/base/tests/support.h"

namespace power_cut_test {

namespace fs = std::filesystem;
using tsy::testing::PowerCut;

class PowerCutRoads : public ::testing::Test {
protected:
    void SetUp() override {
        dir_ = fs::temp_directory_path() / ("tsy_power_cut_" + std::to_string(::getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir_);
        fs::create_directories(dir_ / "source");
        std::ofstream(dir_ / "source" / "a.bin", std::ios::binary) << "alpha";
        fs::create_directories(dir_ / "source" / "deep");
        std::ofstream(dir_ / "source" / "deep" / "b.bin", std::ios::binary) << "beta";
    }
    void TearDown() override { fs::remove_all(dir_); }

    static std::string joined(const std::vector<std::string>& lines) {
        std::string out;
        for (const std::string& line : lines) out += line + "\n";
        return out;
    }

    fs::path dir_;
};

struct Road {
    const char* name;
    // Runs the road in `dir` and answers what it said it made.
    std::function<std::vector<fs::path>(const fs::path& dir)> run;
};

// The roads of the base that make files and folders, each answering what it said it made.
std::vector<Road> base_roads() {
    namespace aio = tsy::atomic_io;
    namespace hf = tsy::held_folder;
    static const cv::Mat image(4, 6, CV_8UC1, cv::Scalar(200));
    return {
        {"write_bytes into new folders",
         [](const fs::path& dir) {
             hf::HeldFolder::make(dir / "p" / "q" / "r");
             aio::write_bytes(dir / "p" / "q" / "r" / "record.json", "{}");
             return std::vector<fs::path>{dir / "p"};
         }},
        {"held folder made name by name",
         [](const fs::path& dir) {
             const hf::HeldFolder top = hf::HeldFolder::open(dir);
             const hf::HeldFolder sub = top.sub("alpha", true).sub("Soft", true);
             sub.write_bytes("m.png", "png");
             return std::vector<fs::path>{dir / "alpha"};
         }},
        {"image write",
         [](const fs::path& dir) {
             tsy::durable::make_folders(dir / "frames");
             aio::write_image(dir / "frames" / "frame_0001.png", image);
             return std::vector<fs::path>{dir / "frames"};
         }},
        {"copy of a file",
         [](const fs::path& dir) {
             tsy::durable::make_folders(dir / "copies");
             aio::copy_file(dir / "source" / "a.bin", dir / "copies" / "a.bin");
             return std::vector<fs::path>{dir / "copies"};
         }},
        {"copy of a tree",
         [](const fs::path& dir) {
             aio::copy_tree(dir / "source", dir / "snapshot");
             return std::vector<fs::path>{dir / "snapshot"};
         }},
        {"copies in one batch",
         [](const fs::path& dir) {
             aio::CopyBatch batch;
             batch.make_folders(dir / "snap" / "0" / "sub");
             batch.copy_tree(dir / "source" / "a.bin", dir / "snap" / "0" / "sub" / "a.bin");
             batch.copy_tree(dir / "source" / "deep", dir / "snap" / "1");
             batch.finish();
             return std::vector<fs::path>{dir / "snap"};
         }},
        {"hard link kept once",
         [](const fs::path& dir) {
             tsy::durable::make_folders(dir / "kept");
             aio::link_or_copy(dir / "source" / "a.bin", dir / "kept" / "a.bin");
             return std::vector<fs::path>{dir / "kept"};
         }},
        {"folder made under the clip guard",
         [](const fs::path& dir) {
             const fs::path made = tsy::clip_guard::make_folder(dir, dir / "cleanup" / "layer_1" / "v001", "test");
             aio::write_text(made / "note.txt", "x");
             return std::vector<fs::path>{dir / "cleanup"};
         }},
        {"files written unflushed, then flushed as a batch",
         [](const fs::path& dir) {
             const hf::HeldFolder a = hf::HeldFolder::make(dir / "run" / "frames");
             const hf::HeldFolder b = hf::HeldFolder::make(dir / "run" / "proxy");
             for (int i = 0; i < 3; ++i) {
                 a.write_bytes("f" + std::to_string(i), "frame", /*durable=*/false);
                 b.write_bytes("p" + std::to_string(i), "proxy", /*durable=*/false);
             }
             tsy::durable::flush_folders({dir / "run" / "frames", dir / "run" / "proxy"});
             return std::vector<fs::path>{dir / "run"};
         }},
        {"a run's worth of files flushed as a batch on several threads",
         [](const fs::path& dir) {
             const hf::HeldFolder a = hf::HeldFolder::make(dir / "run" / "frames");
             const hf::HeldFolder b = hf::HeldFolder::make(dir / "run" / "proxy");
             for (int i = 0; i < 40; ++i) {
                 a.write_bytes("f" + std::to_string(i), std::string(1000 + i, 'f'), /*durable=*/false);
                 b.write_bytes("p" + std::to_string(i), "proxy", /*durable=*/false);
             }
             tsy::durable::flush_folders({dir / "run" / "frames", dir / "run" / "proxy"});
             return std::vector<fs::path>{dir / "run"};
         }},
        {"track masks under the record that stamps them",
         [](const fs::path& dir) {
             const fs::path masks = dir / "alpha" / "Hard";
             for (int f = 0; f < 3; ++f) {
                 const fs::path raw = tsy::mask_publish::raw_member_path(masks, 1, f, 1001);
                 // The members arrive unflushed, renamed in from the tracker's folder.
                 std::vector<uchar> png;
                 cv::imencode(".png", image, png);
                 hf::HeldFolder::make(raw.parent_path())
                     .write_bytes(raw.filename().string(), {reinterpret_cast<const char*>(png.data()), png.size()},
                                  /*durable=*/false);
                 tsy::durable::note_written(raw);
                 tsy::mask_publish::publish_layer_mask_frame(masks, 1, {1}, f, 1001);
             }
             tsy::track_record::record_walked(masks / "layer_1", {{1, {0, 1, 2}}},
                                              {.keys_for = [](std::int64_t) { return tsy::Json::array(); },
                                               .start_frame = 1001});
             return std::vector<fs::path>{dir / "alpha"};
         }},
        {"file moved onto its name in its folder",
         [](const fs::path& dir) {
             const hf::HeldFolder in = hf::HeldFolder::make(dir / "input");
             in.write_bytes(".mask.ahead.mp4", "movie");
             hf::move_file(dir / "input" / ".mask.ahead.mp4", dir / "input" / "mask.mp4");
             return std::vector<fs::path>{dir / "input"};
         }},
        {"file moved into another folder",
         [](const fs::path& dir) {
             hf::HeldFolder::make(dir / "work").write_bytes("plate.mp4", "movie", /*durable=*/false);
             hf::HeldFolder::make(dir / "out");
             hf::move_file(dir / "work" / "plate.mp4", dir / "out" / "plate.mp4");
             return std::vector<fs::path>{dir / "work", dir / "out"};
         }},
        {"helper's file published from its staging folder",
         [](const fs::path& dir) {
             const hf::HeldFolder in = hf::HeldFolder::make(dir / "input");
             hf::StagingFolder staging(in, "plate.mp4");
             std::ofstream(staging.child_path(), std::ios::binary) << "movie";
             std::ofstream(staging.child_path().parent_path() / "encoder.log", std::ios::binary) << "log";
             staging.publish();
             return std::vector<fs::path>{dir / "input"};
         }},
        {"files noted as written, then flushed as a batch",
         [](const fs::path& dir) {
             const hf::HeldFolder a = hf::HeldFolder::make(dir / "masks");
             for (int i = 0; i < 3; ++i) {
                 a.write_bytes("m" + std::to_string(i), "mask", /*durable=*/false);
                 tsy::durable::note_written(dir / "masks" / ("m" + std::to_string(i)));
             }
             tsy::durable::flush_written({dir / "masks", dir / "missing"});
             return std::vector<fs::path>{dir / "masks"};
         }},
    };
}

// The fixture every road starts from, on disk before the road runs.
void lay_fixture(const fs::path& dir) {
    fs::create_directories(dir / "source" / "deep");
    std::ofstream(dir / "source" / "a.bin", std::ios::binary) << "alpha";
    std::ofstream(dir / "source" / "deep" / "b.bin", std::ios::binary) << "beta";
}

TEST_F(PowerCutRoads, WhatEachRoadSaysItMadeSurvivesACutRightAfter) {
    for (const Road& road : base_roads()) {
        SCOPED_TRACE(road.name);
        const fs::path dir = dir_ / "case";
        fs::remove_all(dir);
        lay_fixture(dir);
        const PowerCut cut(dir);
        const std::vector<fs::path> made = road.run(dir);
        EXPECT_EQ(joined(cut.lost(made)), "");
    }
    tsy::mask_publish::forget_kept_pictures();
}

// The same on the write-dropping file system: the power is cut right after each road
// returns, and what it made is found as it was, under both models of a cut; a cut at each
// of its renames never finds one of its files empty.
TEST_F(PowerCutRoads, OnAWriteDroppingFileSystemEachRoadKeepsWhatItMade) {
    if (const std::string why = tsy::testing::CutFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const bool lenient : {false, true}) {
        for (const Road& road : base_roads()) {
            SCOPED_TRACE(std::string(road.name) + (lenient ? " (folders ordered by a journal)" : ""));
            const fs::path backing = dir_ / "backing";
            fs::remove_all(backing);
            lay_fixture(backing);
            fs::remove_all(dir_ / "cuts");
            tsy::testing::CutFs disk(backing, dir_ / "mount", {.lenient = lenient, .cuts_at_renames = dir_ / "cuts"});
            const std::vector<fs::path> made = road.run(disk.root());
            const auto before = tsy::testing::tree_contents(made);
            // Nothing the road made was ever on disk under its name before its bytes.
            EXPECT_EQ(tsy::testing::emptied_at_cuts(dir_ / "cuts", disk.root(), before), "");
            disk.cut();
            EXPECT_EQ(tsy::testing::tree_changes(before, tsy::testing::tree_contents(made)), "");
        }
    }
    tsy::mask_publish::forget_kept_pictures();
}

// The model finds what a road that does not flush would lose, so that the table above
// proves something.
TEST_F(PowerCutRoads, TheModelSeesWhatAnUnflushedRoadLoses) {
    const PowerCut cut(dir_);
    fs::create_directories(dir_ / "plain" / "sub");
    std::ofstream(dir_ / "plain" / "sub" / "f.bin", std::ios::binary) << "lost";
    const tsy::held_folder::HeldFolder held = tsy::held_folder::HeldFolder::open(dir_);
    held.write_bytes("unflushed.bin", "lost", /*durable=*/false);
    const std::vector<std::string> lost = cut.lost({dir_ / "plain", dir_ / "unflushed.bin"});
    const std::string text = joined(lost);
    EXPECT_NE(text.find("plain: its name was not flushed into its folder"), std::string::npos) << text;
    EXPECT_NE(text.find("f.bin: its content was not flushed"), std::string::npos) << text;
    EXPECT_NE(text.find("unflushed.bin: its name was not flushed"), std::string::npos) << text;
    EXPECT_NE(text.find("unflushed.bin: its content was not flushed"), std::string::npos) << text;
}

// The layer itself drops what was not flushed, in the ways a cut does: a folder never
// flushed into its parent goes with what is below it (kept by a journal that orders
// folders), a file whose name was flushed but not its data comes back empty.
TEST_F(PowerCutRoads, TheWriteDroppingFileSystemDropsWhatWasNotFlushed) {
    if (const std::string why = tsy::testing::CutFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const bool lenient : {false, true}) {
        SCOPED_TRACE(lenient ? "lenient" : "strict");
        const fs::path backing = dir_ / "backing";
        fs::remove_all(backing);
        lay_fixture(backing);
        tsy::testing::CutFs disk(backing, dir_ / "mount", {.lenient = lenient});
        const fs::path root = disk.root();
        fs::create_directories(root / "plain" / "sub");
        std::ofstream(root / "plain" / "sub" / "f.bin", std::ios::binary) << "lost";
        std::ofstream(root / "source" / "empty.bin", std::ios::binary) << "lost";
        tsy::durable::flush_folder(root / "source");
        tsy::atomic_io::write_bytes(root / "source" / "kept.bin", "kept");
        std::ofstream(root / "source" / "a.bin", std::ios::binary | std::ios::app) << " and more";
        disk.cut();
        EXPECT_EQ(fs::exists(root / "plain" / "sub"), lenient);
        EXPECT_FALSE(fs::exists(root / "plain" / "sub" / "f.bin"));
        EXPECT_EQ(fs::file_size(root / "source" / "empty.bin"), 0u);
        EXPECT_EQ(tsy::testing::read_file(root / "source" / "kept.bin"), "kept");
        EXPECT_EQ(tsy::testing::read_file(root / "source" / "a.bin"), "alpha");
    }
}

// A track writes its masks unflushed and a record every few frames that says the frames
// before it are made: the masks reach the disk first, those written since the last record
// and no others. Counted at two clip lengths for each layout of the masks, the flushes a
// frame stay the same and no mask is flushed more than once, where flushing all a folder
// holds at each record grows with the clip.
TEST_F(PowerCutRoads, ATracksFlushesAFrameStayTheSameWhateverTheClipsLength) {
    namespace hf = tsy::held_folder;
    static const cv::Mat image(4, 6, CV_8UC1, cv::Scalar(200));
    std::vector<uchar> png;
    cv::imencode(".png", image, png);
    const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
    struct Case {
        const char* name;
        std::vector<std::int64_t> members;  // of layer 1
    };
    const Case cases[] = {{"one object", {1}}, {"two objects in one layer", {1, 2}}};
    constexpr int kRecordEvery = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::map<int, double> per_frame;
        for (const int frames : {16, 64}) {
            const fs::path masks = dir_ / ("clip_" + std::to_string(frames)) / "alpha" / "Hard";
            std::map<fs::path, int> flushed;  // the flushes of each file, by the name it had then
            tsy::durable::detail::set_trace([&flushed](tsy::durable::detail::Flush kind, int fd) {
                std::error_code ec;
                const fs::path at = fs::read_symlink(tsy::held_folder::descriptor_path(fd), ec);
                if (kind == tsy::durable::detail::Flush::file && !ec) ++flushed[at];
            });
            const auto at_start = tsy::durable::counts();
            tsy::track_record::ObjectFrames unstamped;
            for (int f = 0; f < frames; ++f) {
                for (const std::int64_t id : c.members) {
                    const fs::path raw = tsy::mask_publish::raw_member_path(masks, id, f, 1001);
                    hf::HeldFolder::make(raw.parent_path()).write_bytes(raw.filename().string(), bytes, false);
                    tsy::durable::note_written(raw);
                    unstamped[id].insert(f);
                }
                tsy::mask_publish::publish_layer_mask_frame(masks, 1, c.members, f, 1001);
                if ((f + 1) % kRecordEvery == 0 || f + 1 == frames) {
                    tsy::track_record::record_walked(masks / "layer_1", unstamped,
                                                     {.keys_for = [](std::int64_t) { return tsy::Json::array(); },
                                                      .start_frame = 1001});
                    unstamped.clear();
                }
            }
            const auto at_end = tsy::durable::counts();
            tsy::durable::detail::set_trace({});
            per_frame[frames] = double(at_end.files - at_start.files + at_end.folders - at_start.folders) / frames;
            // Every mask flushed, and once.
            std::size_t made = 0, flushed_once = 0;
            for (const auto& e : fs::recursive_directory_iterator(masks)) {
                if (!e.is_regular_file() || e.path().extension() != ".png") continue;
                ++made;
                const auto it = flushed.find(fs::canonical(e.path()));
                flushed_once += it != flushed.end() && it->second == 1;
            }
            EXPECT_EQ(made, static_cast<std::size_t>(frames) * (c.members.size() + 1));
            EXPECT_EQ(flushed_once, made) << frames << " frames";
        }
        EXPECT_LE(per_frame[64], per_frame[16] * 1.05) << per_frame[16] << " a frame at 16 frames, " << per_frame[64]
                                                       << " at 64";
    }
    tsy::mask_publish::forget_kept_pictures();
}

// A folder that exists is left as it is; a name taken by a file is refused as
// create_directories refuses it.
TEST_F(PowerCutRoads, MakeFoldersAnswersAsCreateDirectories) {
    EXPECT_TRUE(tsy::durable::make_folders(dir_ / "x" / "y"));
    EXPECT_FALSE(tsy::durable::make_folders(dir_ / "x" / "y"));
    EXPECT_TRUE(fs::is_directory(dir_ / "x" / "y"));
    EXPECT_THROW(tsy::durable::make_folders(dir_ / "source" / "a.bin" / "z"), fs::filesystem_error);
    std::error_code ec;
    EXPECT_FALSE(tsy::durable::make_folders(dir_ / "source" / "a.bin" / "z", ec));
    EXPECT_TRUE(ec);
    EXPECT_TRUE(tsy::durable::make_folder(dir_ / "one"));
    EXPECT_FALSE(tsy::durable::make_folder(dir_ / "one"));
    EXPECT_THROW(tsy::durable::make_folder(dir_ / "missing" / "two"), fs::filesystem_error);
}

// A link whose target is gone, at the folder or on the way to it, is said to be one, with
// where it leads; nothing is made at its target.
TEST_F(PowerCutRoads, MakeFoldersNamesALinkToNothing) {
    fs::create_symlink(dir_ / "moved-away", dir_ / "models");
    for (const fs::path& asked : {dir_ / "models", dir_ / "models" / "sam3"}) {
        try {
            tsy::durable::make_folders(asked);
            ADD_FAILURE() << asked << " was made";
        } catch (const fs::filesystem_error& e) {
            const std::string text = e.what();
            EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory) << text;
            EXPECT_NE(text.find((dir_ / "models").string() + " is a link to " + (dir_ / "moved-away").string() +
                                ", which does not exist"),
                      std::string::npos)
                << text;
        }
    }
    EXPECT_FALSE(fs::exists(dir_ / "moved-away"));
}

}  // namespace power_cut_test
