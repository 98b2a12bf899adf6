/*
 * Checks how a layer's source string is classified and how it is read from a stored JSON record.
 * The two halves meet in the optional string: a record yields a source, and the predicates accept
 * one that may be absent.
 */
#include "backend/base/mattes/layer_sources.h"

#include <gtest/gtest.h>

namespace layer_sources_test {

namespace ls = tsy::layer_sources;
using tsy::Json;

TEST(LayerSources, KindsOfSource) {
    struct Case {
        ls::Source source;
        bool sam, external, merged, soft, binds;
    };
    // Matching is exact, so "Merged" is not a merged source, yet it still binds a mask folder as
    // any non-empty string here does. An empty and an absent source behave alike.
    const Case cases[] = {
        {"sam", true, false, false, false, true},
        {"external", false, true, false, true, true},
        {"merged", false, false, true, true, true},
        {"Merged", false, false, false, false, true},
        {"", false, false, false, false, false},
        {std::nullopt, false, false, false, false, false},
    };
    for (const auto& c : cases) {
        const std::string label = c.source.value_or("<none>");
        EXPECT_EQ(ls::is_sam_source(c.source), c.sam) << label;
        EXPECT_EQ(ls::is_external_source(c.source), c.external) << label;
        EXPECT_EQ(ls::is_merged_source(c.source), c.merged) << label;
        EXPECT_EQ(ls::is_soft_source(c.source), c.soft) << label;
        EXPECT_EQ(ls::binds_own_mask_dir(c.source), c.binds) << label;
    }
    EXPECT_EQ(ls::DEFAULT_SOURCE, "sam");
}

TEST(LayerSources, SourceOfAStoredRecord) {
    // A missing key gives the default, while an explicit null gives no source at all. A number is
    // turned into its text, and a record that is not an object is treated as having no key.
    EXPECT_EQ(ls::source_in(Json::object()), ls::Source("sam"));
    EXPECT_EQ(ls::source_in(Json{{"source", "merged"}}), ls::Source("merged"));
    EXPECT_EQ(ls::source_in(Json{{"source", nullptr}}), std::nullopt);
    EXPECT_EQ(ls::source_in(Json{{"source", 5}}), ls::Source("5"));
    EXPECT_EQ(ls::source_in(Json::array()), ls::Source("sam"));
}

}  // namespace layer_sources_test
