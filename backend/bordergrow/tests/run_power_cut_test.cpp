// An Edge Fix run that said it wrote its frames keeps them, and their proxies under the
// marker that says they are made, through a power cut right after it closed.
#include <gtest/gtest.h>

#include <opencv2/core.hpp>

#include "backend/base/tests/cutfs/cut_fs.h"
#include "backend/base/tests/power_cut.h"
#include "backend/base/tests/support.h"
#include "backend/bordergrow/run_delivery.h"

namespace run_power_cut_test {

namespace fs = std::filesystem;
namespace rd = tsy::run_delivery;
using tsy::testing::TempDir;

// Opens a run under `clip`, writes three frames and closes it; answers its folder.
fs::path deliver(const fs::path& clip) {
    const rd::RunHandle run = rd::open_run("edge_extend", clip, 1);
    const cv::Mat fg(8, 12, CV_32FC3, cv::Scalar(0.2, 0.4, 0.6));
    const cv::Mat a(8, 12, CV_32F, cv::Scalar(0.5));
    for (std::int64_t n = 1001; n <= 1003; ++n) rd::write_frame(run, n, fg, a);
    rd::close_run(run, tsy::Json{{"delivery", rd::delivery_block(run, 1001, 1003, 3)}}, 3);
    return run.run_dir;
}

TEST(EdgeFixPowerCut, TheRunsFramesAndProxiesAreFlushedBeforeItsMarkerAndRecord) {
    TempDir tmp;
    fs::create_directories(tmp / "clip");
    const tsy::testing::PowerCut cut(tmp.path());
    // The run's folder and the names on the way to it; the owner record beside it is the
    // run's while it lives, and one left by a cut names a process of an earlier boot.
    const fs::path run = deliver(tmp / "clip");
    std::string lost;
    for (const std::string& line : cut.lost({run})) lost += line + "\n";
    EXPECT_EQ(lost, "");
}

TEST(EdgeFixPowerCut, AfterACutRightAfterTheRunItsFramesAndProxiesAreWhole) {
    if (const std::string why = tsy::testing::CutFs::unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const bool lenient : {false, true}) {
        SCOPED_TRACE(lenient ? "folders ordered by a journal" : "strict");
        TempDir tmp;
        fs::create_directories(tmp / "backing" / "clip");
        tsy::testing::CutFs disk(tmp / "backing", tmp / "mount", {.lenient = lenient});
        const fs::path run = deliver(disk.root() / "clip");
        const auto before = tsy::testing::tree_contents({run});
        disk.cut();
        EXPECT_EQ(tsy::testing::tree_changes(before, tsy::testing::tree_contents({run})), "");
        EXPECT_TRUE(fs::exists(run / "proxy" / ".done"));
        // The run's owner record went when the run closed, and stays gone.
        for (const std::string& name : tsy::testing::names_in(run.parent_path()))
            EXPECT_FALSE(name.ends_with(".owner.json")) << name << " came back";
    }
}

}  // namespace run_power_cut_test
