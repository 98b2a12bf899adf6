// What killed writers leave beside finished frames (staging files of every writer, old and
// new forms, and hidden files) is never counted or listed as a frame, and a sweep removes
// it only once its writer is gone.
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <thread>

#include "backend/base/clip/dir_scan.h"
#include "backend/base/clip/frame_naming.h"
#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/server_time.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/jobs/continue_plan.h"
#include "backend/base/mattes/layer_masks.h"
#include "backend/base/mattes/matte_review_analyze.h"
#include "backend/base/tests/support.h"

namespace staging_leftovers_test {

namespace fs = std::filesystem;
namespace aio = tsy::atomic_io;
using tsy::testing::TempDir;
using tsy::testing::write_file;
using Numbers = std::set<std::int64_t>;

// A layer folder with two finished frames (1001, 1002) and one leftover of each kind.
struct LayerFolder {
    TempDir tmp{"tsy-leftovers"};
    fs::path dir = tmp / "alpha/Soft/layer_1";

    LayerFolder() {
        write_file(dir / "layer_1.1001.png", "done");
        write_file(dir / "layer_1.1002.png", "done");
        // The image staging name of an earlier build ("frame 14" to a reader of its end).
        write_file(dir / "layer_1.1003.tmp.18689-14.png", "half");
        // Today's staging names of both writers.
        write_file(aio::detail::image_staging_name(dir / "layer_1.1004.png", 15), "half");
        write_file(aio::detail::temp_name(dir / "layer_1.1005.png", 16), "half");
        // The hidden temporary name of an earlier build.
        write_file(dir / ".layer_1.1006.png.tmp-4711-17.png", "half");
        // A hidden frame of an import still staging, and a track's staging mask.
        write_file(dir / ".layer_1.1007.png", "half");
        write_file(dir / "layer_1.1008.tmp.png", "half");
    }
};

Numbers keys(const std::map<std::int64_t, std::string>& m) {
    Numbers out;
    for (const auto& [k, v] : m) out.insert(k);
    return out;
}

TEST(StagingLeftovers, NoListingTakesALeftoverForAFrame) {
    LayerFolder f;
    const Numbers frames{1001, 1002};
    struct Case {
        const char* listing;
        std::function<Numbers()> list;
        Numbers expected;
    };
    const Case cases[] = {
        {"dir_scan::alpha_frame_files",
         [&] { return keys(tsy::dir_scan::alpha_frame_files(f.dir, tsy::dir_scan::ALPHA_FRAME_EXTS)); }, frames},
        {"dir_scan::count_frames", [&] { return Numbers{tsy::dir_scan::count_frames(f.dir, tsy::dir_scan::FRAME_EXTS)}; },
         Numbers{2}},
        {"continue_plan::alpha_coverage", [&] { return tsy::continue_plan::alpha_coverage(f.dir, {.start_frame = 0}); },
         frames},
        {"continue_plan::existing_mask_frames",
         [&] {
             return tsy::continue_plan::existing_mask_frames(
                 f.dir, {.filename_start_frame = 0, .lo = 0, .hi = 1000000, .layer_id = 1});
         },
         frames},
        {"matte_review::analyze::list_sequence (the strands mix)",
         [&] {
             Numbers out;
             for (const auto& [d, file] : tsy::matte_review::analyze::list_sequence(f.dir)) out.insert(d);
             return out;
         },
         frames},
    };
    for (const Case& c : cases) EXPECT_EQ(c.list(), c.expected) << c.listing;

    // A folder that holds leftovers alone holds no mask frame.
    fs::remove(f.dir / "layer_1.1001.png");
    fs::remove(f.dir / "layer_1.1002.png");
    EXPECT_FALSE(tsy::layer_masks::dir_has_mask_pngs(f.dir));
    EXPECT_TRUE(tsy::continue_plan::alpha_coverage(f.dir, {.start_frame = 0}).empty());
}

TEST(StagingLeftovers, StagingNamesCarryNoFrameNumberAndAreKnown) {
    const fs::path target = "/clip/alpha/Soft/layer_2/layer_2.0005.png";
    for (const fs::path& staged : {aio::detail::image_staging_name(target, 14), aio::detail::temp_name(target, 14)}) {
        const std::string leaf = staged.filename().string();
        SCOPED_TRACE(leaf);
        EXPECT_EQ(staged.parent_path(), target.parent_path());
        EXPECT_EQ(leaf.front(), '.');
        EXPECT_EQ(staged.extension(), ".png");
        EXPECT_FALSE(tsy::frame_naming::parse_disk_number(leaf));
        EXPECT_FALSE(tsy::names::parse_trailing(leaf));
        EXPECT_TRUE(aio::is_staging_name(leaf));
        EXPECT_TRUE(tsy::dir_scan::is_hidden_or_staging(staged.string()));
    }
    // Neither a frame-number extension nor none leaves a number at the end.
    for (const char* name : {"shot.1001", "shot_1001", "record"}) {
        const std::string leaf = aio::detail::temp_name(name, 3).filename().string();
        EXPECT_FALSE(tsy::frame_naming::parse_disk_number(leaf)) << leaf;
        EXPECT_FALSE(tsy::names::parse_trailing(leaf)) << leaf;
    }

    struct Case {
        const char* name;
        bool staging;
    };
    const Case cases[] = {
        {"layer_2.0005.tmp.18689-14.png", true},  {".mask.png.tmp-4711-3.png", true},
        {"layer_1.1001.tmp.png", true},           {"pair_3.tmp.77.2.flo", true},
        {".Harbour_1.tsy.tmp-4711-3.tsy", true},  {"layer_1.1001.png", false},
        {"tmp.1001.png", false},                  {"shot_tmp.1001.png", false},
        {"layer_1.1001.tmpl.png", false},         {"", false},
    };
    for (const Case& c : cases) EXPECT_EQ(aio::is_staging_name(c.name), c.staging) << c.name;
    EXPECT_TRUE(tsy::dir_scan::is_hidden_or_staging(".layer_1.1001.png"));
    EXPECT_FALSE(tsy::dir_scan::is_hidden_or_staging("/a/.b/layer_1.1001.png"));
}

TEST(StagingLeftovers, ASweepRemovesWhatEndedWritersLeftOnly) {
    TempDir tmp{"tsy-sweep"};
    const fs::path dir = tmp.path();
    write_file(dir / "layer_1.1001.png", "done");
    write_file(dir / ".hidden_record.json", "kept");
    // No process runs under this pid.
    write_file(dir / ".layer_1.1002.png.999999999-1.tmp.png", "dead writer");
    write_file(dir / "layer_1.1003.tmp.999999998-4.png", "dead writer, old name");
    write_file(dir / "layer_1.1004.tmp.png", "no pid");
    // This process may still be filling its own.
    write_file(aio::detail::temp_name(dir / "layer_1.1005.png", 9), "mine");
    // pid 1 runs, but started after this file was last written: not its writer.
    write_file(dir / ".layer_1.1006.png.1-2.tmp.png", "reused pid");
    fs::last_write_time(dir / ".layer_1.1006.png.1-2.tmp.png",
                        fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 30));
    // pid 1 ran when this one was written: it may be its writer.
    write_file(dir / ".layer_1.1007.png.1-3.tmp.png", "maybe live");
    fs::create_directories(dir / "folder.tmp.png");
    // A writer of this kernel that ended; one of another kernel (another host sharing the
    // folder, with pids of its own) is left to it.
    const std::string here = aio::kernel_tag();
    const std::string elsewhere = here == "00000000" ? "00000001" : "00000000";
    write_file(dir / (".layer_1.1008.png.999999999-5-" + here + ".tmp.png"), "dead writer here");
    write_file(dir / (".layer_1.1009.png.999999999-6-" + elsewhere + ".tmp.png"), "another host's writer");

