// An Edge Fix run is written below cleanup/edge_extend/layer_<id>/v<NNN>: in a project
// received from someone else, a link anywhere on that way is refused, naming it, before the
// run writes anything, and a sentinel outside stays as it was.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/tests/support.h"
#include "backend/bordergrow/run_delivery.h"

namespace run_folders_test {

namespace fs = std::filesystem;
using tsy::testing::TempDir;
using tsy::testing::write_file;

TEST(EdgeFixRunFolders, ALinkOnTheWayIsRefusedNamingItAndNothingIsWrittenOutside) {
    struct Case {
        std::string link;  // clip-relative
        bool dangling;
        std::string named;  // the refusal holds this
    };
    const Case cases[] = {
        {"cleanup", false, "'cleanup' is a link"},
        {"cleanup/edge_extend", false, "'cleanup/edge_extend' is a link"},
        {"cleanup/edge_extend/layer_1", false, "'cleanup/edge_extend/layer_1' is a link"},
        // The next version a dangling link: said which folder and why, not "File exists".
        {"cleanup/edge_extend/layer_1/v001", true, "'cleanup/edge_extend/layer_1/v001' is a link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        TempDir tmp;
        const fs::path root = tmp / "clip";
        const fs::path outside = tmp / "outside";
        write_file(outside / "sentinel.txt", "keep");
        fs::create_directories((root / c.link).parent_path());
        fs::create_directory_symlink(c.dangling ? tmp / "nowhere" : outside, root / c.link);
        try {
            tsy::run_delivery::open_run("edge_extend", root, 1);
            ADD_FAILURE() << "the run was opened";
        } catch (const tsy::ValueError& e) {
            const std::string text = e.what();
            EXPECT_NE(text.find("leads out of the clip root"), std::string::npos) << text;
            EXPECT_NE(text.find(c.named), std::string::npos) << text;
            if (c.dangling) {
                EXPECT_NE(text.find("leads nowhere"), std::string::npos) << text;
            }
        }
        std::vector<std::string> hidden;
        for (const auto& e : fs::directory_iterator(outside)) hidden.push_back(e.path().filename().string());
        EXPECT_EQ(hidden, std::vector<std::string>{"sentinel.txt"});
        EXPECT_EQ(tsy::testing::read_file(outside / "sentinel.txt"), "keep");
        EXPECT_FALSE(fs::exists(tmp / "nowhere"));
    }
    // Without a link the same run opens.
    TempDir tmp;
    const tsy::run_delivery::RunHandle run = tsy::run_delivery::open_run("edge_extend", tmp / "clip", 1);
    EXPECT_EQ(run.version, 1);
    EXPECT_TRUE(fs::is_directory(tmp / "clip/cleanup/edge_extend/layer_1/v001"));
}

}  // namespace run_folders_test

namespace run_folders_test {

// A colleague on a shared project acting on an open run's folders: `proxy`, `frames` or
// the version folder swapped for a link to a folder outside after the first frame, or
// links planted at the next frame's names. A swap stops the run, naming the folder (the
// version folder's once the run would close: its frames went on into the folder held); a
// planted link is replaced, never written through; nothing outside changes in any row.
TEST(EdgeFixRunFolders, AFolderSwappedOrALinkPlantedAfterTheFirstFrameSendsNothingOutside) {
    struct Case {
        const char* name;
        std::string swapped;  // below the version folder; "." the version folder itself
        bool planted;
    };
    const Case cases[] = {{"the proxy folder swapped", "proxy", false},
                          {"the frames folder swapped", "frames", false},
                          {"the version folder swapped", ".", false},
                          {"links at the next frame's names", "", true}};
    const cv::Mat fg(12, 16, CV_32FC3, cv::Scalar(0.2, 0.4, 0.6)), alpha(12, 16, CV_32F, cv::Scalar(0.5));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path outside = tmp / "outside";
        write_file(outside / "keep.txt", "keep");
        const tsy::run_delivery::RunHandle run = tsy::run_delivery::open_run("edge_extend", tmp / "clip", 1);
        tsy::run_delivery::write_frame(run, 1, fg, alpha, {});
        if (c.planted) {
            fs::create_symlink(outside / "keep.txt", run.run_dir / "proxy" / tsy::run_delivery::proxy_file_name(2));
            fs::create_symlink(outside / "keep.txt", run.run_dir / "frames" / tsy::run_delivery::frame_file_name(run, 2));
        } else {
            const fs::path at = c.swapped == "." ? run.run_dir : run.run_dir / c.swapped;
            fs::rename(at, at.string() + ".aside");
            fs::create_directory_symlink(outside, at);
        }
        std::string refusal = "(written)";
        try {
            tsy::run_delivery::write_frame(run, 2, fg, alpha, {});
            tsy::run_delivery::close_run(run, tsy::Json::object(), 2);
        } catch (const std::exception& e) {
            refusal = e.what();
        }
        std::vector<std::string> there;
        for (const auto& e : fs::directory_iterator(outside)) there.push_back(e.path().filename().string());
        EXPECT_EQ(there, std::vector<std::string>{"keep.txt"}) << refusal;
        EXPECT_EQ(tsy::testing::read_file(outside / "keep.txt"), "keep");
        if (c.planted) {
            EXPECT_EQ(refusal, "(written)");
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(run.run_dir / "proxy" / tsy::run_delivery::proxy_file_name(2))));
        } else {
            const fs::path named = c.swapped == "." ? run.run_dir : run.run_dir / c.swapped;
            EXPECT_NE(refusal.find(named.string()), std::string::npos) << refusal;
        }
    }
}


