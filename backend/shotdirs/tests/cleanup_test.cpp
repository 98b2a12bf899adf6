#include "backend/shotdirs/cleanup.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <chrono>
#include <set>
#include <string>
#include <mutex>
#include <thread>

#include "backend/base/core/errors.h"
#include <vector>

#include <gtest/gtest.h>

#include "backend/base/clip/export_versioning.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/core/logging.h"
#include "backend/base/jobs/process_owner.h"
#include "backend/base/tests/support.h"

namespace cleanup_test {

namespace fs = std::filesystem;
namespace sd = tsy::shotdirs;

TEST(ShotdirsCleanupKinds, FoldersDeliveriesAndSubdirs) {
    struct Case {
        const char* folder;
        const char* kind;
    };
    const Case folders[] = {{"K", "dirarevovuz"}, {"Cleanup", "void"}, {"edge_extend", "edge_extend"},
                            {"void", "void"},     {"Foo", "Foo"}};
    for (const auto& c : folders) EXPECT_EQ(sd::cleanup_kind_of_folder(c.folder), c.kind) << c.folder;

    EXPECT_EQ(sd::cleanup_delivery_kind("void"), "patch");
    EXPECT_EQ(sd::cleanup_delivery_kind("edge_extend"), "foreground");
    EXPECT_EQ(sd::cleanup_delivery_kind("dirarevovuz"), "foreground");
    try {
        sd::cleanup_delivery_kind("Cleanup");
        FAIL() << "a folder name is not a kind";
    } catch (const tsy::ValueError& e) {
        EXPECT_STREQ(e.what(), "unknown cleanup kind 'Cleanup' (known: ('void', 'edge_extend', 'dirarevovuz'))");
    }

    EXPECT_EQ(sd::cleanup_subdir("dirarevovuz"), "cleanup/K");
    EXPECT_EQ(sd::cleanup_subdir("other"), "cleanup/other");
    EXPECT_EQ(sd::cleanup_subdirs(),
              (std::vector<std::string>{"cleanup/Cleanup", "cleanup/edge_extend", "cleanup/K"}));
    EXPECT_EQ(sd::cleanup_run_subdir("void", 1, 1), "cleanup/Cleanup/layer_1/v001");
    EXPECT_EQ(sd::cleanup_run_subdir("edge_extend", 12, tsy::Json("3")), "cleanup/edge_extend/layer_12/v003");
}

class ShotdirsRuns : public ::testing::Test {
protected:
    void SetUp() override {
        base_ = fs::temp_directory_path() /
                ("tsy_shotdirs_runs_" + std::to_string(::getpid()) + "_" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(base_);
        fs::create_directories(base_);
        layer_ = base_ / "cleanup" / "Cleanup" / "layer_1";
    }
    void TearDown() override { fs::remove_all(base_); }
    void mark(const std::string& bytes) {
        fs::create_directories(layer_);
        std::ofstream(layer_ / ".runs_seen", std::ios::binary) << bytes;
    }
    std::string mark_text() const { return tsy::atomic_io::read_bytes(layer_ / ".runs_seen"); }
    void run_folder(const std::string& name) { fs::create_directories(layer_ / name); }

    fs::path base_;
    fs::path layer_;
};

TEST_F(ShotdirsRuns, MissingLayerFolder) {
    EXPECT_EQ(sd::next_cleanup_run(layer_), 1);
    EXPECT_FALSE(fs::exists(layer_));
    EXPECT_EQ(sd::claim_cleanup_run(layer_), 1);
    EXPECT_TRUE(fs::is_directory(layer_));
    EXPECT_EQ(mark_text(), "1");
    EXPECT_FALSE(fs::exists(layer_ / "v001")) << "the run folder is the caller's to make";
}

TEST_F(ShotdirsRuns, NextNumberFromRunFoldersAndMark) {
    struct Case {
        const char* what;
        std::vector<std::string> folders;
        std::optional<std::string> mark;
        std::int64_t next;
    };
    const Case cases[] = {
        {"v001 and v003, no mark", {"v001", "v003"}, std::nullopt, 4},
        {"v001 and mark 5", {"v001"}, "5", 6},
        {"mark with blanks", {}, " 7\n", 8},
        {"mark above folders", {"v002"}, "9", 10},
        {"folders above mark", {"v012"}, "3", 13},
        {"empty mark", {"v002"}, "", 3},
        {"negative mark", {"v002"}, "-3", 3},
        {"text mark", {"v002"}, "abc", 3},
        {"mark not UTF-8", {"v002"}, std::string("\xff\xfe", 2), 3},
        {"names the tag reader rejects", {"v1", "v0004", "V005", "v006.bak", "take_7"}, std::nullopt, 1},
    };
    for (const auto& c : cases) {
        fs::remove_all(layer_);
        fs::create_directories(layer_);
        for (const auto& f : c.folders) run_folder(f);
        if (c.mark) mark(*c.mark);
        EXPECT_EQ(sd::next_cleanup_run(layer_), c.next) << c.what;
    }
}

// No number follows the largest: the folder or mark that holds it is named, and nothing
// is claimed (never a wrap to a negative version, never a mark that keeps one).
TEST_F(ShotdirsRuns, TheLastVersionNumberIsRefusedNamingWhatHoldsIt) {
    struct Case {
        const char* what;
        std::vector<std::string> folders;
        std::optional<std::string> mark;
        std::string named;  // empty: the next number follows
        std::int64_t next;
    };
    const Case cases[] = {
        {"the last folder", {"v001", "v9223372036854775807"}, std::nullopt, "v9223372036854775807", 0},
        {"the last mark", {"v001"}, "9223372036854775807", ".runs_seen", 0},
        {"one before the last", {"v9223372036854775806"}, std::nullopt, "", 9223372036854775807LL},
        {"past the last", {"v9223372036854775808"}, std::nullopt, "", 1},  // no version number at all
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(layer_);
        fs::create_directories(layer_);
        for (const auto& f : c.folders) run_folder(f);
        if (c.mark) mark(*c.mark);
        if (c.named.empty()) {
            EXPECT_EQ(sd::next_cleanup_run(layer_), c.next);
            continue;
        }
        for (int claim = 0; claim < 2; ++claim) {
            try {
                claim ? (void)sd::claim_cleanup_run(layer_) : (void)sd::next_cleanup_run(layer_);
                ADD_FAILURE() << "numbered";
            } catch (const tsy::ValueError& e) {
                EXPECT_NE(std::string(e.what()).find(c.named), std::string::npos) << e.what();
            }
        }
        EXPECT_EQ(c.mark ? mark_text() == *c.mark : !fs::exists(layer_ / ".runs_seen"), true);
    }
}

TEST_F(ShotdirsRuns, PlainFileNamedLikeARunIsIgnoredAndALinkToAFolderCounts) {
    fs::create_directories(layer_);
    std::ofstream(layer_ / "v009") << "not a run";
    EXPECT_EQ(sd::next_cleanup_run(layer_), 1);
    fs::create_directories(base_ / "elsewhere");
    fs::create_directory_symlink(base_ / "elsewhere", layer_ / "v004");
    EXPECT_EQ(sd::next_cleanup_run(layer_), 5);
}

// A run number is history: once claimed it is never handed out again, whether or not
// its folder was made or later deleted.
TEST_F(ShotdirsRuns, ClaimedNumbersAreNeverReused) {
    for (int i = 1; i <= 3; ++i) {
        EXPECT_EQ(sd::claim_cleanup_run(layer_), i);
        run_folder("v00" + std::to_string(i));
    }
    fs::remove_all(layer_ / "v003");
    EXPECT_EQ(sd::claim_cleanup_run(layer_), 4);

    EXPECT_EQ(sd::claim_cleanup_run(layer_), 5);  // its folder is never made
    EXPECT_EQ(sd::claim_cleanup_run(layer_), 6);
    EXPECT_EQ(mark_text(), "6");
}

// A lent number (of a run that delivered nothing and whose storage failed it, or that was
// killed) goes to the next claim once the run's folder is gone; never while anything stands
// at its name, past a later claim, or below a delivered version's number.
TEST_F(ShotdirsRuns, ALentNumberGoesBackOnlyOnceNothingStandsAtOrPastIt) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& layer)> meanwhile;  // after v002 is claimed, before it goes
        bool removed;                                          // v002's folder is removed before
        bool given;
        std::int64_t next;
    };
    const Case cases[] = {
        {"the last claim, removed", [](const fs::path&) {}, true, true, 2},
        {"a later run claimed past it", [](const fs::path& l) { (void)sd::claim_held_cleanup_run_folder(l); }, true,
         false, 4},
        {"a later claim whose folder is gone",
         [](const fs::path& l) { fs::remove_all(sd::claim_held_cleanup_run_folder(l).folder); }, true, false, 4},
        {"a folder stands past it, made by hand", [](const fs::path& l) { fs::create_directory(l / "v007"); }, true,
         false, 8},
        {"its folder still stands", [](const fs::path&) {}, false, false, 3},
        {"its owner record stands",
         [](const fs::path& l) { tsy::atomic_io::write_text(l / "v002.owner.json", "{}"); }, true, false, 3},
        {"the delivered version before it deleted since", [](const fs::path& l) { fs::remove_all(l / "v001"); },
         true, true, 2},
        {"its mark could not be recorded", [](const fs::path& l) { tsy::atomic_io::write_text(l / ".runs_seen", "1"); },
         true, true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(layer_);
        EXPECT_EQ(sd::claim_held_cleanup_run_folder(layer_).version, 1);
        tsy::atomic_io::write_text(layer_ / "v001/params.json", "{}");
        const sd::HeldRunFolder lent = sd::claim_held_cleanup_run_folder(layer_, {}, /*lend_number=*/true);
        EXPECT_EQ(lent.version, 2);
        EXPECT_TRUE(fs::is_regular_file(lent.folder / std::string(sd::NUMBER_LENT)));
        c.meanwhile(layer_);
        if (c.removed) fs::remove_all(layer_ / "v002");
        EXPECT_EQ(sd::give_back_cleanup_run_number(layer_ / "v002"), c.given);
        EXPECT_EQ(sd::next_cleanup_run(layer_), c.next);
        EXPECT_GE(sd::next_cleanup_run(layer_), 2) << "the delivered version's number comes again";
    }
}

