// Where a layer's R frames go: only below the clip root, into the R folder as held.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/names.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/json_state.h"
#include "backend/base/mattes/strands_mix.h"
#include "backend/base/tests/link_swaps.h"
#include "backend/base/tests/support.h"

namespace strands_mix_test {

namespace fs = std::filesystem;
namespace mix = tsy::matte_review::strands_mix;
using tsy::Json;

// Layer 1 of a clip with MEMatte and Vuro Vared frames 1 and 2, and a review whose mix
// names `r` as the R folder; R made again on frames 1 and 2, with a colleague acting on
// the R folder as the review's report names it, or the report naming a folder outside.
// Nothing outside changes; a refusal names the folder.
TEST(StrandsMix, RIsWrittenOnlyBelowTheClipRootIntoTheFolderHeld) {
    tsy::testing::TempDir tmp{"tsy-mix-links"};
    enum class Attack { report_names_outside, folder_planted_ahead, swapped_after_first_frame, name_planted_ahead };
    struct Case {
        const char* name;
        Attack attack;
        // True where refresh_layer_r must throw a ValueError that names the folder; false where it
        // must return 2 and throw nothing.
        bool refused;
    };
    const Case cases[] = {
        {"the report names a folder outside", Attack::report_names_outside, true},
        {"the R folder planted as a link", Attack::folder_planted_ahead, true},
        {"the R folder swapped after the first frame", Attack::swapped_after_first_frame, false},
        {"a link planted at an R frame's name", Attack::name_planted_ahead, false},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a root and an outside folder of its own, numbered by n, so links and
        // frames left by one case can't touch the next.
        const fs::path root = tmp / ("clip" + std::to_string(n)), outside = tmp / ("outside" + std::to_string(n));
        ++n;
        const fs::path mematte = root / "alpha/MEMatte/layer_1", vuro = root / "alpha/Vuro/layer_1";
        fs::create_directories(mematte);
        fs::create_directories(vuro);
        for (int d = 1; d <= 2; ++d) {
            cv::imwrite((mematte / tsy::names::seq_name(mematte, d, "png")).string(), cv::Mat(8, 8, CV_8UC1, cv::Scalar(100)));
            cv::imwrite((vuro / tsy::names::seq_name(vuro, d, "png")).string(), cv::Mat(8, 8, CV_8UC1, cv::Scalar(180)));
        }
        tsy::testing::write_file(outside / "keep.txt", "keep");
        // Stays absolute in the first case, and the report then carries it as it is; in the others
        // the report has the path relative to the root.
        const fs::path r = c.attack == Attack::report_names_outside ? outside / "r" : root / "review/layer_1/r";
        const std::string second = tsy::names::seq_name(r, 2, "png");
        // A file under the very name R's second frame will take, so a write that followed a link
        // would land on it.
        tsy::testing::write_file(outside / second, "theirs");
        fs::create_directories(root / "review/layer_1");
        tsy::json_state::write(root / "review/layer_1/review.json",
                               Json{{"report", Json{{"mix", Json::array({"alpha/MEMatte/layer_1", "alpha/Vuro/layer_1",
                                                                         c.attack == Attack::report_names_outside
                                                                             ? r.string()
                                                                             : std::string("review/layer_1/r")})}}}});
        // The parent folder has to exist by now and r must not, or making the link would throw.
        if (c.attack == Attack::folder_planted_ahead) fs::create_symlink(outside, r);
        if (c.attack == Attack::name_planted_ahead) {
            fs::create_directories(r);
            fs::create_symlink(outside / second, r / second);
        }
        // Taken once all the planting is done, so that any later difference comes from the
        // refresh.
        const auto before = tsy::testing::tree_of(outside);
        bool swapped = false;
        // Acts only at frame 2, so the swap falls between the two frames: frame 1 went into the
        // real folder, and r is a link when frame 2 is due.
        const auto check = [&](std::int64_t disk) {
            if (c.attack != Attack::swapped_after_first_frame || disk != 2) return;
            tsy::testing::swap_for_link(r, outside);
            swapped = true;
        };
        // Stays empty unless a ValueError comes. A refused case that wrongly succeeds is thus
        // caught below, where the folder's name isn't found in an empty text.
        std::string refusal;
        try {
            EXPECT_EQ(mix::refresh_layer_r(root, 1, {1, 2}, {.check = check}), 2);
        } catch (const tsy::ValueError& e) {
            refusal = e.what();
        }
        EXPECT_EQ(tsy::testing::tree_of(outside), before);
        if (c.refused) {
            const std::string named =
                c.attack == Attack::report_names_outside ? r.string() : std::string("'review/layer_1/r'");
            EXPECT_NE(refusal.find(named), std::string::npos) << refusal;
        } else {
            EXPECT_EQ(refusal, "");
        }
        if (c.attack == Attack::swapped_after_first_frame) {
            // Without this the case could pass though the hook never ran at frame 2.
            EXPECT_TRUE(swapped);
            // The real folder now stands under the .aside name; two entries mean frame 2 joined
            // frame 1 there and didn't follow the path to the link.
            EXPECT_EQ(tsy::testing::names_in(r.string() + ".aside").size(), 2u) << "R went on in the folder held";
        }
        if (c.attack == Attack::name_planted_ahead) {
            // symlink_status looks at the name itself; plain status would follow a link left there
            // to the regular file outside and pass.
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(r / second))) << "the link was replaced";
        }
    }
}

}  // namespace strands_mix_test
