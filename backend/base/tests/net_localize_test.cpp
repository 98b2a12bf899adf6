// The clip I/O scope: in place by default, the copying form's working copy and its sync,
// the seeding of an output folder, the slot that chooses the form, and relative folders
// that would leave the clip.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "backend/base/clip/net_localize.h"
#include "backend/base/core/durable.h"
#include "backend/base/tests/link_swaps.h"
#include "backend/base/tests/support.h"

namespace net_localize_test {

namespace fs = std::filesystem;
namespace nl = tsy::net_localize;

TEST(LocalizedClipIO, InPlaceHandsPathsBackAndWritesUnderTheRoot) {
    tsy::testing::TempDir tmp{"localize"};
    auto io = nl::localized_clip_io(tmp.path());
    // The folder was never made: the in-place form returns the path as given and neither checks
    // nor creates an input.
    EXPECT_EQ(io->input(tmp / "frames"), tmp / "frames");
    EXPECT_EQ(io->output_dir("alpha/mematte"), tmp / "alpha/mematte");
    EXPECT_TRUE(fs::is_directory(tmp / "alpha/mematte"));
    // Refused are a path that climbs out at once, an absolute one, one that climbs out after going
    // in ("alpha/../../x" comes to "../x") and an empty one, which would be the clip itself.
    for (const char* bad : {"../elsewhere", "/abs", "alpha/../../x", ""})
        EXPECT_THROW(io->output_dir(bad), std::invalid_argument) << bad;
}

TEST(LocalizedClipIO, TheCopyingFormWorksOnACopyAndSyncsOnlyWhenAsked) {
    tsy::testing::TempDir tmp{"localize"};
    // Points TMPDIR into the test's own folder, so that a temporary folder looked up through the
    // environment lies there.
    tsy::testing::ScopedEnv env{{"TMPDIR", (tmp / "scratch").string()}};
    fs::create_directories(tmp / "scratch");
    fs::create_directories(tmp / "clip/frames");
    tsy::testing::write_file(tmp / "clip/frames/f.1.png", "one");
    // Kept outside the scope, so the working copy's path can still be checked once its owner is
    // gone.
    fs::path work;
    {
        // While the guard lives, localized_clip_io builds the copying form. It is declared before
        // io and so outlives it, and its end puts the former choice back.
        nl::ClipIOFactoryGuard guard([](const fs::path& root) { return std::make_unique<nl::CopyingClipIO>(root); });
        auto io = nl::localized_clip_io(tmp / "clip");
        const fs::path local = io->input(tmp / "clip/frames");
        EXPECT_NE(local, tmp / "clip/frames");
        EXPECT_EQ(tsy::testing::read_file(local / "f.1.png"), "one");
        const fs::path out = io->output_dir("alpha/mematte");
        work = out;
        tsy::testing::write_file(out / "a.1.png", "alpha");
        // Output stays in the working copy until sync is called for that folder.
        EXPECT_FALSE(fs::exists(tmp / "clip/alpha/mematte/a.1.png"));
        io->sync("alpha/mematte");
        EXPECT_EQ(tsy::testing::read_file(tmp / "clip/alpha/mematte/a.1.png"), "alpha");
        // The exact list shows that the sync leaves no staging file beside the result.
        EXPECT_EQ(tsy::testing::names_in(tmp / "clip/alpha/mematte"), (std::vector<std::string>{"a.1.png"}));
    }
    EXPECT_FALSE(fs::exists(work)) << "the working copy goes with the scope";
    EXPECT_EQ(nl::localized_clip_io(tmp / "clip")->input(tmp / "x"), tmp / "x") << "the guard restored the slot";
}

// A seeded output folder starts as the clip's folder, markers in layer subfolders included,
// and never takes a file over that the run has written into its copy since.
TEST(LocalizedClipIO, TheCopyingFormSeedsAnOutputFolderOnlyWhenAsked) {
    tsy::testing::TempDir tmp{"localize"};
    tsy::testing::ScopedEnv env{{"TMPDIR", (tmp / "scratch").string()}};
    fs::create_directories(tmp / "scratch");
    const fs::path clip = tmp / "clip";
    tsy::testing::write_file(clip / "alpha/vv/layer_1/layer_1.1001.png", "earlier");
    tsy::testing::write_file(clip / "alpha/vv/layer_1/.marker.json", "{}");
    tsy::testing::write_file(clip / "alpha/other/a.png", "other");
    // Five hours back, so a copy stamped with the current time could not match by chance.
    const auto stamped = fs::last_write_time(clip / "alpha/vv/layer_1/layer_1.1001.png") - std::chrono::hours(5);
    fs::last_write_time(clip / "alpha/vv/layer_1/layer_1.1001.png", stamped);

    nl::CopyingClipIO io(clip);
    const fs::path plain = io.output_dir("alpha/other");
    EXPECT_TRUE(tsy::testing::names_in(plain).empty()) << "without seed the folder starts empty";

    const fs::path out = io.output_dir("alpha/vv", true);
    EXPECT_EQ(tsy::testing::read_file(out / "layer_1/layer_1.1001.png"), "earlier");
    EXPECT_EQ(tsy::testing::read_file(out / "layer_1/.marker.json"), "{}");
    EXPECT_EQ(fs::last_write_time(out / "layer_1/layer_1.1001.png"), stamped) << "times kept: fingerprints use them";

    tsy::testing::write_file(out / "layer_1/layer_1.1001.png", "remade");
    // Asking again gives the same copy, so a caller may call output_dir repeatedly without losing
    // the work already in it.
    EXPECT_EQ(io.output_dir("alpha/vv", true), out);
    EXPECT_EQ(tsy::testing::read_file(out / "layer_1/layer_1.1001.png"), "remade") << "a second ask seeds nothing over it";
    EXPECT_EQ(tsy::testing::read_file(clip / "alpha/vv/layer_1/layer_1.1001.png"), "earlier") << "the clip waits for sync";

    auto in_place = nl::localized_clip_io(clip);
    // In place there is nothing to seed: the folder already holds the earlier files, and the flag
    // changes nothing.
    EXPECT_EQ(in_place->output_dir("alpha/vv", true), clip / "alpha/vv");
}

using tsy::testing::read_file;
using tsy::testing::TempDir;
using tsy::testing::write_file;

TEST(IOResolver, OffWorksWhereTheFolderLies) {
    EXPECT_FALSE(nl::localization_enabled());
    TempDir tmp;
    nl::detail::IOResolver resolver(nl::localization_enabled());
    // Switched off, the resolver returns the folder itself even when a seed is asked for. Unlike
    // output_dir of the in-place clip it does not create the folder, so the sync after it has to
    // accept a missing one.
    EXPECT_EQ(resolver.output(tmp / "masks", true), tmp / "masks");
    EXPECT_NO_THROW(resolver.sync(tmp / "masks", true));
    EXPECT_FALSE(fs::exists(tmp / "masks"));
    resolver.cleanup();
}

TEST(IOResolver, OnWorksInASeededCopyAndSyncsItBack) {
    TempDir tmp;
    const fs::path server = tmp / "server/masks";
    write_file(server / "layer_1/layer_1.0001.png", "old");
    write_file(server / "stale.png", "stale");
    nl::detail::IOResolver resolver(true, tmp / "work");
    const fs::path local = resolver.output(server, true);
    EXPECT_NE(local, server);
    // The copy is found again by its server folder, with or without the seed flag.
    EXPECT_EQ(resolver.output(server), local) << "one copy per folder";
    EXPECT_EQ(read_file(local / "layer_1/layer_1.0001.png"), "old");

    write_file(local / "layer_1/layer_1.0001.png", "new one");
    write_file(local / "layer_1/layer_1.0002.png", "two");
    // Removing a file from the copy reaches the server only through the second sync, whose true
    // asks for files missing from the copy to be deleted there too.
    fs::remove(local / "stale.png");
    resolver.sync(server);
    EXPECT_EQ(read_file(server / "layer_1/layer_1.0001.png"), "new one");
    EXPECT_EQ(read_file(server / "layer_1/layer_1.0002.png"), "two");
    EXPECT_TRUE(fs::exists(server / "stale.png")) << "kept without delete_extraneous";
    resolver.sync(server, true);
    EXPECT_FALSE(fs::exists(server / "stale.png"));
    EXPECT_EQ(tsy::testing::names_in(server / "layer_1"),
              (std::vector<std::string>{"layer_1.0001.png", "layer_1.0002.png"}));

    resolver.cleanup();
    EXPECT_FALSE(fs::exists(local));
    // Cleanup drops the working copy alone; what was synced stays on the server.
    EXPECT_TRUE(fs::exists(server / "layer_1/layer_1.0002.png"));
}

// The folders a sync writes into, met as a colleague on a shared project would meet them:
// the clip's output folder swapped for a link to a folder outside as the sync makes it, or
// while its first file is copied in, or a link planted there ahead; a server folder's
// subfolder swapped the same ways. Nothing outside changes in any row; a folder swapped once
// held gets every file; a link met on the way is refused, naming the folder.
TEST(LocalizedClipIO, NoSyncWritesThroughALinkOrASwappedFolder) {
    // Which sync is tried: CopyingClipIO for the output folder itself, or IOResolver for a folder
    // whose subfolder layer_1 is the one swapped.
    enum class Road { clip_copy, server_copy };
    enum class Attack { planted_ahead, swapped_as_it_appears, swapped_while_written };
    struct Case {
        const char* name;
        Road road;
        Attack attack;
        // True when the sync must throw. False means it ends without an error and its files lie in
        // the real folder, wherever that was moved to.
        bool refused;
    };
    const Case cases[] = {
        {"the clip's folder planted ahead", Road::clip_copy, Attack::planted_ahead, true},
        {"the clip's folder swapped as it appears", Road::clip_copy, Attack::swapped_as_it_appears, true},
        {"the clip's folder swapped while its first file is copied", Road::clip_copy, Attack::swapped_while_written,
         false},
        {"the server's layer folder planted ahead", Road::server_copy, Attack::planted_ahead, true},
        {"the server's layer folder swapped while its first file is copied", Road::server_copy,
         Attack::swapped_while_written, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp{"localize"};
        tsy::testing::ScopedEnv env{{"TMPDIR", (tmp / "scratch").string()}};
        fs::create_directories(tmp / "scratch");
        const fs::path outside = tmp / "outside";
        // Shares its name with a file the clip's sync writes, so a write through the link would
        // change these bytes, while a.2.png would show up as a new entry.
        write_file(outside / "a.1.png", "theirs");
        write_file(outside / "layer_1.0001.png", "theirs");
        const fs::path clip = tmp / "clip";
        const bool clip_road = c.road == Road::clip_copy;
        const fs::path folder = clip_road ? clip / "alpha/mematte" : clip / "masks/layer_1";
        nl::CopyingClipIO io(clip);
        nl::detail::IOResolver resolver(true, tmp / "work");
        fs::path local;
        if (clip_road) {
            local = io.output_dir("alpha/mematte");
            // Made ahead here, so that the folder is already in place when the trace reports the
            // first file.
            if (c.attack == Attack::swapped_while_written) fs::create_directories(folder);
        } else {
            write_file(folder / "layer_1.0001.png", "old");
            local = resolver.output(clip / "masks", true);
        }
        // Appending an empty path adds only a separator, so on the clip's road the files go
        // straight into local.
        write_file(local / (clip_road ? "" : "layer_1") / "a.1.png", "alpha one");
        write_file(local / (clip_road ? "" : "layer_1") / "a.2.png", "alpha two");
        if (c.attack == Attack::planted_ahead) {
            // The server's folder exists by now and is moved aside to free its name; the clip's
            // does not exist yet, so only its parents are made.
            if (fs::exists(folder)) fs::rename(folder, folder.string() + ".aside");
            fs::create_directories(folder.parent_path());
            fs::create_directory_symlink(outside, folder);
        }
        const auto before = tsy::testing::tree_of(outside);
        // Where the real folder lies. It changes at the swap, so held == folder also tells that
        // the swap has not happened yet.
        fs::path held = folder;
        // The trace is called at the flushes of the sync, which gives a fixed point for the swap:
        // a folder's flush for "as it appears", a file's for "while written". No second thread or
        // timing is needed.
        tsy::durable::detail::set_trace([&](tsy::durable::detail::Flush kind, int) {
            std::error_code ec;
            const bool at_moment =
                (c.attack == Attack::swapped_as_it_appears && kind == tsy::durable::detail::Flush::folder) ||
                (c.attack == Attack::swapped_while_written && kind == tsy::durable::detail::Flush::file);
            // symlink_status does not follow links, so only a real folder at that name is swapped.
            if (at_moment && held == folder && fs::is_directory(fs::symlink_status(folder, ec)))
                held = tsy::testing::swap_for_link(folder, outside);
        });
        std::string refused;
        try {
            if (clip_road)
                io.sync("alpha/mematte");
            else
                resolver.sync(clip / "masks");
        } catch (const std::exception& e) {
            refused = e.what();
        }
        // The trace holds references to this row's variables, so it must be removed before they go
        // out of scope; a later flush would otherwise use dead ones.
        tsy::durable::detail::set_trace({});
        resolver.cleanup();
        // Checked in every row, refused or not: no file outside was added, removed or changed.
        EXPECT_EQ(tsy::testing::tree_of(outside), before);
        if (c.refused) {
            EXPECT_NE(refused.find(clip_road ? "alpha/mematte" : "masks/layer_1"), std::string::npos) << refused;
            continue;
        }
        EXPECT_EQ(refused, "");
        // Read from held, since the folder's own name now leads to the outside files.
        EXPECT_EQ(read_file(held / "a.1.png"), "alpha one");
        EXPECT_EQ(read_file(held / "a.2.png"), "alpha two");
    }
}

}  // namespace net_localize_test