// The next run's sweep removes the folders of runs that ended without a word: those whose
// number was lent give it back, from the highest down; one claimed without the lent mark (by
// an earlier build) and one judged by an owner record keep theirs.
TEST_F(ShotdirsRuns, TheSweepGivesBackTheLentNumbersOfTheFoldersItRemoves) {
    namespace po = tsy::process_owner;
    po::Owner ended = po::Owner::of_this_process();
    ended.pid_start += 1;  // this kernel, no such process
    struct Case {
        const char* name;
        std::vector<std::string> lent;    // left behind by killed runs, in claim order after v001
        std::vector<std::string> unlent;  // claimed without the mark after those (an earlier build)
        bool owner_record;                // the last lent folder names a gone owner
        std::int64_t next;
    };
    const Case cases[] = {
        {"one killed run", {"v002"}, {}, false, 2},
        {"two killed runs", {"v002", "v003"}, {}, false, 2},
        {"a folder without the mark past them", {"v002", "v003"}, {"v004"}, false, 5},
        {"judged by its owner record", {"v002"}, {}, true, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(layer_);
        EXPECT_EQ(sd::claim_held_cleanup_run_folder(layer_).version, 1);
        tsy::atomic_io::write_text(layer_ / "v001/params.json", "{}");
        for (const std::string& v : c.lent)
            EXPECT_EQ(sd::claim_held_cleanup_run_folder(layer_, {}, true).folder.filename(), v);
        for (const std::string& v : c.unlent)
            EXPECT_EQ(sd::claim_held_cleanup_run_folder(layer_).folder.filename(), v);
        if (c.owner_record)
            tsy::atomic_io::write_text(po::record_beside(layer_ / c.lent.back()), tsy::json::dumps(ended.to_json()));
        sd::sweep_unheld_cleanup_runs(layer_, "params.json", [](const fs::path& folder) { fs::remove_all(folder); });
        for (const std::string& v : c.lent) EXPECT_FALSE(fs::exists(layer_ / v)) << v;
        EXPECT_TRUE(fs::exists(layer_ / "v001/params.json"));
        EXPECT_EQ(sd::next_cleanup_run(layer_), c.next);
    }
    // A lent folder a live run holds is left with its number.
    fs::remove_all(layer_);
    const sd::HeldRunFolder live = sd::claim_held_cleanup_run_folder(layer_, {}, true);
    sd::sweep_unheld_cleanup_runs(layer_, "params.json", [](const fs::path& folder) { fs::remove_all(folder); });
    EXPECT_TRUE(fs::is_directory(live.folder));
    EXPECT_EQ(sd::next_cleanup_run(layer_), 2);
    // A run that ended by its own account keeps its number once its mark is taken off.
    EXPECT_EQ(sd::keep_cleanup_run_number(live.folder), 0);
    EXPECT_FALSE(fs::exists(live.folder / std::string(sd::NUMBER_LENT)));
    EXPECT_EQ(sd::keep_cleanup_run_number(layer_ / "v009"), 0) << "nothing to take off";
}

TEST_F(ShotdirsRuns, MarkIsReplacedNotRewrittenInPlace) {
    mark("3");
    const fs::path mark_path = layer_ / ".runs_seen";
    // A reader holding the old mark keeps seeing whole content: the claim puts a new
    // file in place instead of truncating the one being read.
    std::ifstream held(mark_path, std::ios::binary);
    struct stat before{};
    ASSERT_EQ(::stat(mark_path.c_str(), &before), 0);
    EXPECT_EQ(sd::claim_cleanup_run(layer_), 4);
    struct stat after{};
    ASSERT_EQ(::stat(mark_path.c_str(), &after), 0);
    EXPECT_NE(before.st_ino, after.st_ino);
    std::string old_content((std::istreambuf_iterator<char>(held)), {});
    EXPECT_EQ(old_content, "3");
    EXPECT_EQ(mark_text(), "4");
    // Nothing but the mark is left in the layer folder.
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(layer_)) ++entries;
    EXPECT_EQ(entries, 1);
}

