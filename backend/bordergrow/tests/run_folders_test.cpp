// An Edge Fix run is written below cleanup/edge_extend/layer_<id>/v<NNN>: in a project
// received from someone else, a link anywhere on that way is refused, naming it, before the
// run writes anything, and a sentinel outside stays as it was.
#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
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