// Whether a thread of this process waits for an flock (a "->" line of /proc/locks).
bool waits_for_a_lock() {
    std::ifstream locks("/proc/locks");
    const std::string pid = " " + std::to_string(::getpid()) + " ";
    for (std::string line; std::getline(locks, line);)
        if (line.find("-> FLOCK") != std::string::npos && line.find(pid) != std::string::npos) return true;
    return false;
}

// A colleague swaps the layer folder a run has just made (or the kind folder above it) for a
// link to a folder outside while the run waits for the layer's lock: the run is refused
// naming the folder, and neither its mark, its lock nor its version folder appears outside.
TEST(EdgeFixRunFolders, AFolderSwappedWhileTheRunWaitsForItsLayerSendsNothingOutside) {
    const char* const swapped_folders[] = {"cleanup/edge_extend/layer_1", "cleanup/edge_extend"};
    for (const std::string swapped : swapped_folders) {
        SCOPED_TRACE(swapped);
        TempDir tmp;
        const fs::path root = tmp / "clip", layer = root / "cleanup/edge_extend/layer_1", outside = tmp / "outside";
        write_file(outside / "keep.txt", "keep");
        write_file(outside / "layer_1/keep.txt", "keep");
        fs::create_directories(layer);
        const int lock = ::open((layer / ".runs.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        std::string refusal = "(opened)";
        std::thread opening([&] {
            try {
                tsy::run_delivery::open_run("edge_extend", root, 1);
            } catch (const std::exception& e) {
                refusal = e.what();
            }
        });
        EXPECT_TRUE(tsy::testing::eventually(waits_for_a_lock)) << "the opening never came to wait for the lock";
        fs::rename(root / swapped, tmp / "aside");
        fs::create_directory_symlink(outside, root / swapped);
        ::flock(lock, LOCK_UN);
        ::close(lock);
        opening.join();
        std::vector<std::string> there;
        for (const auto& e : fs::recursive_directory_iterator(outside))
            there.push_back(fs::relative(e.path(), outside).string());
        std::sort(there.begin(), there.end());
        EXPECT_EQ(there, (std::vector<std::string>{"keep.txt", "layer_1", "layer_1/keep.txt"})) << refusal;
        EXPECT_NE(refusal.find("'" + swapped + "' is a link"), std::string::npos) << refusal;
    }
}

}  // namespace run_folders_test