TEST_F(ShotdirsRuns, UnwritableMarkIsLoggedAndTheNumberStillGiven) {
    // The mark's name is taken by a folder, so it cannot be replaced (whoever runs this).
    run_folder("v002");
    fs::create_directories(layer_ / ".runs_seen");
    tsy::logging::LogCapture capture;
    EXPECT_EQ(sd::claim_cleanup_run(layer_), 3);
    EXPECT_TRUE(capture.contains("could not record the cleanup version high-water mark in " +
                                 layer_.string() + ": "));
    // No mark was written and the run folder of 3 was never made: 3 comes again.
    EXPECT_EQ(sd::claim_cleanup_run(layer_), 3);
    run_folder("v003");
    EXPECT_EQ(sd::claim_cleanup_run(layer_), 4);
    int entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(layer_)) ++entries;
    EXPECT_EQ(entries, 3) << "no temporary file is left behind";
}

TEST_F(ShotdirsRuns, LayerFolderThatCannotBeMadeIsLoggedAndTheNumberStillGiven) {
    fs::create_directories(layer_.parent_path());
    std::ofstream(layer_) << "a file where the layer folder should be";
    tsy::logging::LogCapture capture;
    EXPECT_EQ(sd::claim_cleanup_run(layer_), 1);
    EXPECT_TRUE(capture.contains("could not record the cleanup version high-water mark in "));
}