    const std::vector<std::string> removed = aio::sweep_staging(dir);
    EXPECT_EQ(std::set<std::string>(removed.begin(), removed.end()),
              (std::set<std::string>{".layer_1.1002.png.999999999-1.tmp.png", "layer_1.1003.tmp.999999998-4.png",
                                     "layer_1.1004.tmp.png", ".layer_1.1006.png.1-2.tmp.png",
                                     ".layer_1.1008.png.999999999-5-" + here + ".tmp.png"}));
    std::set<std::string> left;
    for (const auto& e : fs::directory_iterator(dir)) left.insert(e.path().filename().string());
    EXPECT_EQ(left,
              (std::set<std::string>{"layer_1.1001.png", ".hidden_record.json",
                                     aio::detail::temp_name(dir / "layer_1.1005.png", 9).filename().string(),
                                     ".layer_1.1007.png.1-3.tmp.png", "folder.tmp.png",
                                     ".layer_1.1009.png.999999999-6-" + elsewhere + ".tmp.png"}));
    EXPECT_TRUE(aio::sweep_staging(tmp / "missing").empty());
}

// A file server whose clock is far from this host's (ahead or behind by minutes, hours or a
// day) stamps a live writer's staging file with its own time: the sweep leaves that file,
// and still takes the one the writer's pid left before the writer began. Neither is judged
// by this host's clock against the server's stamp.
TEST(StagingLeftovers, ALiveWritersFileIsToldFromAnEndedOnesWhateverTheFileServersClock) {
    namespace sp = tsy::subprocess;
    using std::chrono::hours;
    using std::chrono::minutes;
    sp::Child writer = sp::spawn({.argv = {"sleep", "60"}, .search_path = true});
    const std::string tag = std::to_string(writer.pid()) + "-7-" + aio::kernel_tag();
    for (const std::chrono::nanoseconds skew : {std::chrono::nanoseconds(-hours(24)), std::chrono::nanoseconds(-hours(1)),
                                                std::chrono::nanoseconds(-minutes(5)), std::chrono::nanoseconds(0),
                                                std::chrono::nanoseconds(minutes(5)), std::chrono::nanoseconds(hours(1)),
                                                std::chrono::nanoseconds(hours(25))}) {
        SCOPED_TRACE(testing::Message() << "file server " << std::chrono::duration<double>(skew).count() << " s off");
        TempDir tmp{"tsy-sweep-skew"};
        const fs::path dir = tmp.path();
        const tsy::server_time::detail::ScopedServerSkew server(skew);
        // Written now by the running writer, and an hour before it began by an earlier
        // process under the same pid; both as that server stamps them.
        const fs::path live = dir / (".layer_1.1001.png." + tag + ".tmp.png");
        const fs::path earlier = dir / (".layer_1.1002.png." + tag + ".tmp.png");
        write_file(live, "being written");
        write_file(earlier, "left behind");
        const auto stamped = fs::last_write_time(live);
        fs::last_write_time(live, stamped + skew);
        fs::last_write_time(earlier, stamped + skew - hours(1));
        const std::vector<std::string> removed = aio::sweep_staging(dir);
        EXPECT_EQ(removed, std::vector<std::string>{earlier.filename().string()});
        EXPECT_TRUE(fs::exists(live));
        std::vector<std::string> left;
        for (const auto& entry : fs::directory_iterator(dir)) left.push_back(entry.path().filename().string());
        EXPECT_EQ(left, std::vector<std::string>{live.filename().string()}) << "the marker is gone too";
    }
    writer.kill();
    writer.wait();
}

