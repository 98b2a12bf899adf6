/*
 * Checks the removal of a layer's folders from a clip against real temporary folders, links
 * included. A folder is first judged by owns(), from its place, its container and its stamp; the
 * folders to remove then go to apply() as a DeletionPlan. apply() asks the job gate, moves each
 * entry into a new batch below the clip's trash, lets old batches go by the bounds, and accounts
 * for each entry in its report. The tests compare that report with what is left on disk, both
 * inside the clip and in a folder outside it. The job gate and the flush trace outlive the call
 * they are set for, so each test that sets one clears it again.
 */
#include "backend/base/clip/deletion.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <ctime>
#include <optional>

#include <fmt/format.h>

#include "backend/base/clip/container_record.h"
#include "backend/base/mattes/layer_artifacts.h"
#include "backend/base/clip/win_safe_files.h"
#include "backend/base/core/durable.h"
#include "backend/base/tests/faked_clock.h"
#include "backend/base/tests/link_swaps.h"
#include "backend/base/tests/support.h"

namespace deletion_test {

namespace fs = std::filesystem;
namespace del = tsy::deletion;
using tsy::container_record::Container;
using tsy::testing::TempDir;
using tsy::testing::write_file;

// The tag is the prefix of the per-layer folder names: with "layer", layer 3 has layer_3, and with
// "obj", as the raw store below passes, it has obj_3.
Container keyed(std::string rel, std::string cls, std::string tag = "layer") {
    return Container{.rel = std::move(rel), .cls = std::move(cls), .child = "dir", .tag = std::move(tag)};
}

TEST(Owns, PerLayerFoldersOfKeyedContainers) {
    TempDir tmp;
    const fs::path root = tmp.path();
    const Container soft = keyed("alpha/Soft", "layer-keyed");
    const Container runs = keyed("cleanup/Cleanup", "run-keyed");
    const Container raw = keyed("alpha/Hard/_raw", "layer-keyed", "obj");
    // It has neither a child kind nor a tag, and its class alone must be enough to refuse a folder
    // whose name matches the layer.
    const Container source{.rel = "source", .cls = "source"};
    // Stamps: layer_5 for a live layer, layer_6 for a layer that is gone, layer_7 for live
    // layer "live7" under its own number.
    auto stamp = [&](const std::string& rel, std::int64_t id, const std::string& uid) {
        // Only the stamped folders are made on disk. The other rows name folders that do not
        // exist, so their verdict comes from the path and the container alone.
        fs::create_directories(root / rel);
        tsy::layer_artifacts::stamp_artifact_identity(root / rel, {id, uid}, "mematte");
    };
    stamp("alpha/Soft/layer_5", 5, "other");
    stamp("alpha/Soft/layer_6", 6, "dead");
    stamp("alpha/Soft/layer_7", 7, "live7");
    // Folder number and stamp disagree here on purpose: the folder says 8, the stamp says layer 2.
    // A target without a uid can then be refused only by comparing the two numbers.
    stamp("alpha/Soft/layer_8", 2, "live2");
    struct Case {
        const char* what;
        std::string folder;
        const Container* container;
        del::LayerFootprint target;
        bool expected;
    };
    // The stamp is weighed against the uids still alive. layer_5 is stamped "other", which is
    // alive and is not the target's "mine", so it is refused although the number fits; layer_6 is
    // stamped "dead", which is not among the live ones, so the number decides and it is owned.
    // Without a uid in the target, a live stamp is accepted when its number is the target's (7 and
    // 7) and refused when it is not (2 against 8).
    const Case cases[] = {
        {"no container", "notes/layer_3", nullptr, {3, "mine"}, false},
        {"protected class", "source/layer_3", &source, {3, "mine"}, false},
        {"unstamped folder of the layer", "alpha/Soft/layer_3", &soft, {3, "mine"}, true},
        {"another layer's number", "alpha/Soft/layer_4", &soft, {3, "mine"}, false},
        {"the container itself", "alpha/Soft", &soft, {3, "mine"}, false},
        {"deeper than a layer folder", "alpha/Soft/layer_3/sub", &soft, {3, "mine"}, false},
        {"no layer tag", "alpha/Soft/prompts", &soft, {3, "mine"}, false},
        {"stamped for another live layer", "alpha/Soft/layer_5", &soft, {5, "mine"}, false},
        {"stamped for a removed layer", "alpha/Soft/layer_6", &soft, {6, "mine"}, true},
        {"stamped for this layer, any case", "alpha/Soft/layer_7", &soft, {7, " LIVE7 "}, true},
        {"no uid, live stamp under its own number", "alpha/Soft/layer_7", &soft, {7, ""}, true},
        {"no uid, live stamp of another number", "alpha/Soft/layer_8", &soft, {8, ""}, false},
        {"a run below a run-keyed layer folder", "cleanup/Cleanup/layer_3/v001", &runs, {3, ""}, true},
        {"two levels below a run", "cleanup/Cleanup/layer_3/v001/x", &runs, {3, ""}, false},
        {"object store of the layer", "alpha/Hard/_raw/obj_3", &raw, {3, ""}, true},
        {"outside the clip root", "../elsewhere/layer_3", &soft, {3, ""}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The live uids are the same in every row and include the target's own "mine", so being
        // alive does not by itself refuse a folder; being alive under another uid does.
        auto [ok, reason] = del::owns(root / c.folder, {.clip_root = root,
                                                        .target = c.target,
                                                        .live_uids = {"mine", "other", "live7", "live2"},
                                                        .container = c.container});
        EXPECT_EQ(ok, c.expected) << reason;
        // A reason is due with a yes as well as with a no.
        EXPECT_FALSE(reason.empty());
    }
}

// The two checks share the work: _crosses_link looks at the folders above the last name,
// is_reparse_point at the last name itself. A caller that wants to know whether a path is reached
// without links needs both.
TEST(CrossesLink, ChecksTheFoldersBetweenRootAndPath) {
    TempDir tmp;
    const fs::path root = tmp / "clip";
    fs::create_directories(root / "alpha/Hard");
    fs::create_directories(tmp / "real/Hard");
    fs::create_directory_symlink(tmp / "real", root / "linked");
    fs::create_directory_symlink(tmp / "real/Hard", root / "alpha/Soft");
    EXPECT_FALSE(del::_crosses_link(root, root / "alpha/Hard"));
    EXPECT_FALSE(del::_crosses_link(root, root / "alpha/Soft"));  // the path itself is judged by is_reparse_point
    EXPECT_TRUE(del::is_reparse_point(root / "alpha/Soft"));
    EXPECT_TRUE(del::_crosses_link(root, root / "linked/Hard"));
    // layer_1 does not exist in the link's target; the link above it is enough for the answer.
    EXPECT_TRUE(del::_crosses_link(root, root / "alpha/Soft/layer_1"));
    EXPECT_TRUE(del::_crosses_link(root, tmp / "real/Hard"));  // not below the root
    // A missing path is no link, and asking about it raises nothing.
    EXPECT_FALSE(del::is_reparse_point(root / "missing"));
}

// Tree removal never reaches through a link and reports what stayed.
TEST(RemoveTree, RemovesInPlaceWithoutFollowingLinks) {
    TempDir tmp;
    const fs::path tree = tmp / "scratch";
    write_file(tree / "a.sup", "a");
    write_file(tree / "deep/b.sup", "b");
    write_file(tmp / "outside/keep.txt", "keep");
    fs::create_directory_symlink(tmp / "outside", tree / "deep/linked");
    // One link to a folder and one to a file, because a removal that follows links would do
    // different harm through each: empty the outside folder, or delete the outside file.
    fs::create_symlink(tmp / "outside/keep.txt", tree / "file-link");
    std::vector<std::string> errors;
    // The list runs on over all the calls below, so the single error expected at the end also
    // shows that the missing tree and the linked root reported nothing.
    auto on_error = [&](const fs::path& p, const std::string& why) { errors.push_back(p.string() + ": " + why); };
    EXPECT_TRUE(del::_remove_tree(tree, on_error));
    EXPECT_FALSE(fs::exists(fs::symlink_status(tree)));
    EXPECT_TRUE(fs::exists(tmp / "outside/keep.txt"));
    EXPECT_TRUE(errors.empty());

    // A tree that is already gone counts as removed, so a removal can be repeated.
    EXPECT_TRUE(del::_remove_tree(tmp / "missing", on_error));
    fs::create_directory_symlink(tmp / "outside", tmp / "link-root");
    EXPECT_TRUE(del::_remove_tree(tmp / "link-root", on_error));
    // symlink_status looks at the name itself. Plain exists() follows a link, and would call a
    // link left behind with its target gone a missing path.
    EXPECT_FALSE(fs::exists(fs::symlink_status(tmp / "link-root")));
    EXPECT_TRUE(fs::exists(tmp / "outside/keep.txt")) << "a linked root loses only the link";

    // A plain file given as the root is refused and left in place, with one error: only folders,
    // and links standing in the root's place, are taken.
    EXPECT_FALSE(del::_remove_tree(tmp / "outside/keep.txt", on_error));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_NE(errors[0].find("not a folder"), std::string::npos);
    EXPECT_TRUE(fs::exists(tmp / "outside/keep.txt"));
}

// Gives each test a clip root inside a temporary folder, which leaves room beside the clip for the
// folders that must not be touched.
class Apply : public ::testing::Test {
protected:
    TempDir tmp;
    fs::path root = tmp / "clip";
    // Container, class and owner are the same whatever `rel` says, so entries within one plan
    // differ by their path alone.
    del::DeletionItem item(const std::string& rel) {
        return del::DeletionItem{.path = root / rel, .container = "alpha/Soft", .cls = "layer-keyed", .owner_id = 3,
                                 .proof = "test"};
    }
    del::DeletionPlan plan(std::vector<del::DeletionItem> items) {
        return del::DeletionPlan{.root = root, .layers = {{3, "uid3"}}, .paths = std::move(items)};
    }
};

// Six entries, each with its own fate: one is moved, one is missing, four are kept. They must add
// up, so that no entry drops out of the report unseen.
TEST_F(Apply, MovesIntoTheTrashAndReportsWhatItKept) {
    write_file(root / "alpha/Soft/layer_3/a.png", "a");
    write_file(tmp / "outside/layer_3/b.png", "b");
    fs::create_directories(root / "alpha/Hard");
    fs::create_directory_symlink(tmp / "outside/layer_3", root / "alpha/Hard/layer_3");
    // Here the link is a folder above the entry, where for alpha/Hard/layer_3 it is the entry
    // itself. Both lead to the same outside folder and both must be refused.
    fs::create_directory_symlink(tmp / "outside", root / "alpha/Pre_Soft");
    write_file(root / ".tessaly/trash/old/x", "x");
    const auto report = del::apply(plan({item("alpha/Soft/layer_3"), item("alpha/Soft/layer_9"),
                                         item("alpha/Hard/layer_3"), item("alpha/Pre_Soft/layer_3"),
                                         item("../outside/layer_3"), item(".tessaly/trash/old")}),
                                   {});
    EXPECT_TRUE(report.blocked_by_job.empty());
    // Entries that were kept do not make the removal a failed one: `removed` is true here with
    // four of six still in place.
    EXPECT_TRUE(report.removed);
    EXPECT_FALSE(report.deferred);
    EXPECT_EQ(report.moved, std::vector<fs::path>{root / "alpha/Soft/layer_3"});
    // An entry that is not there is listed apart from the kept ones, since nothing stands in its
    // way.
    EXPECT_EQ(report.missing, std::vector<fs::path>{root / "alpha/Soft/layer_9"});
    ASSERT_EQ(report.kept.size(), 4u);
    EXPECT_EQ(report.kept[0].second, del::KEPT_REPARSE);   // a link itself
    EXPECT_EQ(report.kept[1].second, del::KEPT_REPARSE);   // reached through a link
    EXPECT_EQ(report.kept[2].second, del::KEPT_OUTSIDE);
    EXPECT_EQ(report.kept[3].second, del::KEPT_IN_TRASH);
    ASSERT_TRUE(report.trash_dir);
    EXPECT_EQ(report.trash_dir->parent_path(), root / ".tessaly/trash");
    // Below the batch an entry keeps its path relative to the clip root, so it can be told where
    // it came from, and layer_3 of two containers would not collide.
    EXPECT_EQ(tsy::testing::read_file(*report.trash_dir / "alpha/Soft/layer_3/a.png"), "a");
    EXPECT_FALSE(fs::exists(root / "alpha/Soft/layer_3"));
    EXPECT_TRUE(fs::exists(tmp / "outside/layer_3/b.png"));
}

// A trash (or the service folder that holds it) linked out of the clip would carry the
// removed entries out of the project: they are kept, with the refusal as the reason.
TEST_F(Apply, ALinkedTrashKeepsEverythingWhereItIs) {
    for (const std::string linked : {".tessaly/trash", ".tessaly"}) {
        SCOPED_TRACE(linked);
        // remove_all takes a link away without following it, so the second round starts without
        // the first one's linked trash.
        fs::remove_all(root);
        fs::remove_all(tmp / "outside");
        write_file(root / "alpha/Soft/layer_3/a.png", "a");
        fs::create_directories(tmp / "outside");
        // For ".tessaly/trash" this makes the service folder; for ".tessaly" it is the clip root
        // itself, which the entry's file has already made.
        fs::create_directories((root / linked).parent_path());
        fs::create_directory_symlink(tmp / "outside", root / linked);
        const auto report = del::apply(plan({item("alpha/Soft/layer_3")}), {});
        EXPECT_TRUE(report.moved.empty());
        ASSERT_EQ(report.kept.size(), 1u);
        EXPECT_NE(report.kept[0].second.find("leads out of the clip root"), std::string::npos) << report.kept[0].second;
        EXPECT_EQ(tsy::testing::read_file(root / "alpha/Soft/layer_3/a.png"), "a");
        // Not even an empty batch folder may have been made through the link.
        EXPECT_TRUE(fs::is_empty(tmp / "outside"));
    }
}

// A removal into the clip's trash, met as a colleague on a shared project would meet it: as
// the trash's new batch folder appears, the entry's folder, the trash, or the batch itself is
// moved aside and a link to a folder outside put at its name. Nothing outside changes in any
// row (neither the outside folder's own layer nor an old removal there); the entry lands in
// the batch held, or, when the batch's own name was swapped before it was held, stays where
// it was, kept with a refusal naming the batch.
TEST_F(Apply, NoFolderTheRemovalMakesOrMovesFromIsReachedThroughASwappedName) {
    enum class Swapped { entry_folder, trash, batch };
    struct Case {
        const char* name;
        Swapped swapped;
    };
    const Case cases[] = {{"the entry's folder", Swapped::entry_folder},
                          {"the trash", Swapped::trash},
                          {"the new batch", Swapped::batch}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(root);
        fs::remove_all(tmp / "outside");
        write_file(root / "alpha/Soft/layer_3/a.png", "a");
        fs::create_directories(root / ".tessaly/trash");
        const fs::path outside = tmp / "outside";
        // It bears the entry's own name, so once alpha/Soft is swapped for a link, the path
        // alpha/Soft/layer_3 resolves to this folder. A move made by path would take it away.
        write_file(outside / "layer_3/b.png", "theirs");
        write_file(outside / "20200101-000000-1-1-0/x.png", "an old removal of theirs");
        // Set after the file is written, because adding a name to a folder renews the folder's
        // time. At forty days old it is the sort of entry a pruning by age goes for, should it
        // reach this folder through the swapped trash.
        fs::last_write_time(outside / "20200101-000000-1-1-0",
                            fs::file_time_type::clock::now() - std::chrono::hours(24 * 40));
        const auto before = tsy::testing::tree_of(outside);
        const fs::path trash = root / ".tessaly/trash";
        fs::path held_trash = trash, entry_folder = root / "alpha/Soft";
        bool swapped = false;
        // The flush trace serves as the moment to strike: it is called from within apply(), and
        // the swap is made at the first flush that finds a batch in the trash. `swapped` keeps it
        // to one swap, as later flushes call the hook again.
        tsy::durable::detail::set_trace([&](tsy::durable::detail::Flush, int) {
            std::error_code ec;
            if (swapped || !fs::is_directory(trash, ec)) return;
            std::optional<fs::path> batch;
            // The trash starts empty in each row, so the one real folder without a leading dot is
            // the batch just made.
            for (const auto& e : fs::directory_iterator(trash))
                if (e.is_directory() && !e.is_symlink() && !e.path().filename().string().starts_with("."))
                    batch = e.path();
            if (!batch) return;
            swapped = true;
            if (c.swapped == Swapped::entry_folder) tsy::testing::swap_for_link(entry_folder, outside);
            // The trash moved aside is where the held batch goes on living, so its new place is
            // kept for the check at the end; the old path now leads outside.
            if (c.swapped == Swapped::trash) held_trash = tsy::testing::swap_for_link(trash, outside);
            if (c.swapped == Swapped::batch) tsy::testing::swap_for_link(*batch, outside);
        });
        const auto report = del::apply(plan({item("alpha/Soft/layer_3")}), {});
        // The hook refers to variables of this row, so it is taken off before they go, and before
        // the next row lays out its folders.
        tsy::durable::detail::set_trace({});
        // Without this a row in which the hook never found a batch would pass having tested
        // nothing.
        EXPECT_TRUE(swapped);
        EXPECT_EQ(tsy::testing::tree_of(outside), before);
        if (c.swapped == Swapped::batch) {
            EXPECT_TRUE(report.moved.empty());
            EXPECT_EQ(report.kept.size(), 1u);
            if (!report.kept.empty()) {
                // The slash after the trash's path makes the text name something inside the trash,
                // the batch, and not just the trash itself.
                EXPECT_NE(report.kept[0].second.find(trash.string() + "/"), std::string::npos) << report.kept[0].second;
            }
            EXPECT_EQ(tsy::testing::read_file(root / "alpha/Soft/layer_3/a.png"), "a");
            continue;
        }
        // The report gives the path as planned, even in the row where alpha/Soft has been moved
        // aside and that path now leads through a link.
        EXPECT_EQ(report.moved, std::vector<fs::path>{root / "alpha/Soft/layer_3"});
        if (!report.trash_dir) {
            ADD_FAILURE() << "nothing moved into the trash";
            continue;
        }
        // The batch is looked up by its name below the place the trash really is: the folder moved
        // aside in the trash row, the usual path in the entry row.
        EXPECT_EQ(tsy::testing::read_file(held_trash / report.trash_dir->filename() / "alpha/Soft/layer_3/a.png"), "a");
    }
}

// The trash keeps its bound: older removals go by age, then oldest first until what stays
// fits the size; the removal just made goes last, only when it alone overfills the trash.
TEST(TrashBound, OlderRemovalsGoByAgeThenBySize) {
    struct Removal {
        const char* name;
        int age_days;
        std::size_t bytes;
    };
    struct Case {
        const char* what;
        del::TrashBound bound;
        std::vector<Removal> removals;  // the last one is the removal just made
        std::vector<std::string> dropped;
    };
    constexpr double kDay = 86400.0;
    // A bound of 0 means no bound. For the size row, four removals of 100 bytes make 400 against
    // 250: dropping a leaves 300, still too much, dropping b leaves 200, which fits, so c stays.
    // In the row after it, 110 bytes stand against 50: a goes first, the 100 left are still too
    // many, and so the new removal goes as well.
    const Case cases[] = {
        {"within both bounds", {.max_age_s = 14 * kDay, .max_bytes = 1000}, {{"a", 3, 100}, {"b", 1, 100}, {"new", 0, 100}}, {}},
        {"too old", {.max_age_s = 14 * kDay, .max_bytes = 0}, {{"a", 30, 10}, {"b", 15, 10}, {"c", 2, 10}, {"new", 0, 10}}, {"a", "b"}},
        {"too big, oldest first", {.max_age_s = 0, .max_bytes = 250}, {{"a", 3, 100}, {"b", 2, 100}, {"c", 1, 100}, {"new", 0, 100}}, {"a", "b"}},
        {"the new removal alone is past the size", {.max_age_s = 0, .max_bytes = 50}, {{"a", 1, 10}, {"new", 0, 100}}, {"a", "new"}},
        {"no bounds", {.max_age_s = 0, .max_bytes = 0}, {{"a", 300, 1000}, {"new", 0, 1000}}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir tmp;
        const fs::path trash = tmp / ".tessaly/trash";
        const auto now = fs::file_time_type::clock::now();
        for (const Removal& r : c.removals) {
            write_file(trash / r.name / "alpha/frame.exr", std::string(r.bytes, 'x'));
            // A removal's age is the time of its own folder. It has to be set after the content is
            // written, since making alpha inside would set it to now.
            fs::last_write_time(trash / r.name, now - std::chrono::hours(24 * r.age_days));
        }
        write_file(tmp / "outside/keep.txt", "keep");
        fs::create_directory_symlink(tmp / "outside", trash / "linked");  // never followed nor counted
        // The last argument names the removal just made, which is what puts it last in line.
        const auto pruned = del::prune_trash(trash, c.bound, trash / "new");
        std::vector<std::string> dropped;
        for (const fs::path& p : pruned.removed) dropped.push_back(p.filename().string());
        // The order is compared too: the list must run from the oldest to the newest.
        EXPECT_EQ(dropped, c.dropped);
        for (const Removal& r : c.removals) {
            const bool gone = std::find(c.dropped.begin(), c.dropped.end(), r.name) != c.dropped.end();
            EXPECT_EQ(fs::exists(trash / r.name), !gone) << r.name;
        }
        EXPECT_EQ(tsy::testing::read_file(tmp / "outside/keep.txt"), "keep");
    }
}

// A host whose clock is a day ahead of the trash's file server, or behind it, judges the
// removals in the trash by the server's stamps alone: a colleague's removal of a minute
// ago stays, a removal the server stamped two days ago goes, and a new removal is named by
// the server's time.
TEST(TrashBound, AgesAndNamesComeFromTheFileServerWhateverThisHostsClockSays) {
    TSY_AT_FAKED_CLOCKS("+25h", "+5m", "-5m", "-25h");
    TempDir tmp;
    const fs::path trash = tmp / ".tessaly/trash";
    fs::create_directories(trash);
    const auto server_now = [&] {
        // The time is read from the stamp of a file just written, not from a clock call. The probe
        // lies beside the trash, so it is not counted among the removals.
        write_file(tmp / "probe", "");
        return fs::last_write_time(tmp / "probe");
    };
    const auto stamp = server_now();
    // The test means something only while the host's clock and the files' stamps really differ;
    // the smallest shift asked for is five minutes, well past this minute.
    ASSERT_GT(std::abs(tsy::testing::clock_ahead_of_files(tmp.path()).count()), 60.0);
    struct Removal {
        const char* name;
        std::chrono::seconds age;  // before the server's time now
        bool stays;
    };
    // The bound below is one day. Judged by a host clock 25 hours ahead, the removal of a minute
    // ago would seem over a day old and go; judged by one 25 hours behind, the one of 48 hours
    // would seem 23 hours old and stay.
    const Removal removals[] = {
        {"20261230-100000-a", std::chrono::seconds(60), true},
        {"20261230-090000-b", std::chrono::hours(20), true},
        {"20261228-100000-c", std::chrono::hours(48), false},
    };
    for (const Removal& r : removals) {
        write_file(trash / r.name / "alpha/frame.exr", "x");
        fs::last_write_time(trash / r.name, stamp - r.age);
    }
    const auto pruned = del::prune_trash(trash, {.max_age_s = 86400.0, .max_bytes = 0, .min_free_bytes = 0});
    ASSERT_EQ(pruned.removed.size(), 1u);
    EXPECT_EQ(pruned.removed[0].filename(), "20261228-100000-c");
    for (const Removal& r : removals) EXPECT_EQ(fs::exists(trash / r.name), r.stays) << r.name;
    EXPECT_EQ(pruned.kept_count, 2u) << "the marker that read the server's time is no removal and is gone";
    // This counts whatever lies in the trash, hidden names included, so a marker left behind would
    // show.
    EXPECT_EQ(std::distance(fs::directory_iterator(trash), fs::directory_iterator()), 2);

    // Writes a file time as local time in the form a batch name begins with. The fields run from
    // year to second at fixed width, so comparing two such texts as strings compares the times.
    const auto local = [](fs::file_time_type t) {
        const std::time_t s = std::chrono::system_clock::to_time_t(
            std::chrono::time_point_cast<std::chrono::system_clock::duration>(std::chrono::file_clock::to_sys(t)));
        std::tm tm{};
        ::localtime_r(&s, &tm);
        char text[32];
        std::strftime(text, sizeof text, "%Y%m%d-%H%M%S", &tm);
        return std::string(text);
    };
    // The server's time is read before and after the batch is made, and the name must fall between
    // the two; an exact match would fail whenever a second ticks over in between. Only the first
    // 15 characters are compared, as the rest of the name is not time.
    const std::string before = local(server_now());
    const fs::path batch = tsy::win_safe_files::new_trash_batch(trash);
    const std::string after = local(server_now());
    const std::string named = batch.filename().string().substr(0, before.size());
    EXPECT_TRUE(named >= before && named <= after) << named << " not within " << before << " .. " << after;
}

// Through the removal itself, with the bound from the application settings; and a removal
// asked to free its room outright keeps nothing in the trash.
TEST_F(Apply, TheTrashKeepsTheBoundTheSettingsGive) {
    tsy::testing::ScopedEnv env("XDG_CONFIG_HOME", (tmp / "config").string());
    // 0.02 MB is some 20 thousand bytes. Two removals of 8000 make 16000 and fit; the third makes
    // 24000, so the oldest goes and two remain.
    write_file(tmp / "config/Tessaly/settings.json", R"({"trash/max_mb": 0.02, "trash/max_age_days": 30})");
    for (int i = 0; i < 3; ++i) {
        write_file(root / "alpha/Soft/layer_3/frame.exr", std::string(8000, 'x'));
        const auto report = del::apply(plan({item("alpha/Soft/layer_3")}), {});
        ASSERT_TRUE(report.trash_dir);
        EXPECT_EQ(tsy::testing::read_file(*report.trash_dir / "alpha/Soft/layer_3/frame.exr").size(), 8000u);
        EXPECT_EQ(report.trash_dropped.size(), i < 2 ? 0u : 1u) << "removal " << i;
    }
    std::size_t kept = 0;
    for (const auto& e : fs::directory_iterator(root / ".tessaly/trash")) kept += e.is_directory();
    EXPECT_EQ(kept, 2u);

    write_file(root / "alpha/Soft/layer_3/frame.exr", "unfinished");
    // An outright removal makes no batch, and it leaves the two already in the trash alone.
    const auto outright = del::apply(plan({item("alpha/Soft/layer_3")}), {}, {.outright = true});
    EXPECT_TRUE(outright.removed);
    EXPECT_FALSE(outright.trash_dir);
    EXPECT_FALSE(fs::exists(root / "alpha/Soft/layer_3"));
    kept = 0;
    for (const auto& e : fs::directory_iterator(root / ".tessaly/trash")) kept += e.is_directory();
    EXPECT_EQ(kept, 2u);
}

// A removal that must free room (the trash over its size, or the disk short of room) lets go
// of older removals first and then of what it has just removed, and says what the trash kept.
// The disk here holds the clip alone: moving into the trash frees nothing, dropping does.
TEST_F(Apply, ARemovalThatMustFreeRoomKeepsNothingThatOverfills) {
    tsy::testing::ScopedEnv env("XDG_CONFIG_HOME", (tmp / "config").string());
    // Counts the whole clip with its trash. A move into the trash leaves this sum as it was and
    // only a drop lowers it, which is how the disk below behaves.
    const auto clip_bytes = [&] {
        std::uintmax_t total = 0;
        for (const auto& e : fs::recursive_directory_iterator(root))
            if (e.is_regular_file()) total += e.file_size();
        return total;
    };
    struct Case {
        const char* what;
        double max_mb;                        // the settings' size bound; 0: none
        std::optional<std::uintmax_t> spare;  // room on the disk past the floor; none: unknown
        std::vector<std::size_t> older;       // older removals, oldest first
        std::size_t removed_now;
        std::size_t dropped;  // older removals let go
        bool freed_outright;
    };
    constexpr std::uintmax_t kRoomy = std::uintmax_t{1} << 40;
    // The disk is short once the clip holds more than `spare`, the 200 bytes of notes included.
    // With 2500 to spare, 1000 + 1000 + 1000 + 200 = 3200 is too much, and dropping the oldest
    // leaves 2200, enough. With 500 to spare and two older ones of 300, the clip goes from 1800 to
    // 1500 to 1200, still too much, so the new removal goes too.
    const Case cases[] = {
        {"room and within the bound", 1, kRoomy, {100}, 100, 0, false},
        {"unknown free room is never short", 0, std::nullopt, {100}, 100, 0, false},
        {"the new removal alone is over the size", 0.001, kRoomy, {100, 100}, 2000, 2, true},
        {"disk short, an older removal frees enough", 0, 2500, {1000, 1000}, 1000, 1, false},
        {"disk short, nothing older to drop", 0, 500, {}, 1000, 0, true},
        {"disk short after every older removal", 0, 500, {300, 300}, 1000, 2, true},
    };
    const std::string notes(200, 'n');
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Takes the trash of the row before with it, so each row counts its own batches alone.
        fs::remove_all(root);
        write_file(tmp / "config/Tessaly/settings.json",
                   fmt::format(R"({{"trash/max_mb": {}, "trash/max_age_days": 30}})", c.max_mb));
        const auto now = fs::file_time_type::clock::now();
        for (std::size_t i = 0; i < c.older.size(); ++i) {
            const fs::path older = root / ".tessaly/trash" / fmt::format("older_{}", i);
            write_file(older / "alpha/Soft/layer_3/frame.exr", std::string(c.older[i], 'o'));
            // Hours apart, to give a clear order, and far below the 30 days of the settings, so
            // that no removal here goes by age.
            fs::last_write_time(older, now - std::chrono::hours(10 - static_cast<int>(i)));
        }
        write_file(root / "alpha/Soft/layer_3/frame.exr", std::string(c.removed_now, 'x'));
        write_file(root / "alpha/Soft/layer_3.bak/notes.txt", notes);  // the user's look-alike
        // The free room is worked out anew at each call, so apply() sees the room that each drop
        // has made.
        del::detail::ScopedFreeSpaceOverride disk([&](const fs::path&) -> std::optional<std::uintmax_t> {
            if (!c.spare) return std::nullopt;
            const std::uintmax_t room = del::TRASH_MIN_FREE_BYTES + *c.spare;
            // The sizes are unsigned: without the min, a clip larger than the disk would wrap
            // round to an enormous free room instead of none.
            return room - std::min(room, clip_bytes());
        });

        const auto report = del::apply(plan({item("alpha/Soft/layer_3")}), {});
        EXPECT_TRUE(report.removed);
        EXPECT_FALSE(fs::exists(root / "alpha/Soft/layer_3"));
        EXPECT_EQ(tsy::testing::read_file(root / "alpha/Soft/layer_3.bak/notes.txt"), notes);
        EXPECT_EQ(report.freed_outright, c.freed_outright);
        // The batch folder is reported only while it still holds the removal; after an outright
        // freeing there is no place to point to, though `removed` stays true.
        EXPECT_EQ(report.trash_dir.has_value(), !c.freed_outright);
        if (report.trash_dir) {
            EXPECT_EQ(tsy::testing::read_file(*report.trash_dir / "alpha/Soft/layer_3/frame.exr").size(),
                      c.removed_now);
        }
        std::vector<std::string> dropped;
        for (const fs::path& p : report.trash_dropped) dropped.push_back(p.filename().string());
        std::vector<std::string> oldest_first;
        for (std::size_t i = 0; i < c.dropped; ++i) oldest_first.push_back(fmt::format("older_{}", i));
        EXPECT_EQ(dropped, oldest_first);

        std::size_t kept = 0;
        std::uintmax_t kept_bytes = 0;
        // The iterator throws on a missing folder, so the trash itself has to remain even in the
        // rows that empty it.
        for (const auto& e : fs::directory_iterator(root / ".tessaly/trash")) {
            ++kept;
            for (const auto& f : fs::recursive_directory_iterator(e.path()))
                if (f.is_regular_file()) kept_bytes += f.file_size();
        }
        EXPECT_EQ(report.trash_kept_count, kept);
        EXPECT_EQ(report.trash_kept_bytes, kept_bytes);
        // The older removals plus the new one, less what was let go. For the last row that is 2 +
        // 1 - 2 - 1 = 0.
        EXPECT_EQ(kept, c.older.size() + 1 - c.dropped - (c.freed_outright ? 1 : 0));
    }
}

TEST_F(Apply, TheJobGateRefusesTheWholePlan) {
    write_file(root / "alpha/Soft/layer_3/a.png", "a");
    // Only the addresses of these two count: the gate below tells one job from the other by
    // comparing pointers, and neither callback reads the job it is given.
    const int running = 0, idle = 0;
    const auto* a = reinterpret_cast<const tsy::workline::GPUJob*>(&running);
    const auto* b = reinterpret_cast<const tsy::workline::GPUJob*>(&idle);
    // The null entry in the middle is passed over: three entries, yet only two blocking jobs are
    // reported below.
    const std::vector<const tsy::workline::GPUJob*> jobs{a, nullptr, b};

    // Without a gate nothing can tell what a job writes: each one blocks.
    auto unread = del::apply(plan({item("alpha/Soft/layer_3")}), jobs, {.clip_name = "Shot"});
    EXPECT_EQ(unread.blocked_by_job, (std::vector<std::string>{"an unidentified job", "an unidentified job"}));

    // Keeps the last query the gate was given, to show that it carries the plan's layers and
    // containers and the clip's name from the options.
    del::GateQuery asked;
    del::set_job_gate({.blocks = [&](const tsy::workline::GPUJob& job, const del::GateQuery& q) {
                           asked = q;
                           return &job == a;
                       },
                       .describe = [](const tsy::workline::GPUJob&) { return std::string("SAM3_TRACK job"); }});
    // One blocking job is enough to refuse the plan whole, and only that job is named; the idle
    // one, which the gate let pass, is not.
    auto blocked = del::apply(plan({item("alpha/Soft/layer_3")}), jobs, {.clip_name = "Shot"});
    EXPECT_EQ(blocked.blocked_by_job, std::vector<std::string>{"SAM3_TRACK job"});
    EXPECT_FALSE(blocked.removed);
    EXPECT_TRUE(fs::exists(root / "alpha/Soft/layer_3"));
    EXPECT_EQ(asked.layer_ids, std::vector<std::int64_t>{3});
    EXPECT_EQ(asked.layer_uids, std::vector<std::string>{"uid3"});
    EXPECT_EQ(asked.clip_name, "Shot");
    EXPECT_EQ(asked.containers, std::vector<std::string>{"alpha/Soft"});

    // With the idle job alone the same plan goes through, and the batch is made directly below the
    // trash folder given in the options, in place of the clip's own.
    auto passed = del::apply(plan({item("alpha/Soft/layer_3")}), std::vector<const tsy::workline::GPUJob*>{b},
                             {.trash_root = tmp / "bin"});
    EXPECT_TRUE(passed.removed);
    EXPECT_EQ(passed.trash_dir->parent_path(), tmp / "bin");
    // The gate refers to `asked` and `a`, which end with this test, and it would otherwise stay
    // set for the tests that follow.
    del::set_job_gate({});
}

}  // namespace deletion_test