TEST_F(ShotdirsRuns, LayerFoldersCountIndependently) {
    const fs::path other_layer = base_ / "cleanup" / "Cleanup" / "layer_2";
    const fs::path other_kind = base_ / "cleanup" / "K" / "layer_1";
    EXPECT_EQ(sd::claim_cleanup_run(layer_), 1);
    EXPECT_EQ(sd::claim_cleanup_run(layer_), 2);
    EXPECT_EQ(sd::claim_cleanup_run(other_layer), 1);
    EXPECT_EQ(sd::claim_cleanup_run(other_kind), 1);
}

// Claimers that run at once, in threads and in processes sharing one project folder,
// never take one version: each gets its own, freshly made folder.
TEST(ShotdirsCleanupRuns, ClaimersAtOnceGetDifferentVersionFolders) {
    const fs::path root = fs::temp_directory_path() / ("tsy-claim-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path layer = root / "cleanup/Cleanup/layer_1";
    constexpr int kEach = 6;

    std::vector<pid_t> children;
    for (int c = 0; c < 2; ++c) {
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            int bad = 0;
            for (int i = 0; i < kEach; ++i) {
                try {
                    sd::claim_cleanup_run_folder(layer);
                } catch (...) {
                    ++bad;
                }
            }
            ::_exit(bad == 0 ? 0 : 1);
        }
        children.push_back(pid);
    }
    std::vector<std::int64_t> mine;
    std::mutex m;
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t)
        threads.emplace_back([&] {
            for (int i = 0; i < kEach; ++i) {
                auto [n, dir] = sd::claim_cleanup_run_folder(layer);
                std::lock_guard lock(m);
                mine.push_back(n);
                EXPECT_EQ(dir, layer / tsy::export_versioning::version_tag(n));
            }
        });
    for (auto& t : threads) t.join();
    for (pid_t pid : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    EXPECT_EQ(std::set<std::int64_t>(mine.begin(), mine.end()).size(), mine.size());
    std::set<std::int64_t> folders;
    for (const auto& [n, path] : sd::detail::cleanup_run_versions(layer)) folders.insert(n);
    EXPECT_EQ(folders.size(), static_cast<std::size_t>(4 * kEach));
    EXPECT_EQ(*folders.rbegin(), 4 * kEach);

    // A version folder standing outside the numbering is passed over.
    fs::create_directories(layer / "v026");
    tsy::atomic_io::write_text(layer / ".runs_seen", "3");
    EXPECT_EQ(sd::claim_cleanup_run_folder(layer).first, 27);
    fs::remove_all(root);
}

