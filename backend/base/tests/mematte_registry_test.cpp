// The MEMatte registry: variant spellings, idempotence, checkpoint names.
#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/base/mattes/mematte_registry.h"

namespace mematte_registry_test {

using tsy::Json;
namespace reg = tsy::mematte_registry;

TEST(MEMatteRegistry, NormalizesEverySpellingToACanonicalVariant) {
    // An absent value, JSON null, an empty string, an unknown name and even a number all land on
    // the default variant. Nothing in this table throws, so callers may pass on whatever the host
    // sent.
    const std::vector<std::pair<std::optional<Json>, std::string>> cases = {
        {std::nullopt, "vits_real"}, {Json(nullptr), "vits_real"}, {Json(""), "vits_real"},
        {Json("vits_real"), "vits_real"}, {Json("ViT-S"), "vits_real"}, {Json("MEMatte_ViTS_Real"), "vits_real"},
        {Json("small"), "vits_real"}, {Json("no such model"), "vits_real"}, {Json(3), "vits_real"},
    };
    for (const auto& [given, want] : cases) {
        const std::string got = reg::normalize_variant(given);
        EXPECT_EQ(got, want) << (given ? given->dump() : "absent");
        // What the pipeline normalised comes back unchanged from the host.
        EXPECT_EQ(reg::normalize_variant(Json(got)), got);
    }
    // The default must itself be canonical, or normalising twice would change it.
    EXPECT_EQ(reg::normalize_variant(Json(std::string(reg::DEFAULT_VARIANT))), reg::DEFAULT_VARIANT);
    EXPECT_EQ(reg::checkpoint_name("vits_real"), "MEMatte_ViTS_Real.pth");
    // Unlike normalize_variant, checkpoint_name forgives no spelling. "ViTS" throws, so a name has
    // to be normalised before it is looked up here.
    EXPECT_THROW(reg::checkpoint_name("ViTS"), tsy::ValueError);
}

}  // namespace mematte_registry_test
