// A layer's Vuro Vared mask policy and one mask read under it.
#include <opencv2/imgcodecs.hpp>

#include <gtest/gtest.h>

#include "backend/alphaflow/vuro_vared/vuro_vared_masks.h"
#include "backend/base/core/json_state.h"
#include "backend/base/mattes/mask_utils.h"
#include "backend/base/tests/support.h"

namespace vuro_vared_masks_test {

namespace af = tsy::alphaflow;
namespace fs = std::filesystem;
using tsy::Json;
using tsy::testing::TempDir;

// Makes the folder first, since each row starts from an empty temporary root; create_directories
// does not mind a folder that already exists.
void write_manifest(const fs::path& root, const Json& manifest) {
    fs::create_directories(root / ".tessaly");
    tsy::json_state::write(root / ".tessaly" / "mask_manifest.json", manifest);
}

// Each row gets its own temporary clip root, so a row without a manifest finds none left over from
// the row before.
TEST(VuroVaredMaskPolicy, FromTheManifestOrTheLayerSource) {
    struct Case {
        const char* what;
        std::optional<Json> manifest;  // none: no manifest file
        std::optional<std::string> source;  // none: no layer
        std::string policy;
    };
    // The layer's source is looked at before the manifest: external gives soft even where the
    // manifest says binary, while sam leaves the manifest's Binary in force. A value that is no
    // known policy name falls back to auto instead of failing.
    const Case cases[] = {
        {"SOFT in any case", Json{{"mask_policy", "SOFT"}}, std::nullopt, "soft"},
        {"Binary", Json{{"mask_policy", "Binary"}}, "sam", "binary"},
        {"blanks are not trimmed", Json{{"mask_policy", " soft "}}, std::nullopt, "auto"},
        {"a number", Json{{"mask_policy", 3}}, std::nullopt, "auto"},
        {"null", Json{{"mask_policy", nullptr}}, std::nullopt, "auto"},
        {"an unknown name", Json{{"mask_policy", "strict"}}, std::nullopt, "auto"},
        {"no entry", Json{{"source", "track"}}, std::nullopt, "auto"},
        {"no manifest", std::nullopt, std::nullopt, "auto"},
        {"an external layer whatever the manifest says", Json{{"mask_policy", "binary"}}, "external", "soft"},
        {"an external layer without a manifest", std::nullopt, "external", "soft"},
    };
    for (const Case& c : cases) {
        TempDir tmp;
        if (c.manifest) write_manifest(tmp.path(), *c.manifest);
        tsy::shotmemo::ClipEntry clip;
        clip.name = "shot";
        clip.root_path = tmp.path().string();
        tsy::promptbench::Layer layer{1, "L", "#ffffff"};
        layer.source = c.source;
        // A row without a source passes a null layer, so the lookup has to work from the manifest
        // alone.
        EXPECT_EQ(af::_vuro_vared_mask_policy_for_clip(clip, c.source ? &layer : nullptr), c.policy) << c.what;
    }
}

TEST(VuroVaredMaskPolicy, ReadUnderAPolicy) {
    TempDir tmp;
    // After both fills columns 0-1 hold 0, columns 2-3 hold 100 and columns 4-5 hold 250, which
    // gives a policy an empty, a middle and a high value to act on.
    cv::Mat mask(4, 6, CV_8U, cv::Scalar(0));
    mask.colRange(2, 6).setTo(100);
    mask.colRange(4, 6).setTo(250);
    ASSERT_TRUE(cv::imwrite((tmp / "m.png").string(), mask));
    tsy::testing::write_file(tmp / "broken.png", "not a png");
    for (const std::string policy : {"binary", "soft", "auto"}) {
        const auto read = af::_read_vuro_vared_mask_image((tmp / "m.png").string(), policy, "shot", 3);
        ASSERT_TRUE(read) << policy;
        // The expectation comes from the shared policy function, so this checks that the reader
        // applies the policy it was given, not which values a policy produces.
        const cv::Mat expected = tsy::mask_utils::apply_vuro_vared_mask_policy(mask, policy);
        EXPECT_EQ(cv::countNonZero(*read != expected), 0) << policy;
    }
    // A path with no file and a file that does not decode both come back as an empty optional, not
    // as an exception.
    EXPECT_FALSE(af::_read_vuro_vared_mask_image((tmp / "missing.png").string(), "binary"));
    EXPECT_FALSE(af::_read_vuro_vared_mask_image((tmp / "broken.png").string(), "binary"));
}

}  // namespace vuro_vared_masks_test