// An object removal's run is claimed below cleanup/Cleanup/layer_<id>: with the clip root
// given, a link on the way (a dangling one at the next version included) is refused naming
// it, before the claim writes its marker or its folder.
TEST(ClaimCleanupRunFolder, ALinkOnTheWayIsRefusedBeforeAnythingIsWritten) {
    struct Case {
        std::string link;
        bool dangling;
    };
    const Case cases[] = {{"cleanup", false}, {"cleanup/Cleanup/layer_1", false}, {"cleanup/Cleanup/layer_1/v001", true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.link);
        const fs::path tmp = fs::temp_directory_path() / ("tsy-claim-link-" + std::to_string(::getpid()));
        fs::remove_all(tmp);
        const fs::path root = tmp / "clip", outside = tmp / "outside";
        fs::create_directories(outside);
        fs::create_directories((root / c.link).parent_path());
        fs::create_directory_symlink(c.dangling ? tmp / "nowhere" : outside, root / c.link);
        try {
            sd::claim_cleanup_run_folder(root / "cleanup/Cleanup/layer_1", root);
            ADD_FAILURE() << "claimed";
        } catch (const tsy::ValueError& e) {
            EXPECT_NE(std::string(e.what()).find("'" + c.link + "' is a link"), std::string::npos) << e.what();
            EXPECT_NE(std::string(e.what()).find("leads out of the clip root"), std::string::npos) << e.what();
        }
        EXPECT_TRUE(fs::is_empty(outside));
        EXPECT_FALSE(fs::exists(tmp / "nowhere"));
        fs::remove_all(tmp);
    }
}

