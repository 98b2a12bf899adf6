// A layer run's trimap marks when rendering a map fails on the pool: the failure reaches
// the caller and the run's temporary folder is gone, so no failed run leaves maps behind.
#include <gtest/gtest.h>

#include <stdexcept>

#include "backend/alphaflow/trimap/run_marks.h"
#include "backend/base/tests/support.h"
#include "backend/promptbench/session.h"

namespace run_marks_failure_test {

namespace af = tsy::alphaflow;
namespace fs = std::filesystem;
namespace tm = tsy::trimap_marks;

TEST(RunMarksFailure, AMapThatCannotBeMadeRemovesTheRunsFolder) {
    tsy::testing::TempDir tmp{"tsy-run-marks-failure"};
    fs::create_directories(tmp / "tmp");
    tsy::testing::ScopedEnv env{"TMPDIR", (tmp / "tmp").string()};
    tsy::promptbench::Promptbench session;
    auto layer = session.create_layer("Hero");
    tsy::shotmemo::ClipEntry clip;
    clip.start_frame = 1001;
    std::vector<std::string> names;
    for (int f = 0; f < 6; ++f) {
        names.push_back("plate." + std::to_string(1001 + f) + ".png");
        session.add_trimap_mark(
            layer->object_id, f,
            tm::TrimapMark{.kind = std::string(tm::KIND_FOREGROUND), .points = {{0.5, 0.5}}, .radius = 0.05});
    }
    // A plate without pixels: the folder is made before the pool starts, and no map of
    // that size can be written.
    EXPECT_THROW(af::_trimap_marks_for_run(&session, *layer, "mematte", names, clip, {0, 0}), std::runtime_error);
    EXPECT_TRUE(tsy::testing::names_in(tmp / "tmp").empty()) << "the run's temporary folder is left behind";

    // The same marks on a real plate make their maps in a folder of the run's own.
    auto record = af::_trimap_marks_for_run(&session, *layer, "mematte", names, clip, {12, 16});
    ASSERT_TRUE(record && record->folder);
    EXPECT_EQ(tsy::testing::names_in(*record->folder).size(), names.size());
    record->discard();
    EXPECT_TRUE(tsy::testing::names_in(tmp / "tmp").empty());
}

}  // namespace run_marks_failure_test
