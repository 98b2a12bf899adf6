// The clip I/O scope: in place by default, the copying form's working copy and its sync,
// the seeding of an output folder, the slot that chooses the form, and relative folders
// that would leave the clip.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "backend/base/clip/net_localize.h"
#include "backend/base/tests/support.h"

namespace net_localize_test {

namespace fs = std::filesystem;
namespace nl = tsy::net_localize;

TEST(LocalizedClipIO, InPlaceHandsPathsBackAndWritesUnderTheRoot) {
    tsy::testing::TempDir tmp{"localize"};
    auto io = nl::localized_clip_io(tmp.path());
    EXPECT_EQ(io->input(tmp / "frames"), tmp / "frames");
    EXPECT_EQ(io->output_dir("alpha/mematte"), tmp / "alpha/mematte");
    EXPECT_TRUE(fs::is_directory(tmp / "alpha/mematte"));
    for (const char* bad : {"../elsewhere", "/abs", "alpha/../../x", ""})
        EXPECT_THROW(io->output_dir(bad), std::invalid_argument) << bad;
}

TEST(LocalizedClipIO, TheCopyingFormWorksOnACopyAndSyncsOnlyWhenAsked) {
    tsy::testing::TempDir tmp{"localize"};
    tsy::testing::ScopedEnv env{{"TMPDIR", (tmp / "scratch").string()}};
    fs::create_directories(tmp / "scratch");
    fs::create_directories(tmp / "clip/frames");
    tsy::testing::write_file(tmp / "clip/frames/f.1.png", "one");
    fs::path work;
    {
        nl::ClipIOFactoryGuard guard([](const fs::path& root) { return std::make_unique<nl::CopyingClipIO>(root); });
        auto io = nl::localized_clip_io(tmp / "clip");
        const fs::path local = io->input(tmp / "clip/frames");
        EXPECT_NE(local, tmp / "clip/frames");
        EXPECT_EQ(tsy::testing::read_file(local / "f.1.png"), "one");
        const fs::path out = io->output_dir("alpha/mematte");
        work = out;
        tsy::testing::write_file(out / "a.1.png", "alpha");
        EXPECT_FALSE(fs::exists(tmp / "clip/alpha/mematte/a.1.png"));
        io->sync("alpha/mematte");
        EXPECT_EQ(tsy::testing::read_file(tmp / "clip/alpha/mematte/a.1.png"), "alpha");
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
    EXPECT_EQ(io.output_dir("alpha/vv", true), out);
    EXPECT_EQ(tsy::testing::read_file(out / "layer_1/layer_1.1001.png"), "remade") << "a second ask seeds nothing over it";
    EXPECT_EQ(tsy::testing::read_file(clip / "alpha/vv/layer_1/layer_1.1001.png"), "earlier") << "the clip waits for sync";

    auto in_place = nl::localized_clip_io(clip);
    EXPECT_EQ(in_place->output_dir("alpha/vv", true), clip / "alpha/vv");
}

using tsy::testing::read_file;
using tsy::testing::TempDir;
using tsy::testing::write_file;

TEST(IOResolver, OffWorksWhereTheFolderLies) {
    EXPECT_FALSE(nl::localization_enabled());
    TempDir tmp;
    nl::detail::IOResolver resolver(nl::localization_enabled());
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
    EXPECT_EQ(resolver.output(server), local) << "one copy per folder";
    EXPECT_EQ(read_file(local / "layer_1/layer_1.0001.png"), "old");

    write_file(local / "layer_1/layer_1.0001.png", "new one");
    write_file(local / "layer_1/layer_1.0002.png", "two");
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
    EXPECT_TRUE(fs::exists(server / "layer_1/layer_1.0002.png"));
}

}  // namespace net_localize_test
