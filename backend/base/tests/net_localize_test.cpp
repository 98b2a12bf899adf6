// The clip I/O scope: in place by default, the copying form's working copy and its sync,
// the slot that chooses the form, and relative folders that would leave the clip.
#include <gtest/gtest.h>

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

}  // namespace net_localize_test