// Two hosts over one shared folder, each in namespaces of its own with equal pids and equal
// counts (both forked from one process): every staging or temporary name they make there
// is their own, and neither host's sweep takes the other's live one.
TEST(StagingLeftovers, HostsWithEqualPidsNeverShareOrSweepANameOfTheOther) {
    if (const std::string why = tsy::testing::HostProcess::unavailable(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        std::function<fs::path(const fs::path& dir)> make;  // the name, made in `dir`
    };
    const Case cases[] = {
        {"a temporary name", [](const fs::path& dir) { return aio::detail::temp_name(dir / "layer_1.1001.png", 0); }},
        {"a staged flow", [](const fs::path& dir) { return dir / ("pair_3.tmp." + aio::writer_tag() + ".flo"); }},
        {"a staged proxy frame", [](const fs::path& dir) { return dir / tsy::jpeg_proxy::detail::staging_name(0); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp{"tsy-two-hosts"};
        const fs::path dir = tmp.path();
        const auto host = [&](const std::string& me, const std::string& other) {
            return [&, me, other] {
                if (::getpid() != 2) return 4;  // the second process of its namespace, as on every such host
                const fs::path mine = c.make(dir);
                write_file(mine, "being written");
                write_file(dir / (me + ".name"), mine.filename().string());
                while (!fs::exists(dir / (other + ".name"))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                aio::sweep_staging(dir);
                const bool kept = fs::exists(dir / tsy::testing::read_file(dir / (other + ".name")));
                write_file(dir / (me + ".swept"), "");
                while (!fs::exists(dir / (other + ".swept"))) std::this_thread::sleep_for(std::chrono::milliseconds(5));
                return kept && fs::exists(mine) ? 0 : 3;
            };
        };
        tsy::testing::HostProcess a("hosta", host("a", "b"));
        tsy::testing::HostProcess b("hostb", host("b", "a"));
        EXPECT_EQ(a.wait(), 0);
        EXPECT_EQ(b.wait(), 0);
        EXPECT_NE(tsy::testing::read_file(dir / "a.name"), tsy::testing::read_file(dir / "b.name"));
    }
}

TEST(StagingLeftovers, AProcessIsKnownByItsStartNotItsPidAlone) {
    const auto mine = aio::process_identity(::getpid());
    ASSERT_TRUE(mine);
    EXPECT_EQ(aio::process_identity(::getpid()), mine);
    EXPECT_NE(aio::process_identity(1), mine);
    EXPECT_FALSE(aio::process_identity(999999999));
    const auto started = aio::process_started_at(::getpid());
    ASSERT_TRUE(started);
    const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
    EXPECT_LE(*started, now + 1.0);
    EXPECT_GT(*started, now - 24 * 3600.0);
}

}  // namespace staging_leftovers_test