std::string read_all(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A claimed run folder is held for its run: the run's writes by path below it reach the
// folder claimed when the run folder, or its layer folder, is moved aside and its name
// linked to another project's folder meanwhile; the other folder gets nothing. Once the
// hold is let go, a path is a path again.
TEST(ClaimCleanupRunFolder, WritesByPathReachTheHeldRunFolderAfterASwap) {
    for (const std::string swapped : {"cleanup/Cleanup/layer_1/v001", "cleanup/Cleanup/layer_1"}) {
        SCOPED_TRACE(swapped);
        const fs::path tmp = fs::temp_directory_path() / ("tsy-claim-swap-" + std::to_string(::getpid()));
        fs::remove_all(tmp);
        const fs::path root = tmp / "clip", other = tmp / "other project" / swapped;
        fs::create_directories(other / "v001/frames");
        tsy::atomic_io::write_text(other / "v001/frames/TSY_frame_000001.exr", "theirs");
        const fs::path aside = tmp / "aside";
        fs::path run_dir;
        {
            sd::HeldRunFolder claimed = sd::claim_held_cleanup_run_folder(root / "cleanup/Cleanup/layer_1", root);
            run_dir = claimed.folder;
            fs::create_directories(run_dir / "frames");
            fs::rename(root / swapped, aside);
            fs::create_directory_symlink(swapped.ends_with("v001") ? other / "v001" : other, root / swapped);
            tsy::atomic_io::write_text(run_dir / "frames/TSY_frame_000001.exr", "ours");
            tsy::atomic_io::write_text(run_dir / "run.json", "{}");
            const fs::path held = swapped.ends_with("v001") ? aside : aside / "v001";
            EXPECT_EQ(read_all(held / "frames/TSY_frame_000001.exr"), "ours");
            EXPECT_TRUE(fs::exists(held / "run.json"));
        }
        EXPECT_EQ(read_all(other / "v001/frames/TSY_frame_000001.exr"), "theirs");
        EXPECT_FALSE(fs::exists(other / "v001/run.json"));
        tsy::atomic_io::write_text(run_dir / "after.json", "{}");
        EXPECT_TRUE(fs::exists(other / "v001/after.json")) << "no hold, no pin";
        fs::remove_all(tmp);
    }
}

// The sweep removes a version's owner record with its folder, and a record whose folder a
// recovery removed earlier once its owner is gone; a live owner's record stays.
TEST(SweepUnheldCleanupRuns, OwnerRecordsGoWithTheirVersionFolders) {
    namespace po = tsy::process_owner;
    const fs::path root = fs::temp_directory_path() / ("tsy-sweep-" + std::to_string(::getpid()));
    fs::remove_all(root);
    const fs::path layer = root / "cleanup/Cleanup/layer_1";
    po::Owner ended = po::Owner::of_this_process();
    ended.pid_start += 1;  // this kernel, no such process
    const std::string gone = tsy::json::dumps(ended.to_json());
    const std::string live = tsy::json::dumps(po::Owner::of_this_process().to_json());
    struct Case {
        const char* version;
        bool folder;
        const std::string& owner;
        bool record_kept;
        bool folder_kept;
    };
    const std::vector<Case> cases = {
        {"v001", false, gone, false, false},  // its folder removed by an earlier recovery
        {"v002", true, gone, false, false},   // unfinished, its owner gone: both go
        {"v003", false, live, true, false},   // its owner still runs
        {"v004", true, live, true, true},
    };
    for (const Case& c : cases) {
        fs::create_directories(layer);
        if (c.folder) fs::create_directories(layer / c.version);
        tsy::atomic_io::write_text(po::record_beside(layer / c.version), c.owner);
    }
    tsy::atomic_io::write_text(layer / "notes.owner.json", gone);  // not a version's
    std::vector<fs::path> removed;
    sd::sweep_unheld_cleanup_runs(layer, "params.json", [&](const fs::path& folder) {
        removed.push_back(folder);
        fs::remove_all(folder);
    });
    for (const Case& c : cases) {
        EXPECT_EQ(fs::exists(po::record_beside(layer / c.version)), c.record_kept) << c.version;
        EXPECT_EQ(fs::exists(layer / c.version), c.folder_kept) << c.version;
    }
    EXPECT_EQ(removed, std::vector<fs::path>{layer / "v002"});
    EXPECT_TRUE(fs::exists(layer / "notes.owner.json"));
    fs::remove_all(root);
}


// Whether a thread of this process waits for an flock (a "->" line of /proc/locks).
bool waits_for_a_lock() {
    std::ifstream locks("/proc/locks");
    const std::string pid = " " + std::to_string(::getpid()) + " ";
    for (std::string line; std::getline(locks, line);)
        if (line.find("-> FLOCK") != std::string::npos && line.find(pid) != std::string::npos) return true;
    return false;
}

// The layer folder a claim has just made (or found) is moved aside and its name linked to a
// folder outside while the claim waits for the layer's lock: the lock's holder lets go, and
// the claim makes its mark and its version folder, and holds it, in the layer folder it
// checked, or is refused naming the folder. The folder outside gets nothing.
TEST(ClaimCleanupRunFolder, ALayerFolderSwappedWhileTheClaimWaitsSendsNothingOutside) {
    struct Case {
        const char* name;
        bool clip_root;  // the claim is given the clip root
        bool held;       // claim_held_cleanup_run_folder, and a write by path into the run after
    };
    const Case cases[] = {
        {"a claim with the clip root", true, false},
        {"a held claim with the clip root", true, true},
        {"a claim below the layer folder alone", false, false},
        {"a held claim below the layer folder alone", false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path tmp = fs::temp_directory_path() / ("tsy-claim-wait-" + std::to_string(::getpid()));
        fs::remove_all(tmp);
        const fs::path root = tmp / "clip", layer = root / "cleanup/Cleanup/layer_1", outside = tmp / "outside";
        fs::create_directories(outside);
        fs::create_directories(layer);
        const int lock = ::open((layer / ".runs.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        ASSERT_GE(lock, 0);
        ASSERT_EQ(::flock(lock, LOCK_EX), 0);
        std::string refusal;
        fs::path claimed;
        std::thread claim([&] {
            try {
                if (c.held) {
                    sd::HeldRunFolder run =
                        sd::claim_held_cleanup_run_folder(layer, c.clip_root ? root : fs::path());
                    claimed = run.folder;
                    tsy::atomic_io::write_text(run.folder / "run.json", "{}");
                } else {
                    claimed = sd::claim_cleanup_run_folder(layer, c.clip_root ? root : fs::path()).second;
                }
            } catch (const std::exception& e) {
                refusal = e.what();
            }
        });
        EXPECT_TRUE(tsy::testing::eventually(waits_for_a_lock)) << "the claim never came to wait for the lock";
        fs::rename(layer, tmp / "aside");
        fs::create_directory_symlink(outside, layer);
        ::flock(lock, LOCK_UN);
        ::close(lock);
        claim.join();
        EXPECT_TRUE(fs::is_empty(outside));
        if (c.clip_root) {
            EXPECT_NE(refusal.find("'cleanup/Cleanup/layer_1' is a link"), std::string::npos) << refusal;
        } else {
            EXPECT_EQ(refusal, "");
            EXPECT_EQ(claimed, layer / "v001");
            EXPECT_TRUE(fs::is_directory(tmp / "aside/v001"));
            if (c.held) {
                EXPECT_TRUE(fs::exists(tmp / "aside/v001/run.json"));
            }
        }
        fs::remove_all(tmp);
    }
}

}  // namespace cleanup_test
