/*
 * Pins down what a job record touches (partial stores, layers, layer uids, clip) and when two
 * records count as the same work or the same preview target. Most records come straight from
 * rec(), so the functions are tested on plain kind, clip and params with no queue involved. The
 * first tests cover the readers of single params, and the later ones cover the decisions built on
 * them. One rule runs through the tables: a job whose layers or stores cannot be told is taken to
 * touch all of them.
 */
#include "backend/base/core/errors.h"
#include "backend/workline/footprint.h"
#include "test_support.h"

namespace wl_test {
namespace footprint_test {

const std::string HARD = "alpha/Hard", RAW = "alpha/Hard/_raw", PREVIEW = "alpha/Hard/.preview",
                  THUMBS = "alpha/Hard/.thumbnails";

// The default clip matches the clip_name filter used further down, so a test passes a clip only
// when a mismatch is the point. The kind may also be text or std::monostate, which is how the
// tables build jobs of unknown kind.
JobRecord rec(JobKind kind, Json params = Json::object(), std::optional<std::string> clip = "clip") {
    return JobRecord{std::move(kind), std::move(clip), std::move(params)};
}

// The lenient reader: entries that give no integer are skipped, order is kept and repeats are
// dropped. In the first case "3" repeats 3, null and "x" are skipped, and 5.0 reads as 5, which
// leaves {3, 5, 2}.
TEST(NamedLayerIds, ReadsListThenSingleId) {
    struct Case {
        Json params;
        std::vector<std::int64_t> expected;
    };
    // "layer_id" is consulted when the list is empty, as with 7 here, and "selected_layer_ids" is
    // not read at all. Text is trimmed before it is parsed, true counts as 1, and a fraction is
    // cut off, so 2.9 gives 2.
    const Case cases[] = {
        {{{"layer_ids", {3, "3", 5.0, nullptr, "x", 2}}}, {3, 5, 2}},
        {{{"layer_ids", Json::array()}, {"layer_id", 7}}, {7}},
        {{{"layer_id", "4"}}, {4}},
        {{{"layer_id", nullptr}}, {}},
        {{{"selected_layer_ids", {1}}}, {}},
        {{{"layer_ids", {" -2 ", true, 2.9}}}, {-2, 1, 2}},
        // A single value under "layer_ids" is one id, as job_layer_ids reads it.
        {{{"layer_ids", 9}}, {9}},
        {{{"layer_ids", "12"}}, {12}},
        {{{"layer_ids", "abc"}}, {}},
        {Json::object(), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(named_layer_ids(c.params), c.expected) << c.params.dump();
}

// The strict reader: nullopt means the job may touch any layer, while an empty set means it
// touches none. One bad entry therefore spoils the whole answer, because dropping it would make
// the job look narrower than it may be.
TEST(JobLayerIds, MissingOrUnreadableMeansAnyLayer) {
    struct Case {
        Json params;
        std::optional<LayerIdSet> expected;
    };
    // The params are merged and not ranked: a list of {4} with "layer_id" 3 gives {3, 4}. An
    // explicit empty list yields the empty set, but no layer param at all yields nullopt. A null
    // "selected_layer_ids" makes the answer nullopt even beside a readable list.
    const Case cases[] = {
        {Json::object(), std::nullopt},
        {{{"layer_ids", Json::array()}}, LayerIdSet{}},
        {{{"layer_ids", {4}}, {"layer_id", 3}}, LayerIdSet{3, 4}},
        {{{"layer_ids", {1}}, {"selected_layer_ids", nullptr}}, std::nullopt},
        {{{"layer_ids", {1, "x"}}}, std::nullopt},
        {{{"layer_id", 2.9}}, LayerIdSet{2}},
        {{{"layer_ids", 5}}, LayerIdSet{5}},
        {{{"layer_ids", "5"}}, LayerIdSet{5}},
        {{{"layer_ids", {{"a", 1}}}}, std::nullopt},
        {{{"selected_layer_ids", {"1", 2}}}, LayerIdSet{1, 2}},
    };
    for (const Case& c : cases) EXPECT_EQ(job_layer_ids(rec(JobType::SAM3_TRACK, c.params)), c.expected) << c.params.dump();
}

// Uids are compared as text, so both sides need one spelling. Here "  AbC-1 " and "abc-1" fall
// together into one entry, and the blank and the null vanish.
TEST(JobLayerUids, TrimmedLowerCaseWithoutEmpties) {
    EXPECT_EQ(job_layer_uids(rec(JobType::MEMATTE_ALPHA,
                                 {{"_matte_output_layer_uids", {"  AbC-1 ", "", nullptr, "abc-1"}}})),
              LayerUidSet{"abc-1"});
    // A lone string is taken as one uid and not as a list of characters.
    EXPECT_EQ(job_layer_uids(rec(JobType::MEMATTE_ALPHA, {{"_matte_output_layer_uids", "Solo"}})),
              LayerUidSet{"solo"});
    EXPECT_EQ(job_layer_uids(rec(JobType::MEMATTE_ALPHA, {{"_matte_output_layer_uids", Json::array()}})),
              LayerUidSet{});
}

// A listed kind answers with its own stores, which may be none, as for MEMATTE_ALPHA. A kind that
// is not in the map answers with all four, so a newly added kind blocks too much until it gets an
// entry.
TEST(JobWritesStores, ListedKindsUnlistedKindsAndFailClosed) {
    const StoreSet all{HARD, RAW, PREVIEW, THUMBS};
    struct Case {
        JobKind kind;
        StoreSet expected;
    };
    // The text "seg_preview" is not turned into JobType::SEG_PREVIEW, so it gets all four stores
    // and not just PREVIEW.
    const Case cases[] = {
        {JobType::SAM3_TRACK, {HARD, RAW}},
        {JobType::SEG_TRACK, {HARD, RAW}},
        {JobType::SEG_PREVIEW, {PREVIEW}},
        {JobType::MEMATTE_ALPHA, {}},
        {JobType::EXPORT, {}},
        {JobType::PREPARE_ACCELERATION, all},
        {std::monostate{}, all},
        {std::string("seg_preview"), all},
    };
    for (const Case& c : cases) EXPECT_EQ(job_writes_stores(rec(c.kind)), c.expected);
    EXPECT_EQ(job_writes_stores(UNREADABLE_QUEUE), all);
    EXPECT_EQ(all_partial_stores(), all);
    // Only the fail-closed answer names the thumbnails.
    for (const auto& [kind, stores] : partial_store_map())
        EXPECT_EQ(std::count(stores.begin(), stores.end(), THUMBS), 0) << value(kind);
    // Shows that the full set expected above for this kind comes from the fallback and not from a
    // map entry.
    EXPECT_EQ(partial_store_map().count(JobType::PREPARE_ACCELERATION), 0u);
}

// A store filter that misses ends the matter with false, even for a job that names no layer or
// cannot be read. After that a different clip rules the job out, a shared uid settles it as true,
// and layer ids are compared last.
TEST(JobTargetsLayers, StoresClipUidsAndLayersDecideInOrder) {
    const JobRecord preview = rec(JobType::SEG_PREVIEW);
    const JobRecord track1 = rec(JobType::SAM3_TRACK, {{"layer_ids", {1}}});
    const JobRecord other_clip = rec(JobType::SAM3_TRACK, {{"layer_ids", {1}}}, "other");
    // Layer 5 and uid "u1" are chosen so that the two tests can disagree. Asked about layer 1 with
    // uid " U1 ", the uid match gives true; with "u2" the ids {5} and {1} decide, which gives
    // false.
    const JobRecord uid_job = rec(JobType::MEMATTE_ALPHA, {{"layer_ids", {5}}, {"_matte_output_layer_uids", {"u1"}}});
    using Stores = std::optional<std::vector<std::string>>;
    struct Case {
        const char* what;
        // A reference, so the records named above are not copied. The temporaries made inside the
        // table live as long as the array, because brace initialisation of an aggregate extends
        // them; building a Case with parentheses would leave this dangling.
        const JobRecord& job;
        Json layer_ids;
        TargetsLayersOptions options;
        bool expected;
    };
    // Leaving a filter out means it is not applied, whereas an empty store list matches nothing:
    // track1 shares layer 1 and still gives false. Store paths match whatever their slashes or
    // trailing separator. A null or unreadable asked id counts as any layer.
    const Case cases[] = {
        {"preview vs track stores", preview, {1}, {.stores = Stores{{HARD, RAW}}}, false},
        {"preview vs preview store", preview, {1}, {.stores = Stores{{PREVIEW}}}, true},
        {"backslashes and trailing separator", preview, {1}, {.stores = Stores{{"alpha\\Hard\\.preview\\"}}}, true},
        {"empty stores", track1, {1}, {.stores = Stores{std::vector<std::string>{}}}, false},
        {"other clip", other_clip, {1}, {.clip_name = "clip"}, false},
        {"other clip without clip filter", other_clip, {1}, {}, true},
        {"disjoint layers", track1, {2, 3}, {}, false},
        {"shared layer", track1, {3, 1}, {}, true},
        {"layer_ids null", track1, nullptr, {}, true},
        {"unreadable asked id", track1, {2, nullptr}, {}, true},
        {"uid match beats disjoint ids", uid_job, {1}, {.layer_uids = {" U1 "}}, true},
        {"uid miss falls to ids", uid_job, {1}, {.layer_uids = {"u2"}}, false},
        {"job names no layer", rec(JobType::SAM3_TRACK), {1}, {}, true},
        {"unreadable queue", UNREADABLE_QUEUE, {1}, {.clip_name = "clip"}, true},
        {"unreadable queue, foreign store", UNREADABLE_QUEUE, {1}, {.stores = Stores{{"alpha/other"}}}, false},
        {"acceleration meets any store", rec(JobType::PREPARE_ACCELERATION), Json::array(),
         {.stores = Stores{{THUMBS}}}, true},
    };
    for (const Case& c : cases) EXPECT_EQ(job_targets_layers(c.job, c.layer_ids, c.options), c.expected) << c.what;
}

// The key compares layer sets for equality, not overlap. A job without layers has nullopt there,
// which equals only another nullopt, so it is no duplicate of a job on layer 1.
TEST(DedupKey, LayerSetsAndExport) {
    struct Case {
        const char* what;
        JobRecord a, b;
        bool equal;
    };
    const Case cases[] = {
        {"layers 1 and 2", rec(JobType::SAM3_TRACK, {{"layer_ids", {1}}}), rec(JobType::SAM3_TRACK, {{"layer_ids", {2}}}), false},
        {"layers 1 and 1", rec(JobType::SAM3_TRACK, {{"layer_ids", {1}}}), rec(JobType::SAM3_TRACK, {{"layer_id", "1"}}), true},
        {"none and none", rec(JobType::SAM3_TRACK), rec(JobType::SAM3_TRACK), true},
        {"none and layer 1", rec(JobType::SAM3_TRACK), rec(JobType::SAM3_TRACK, {{"layer_ids", {1}}}), false},
        {"exports ignore layers", rec(JobType::EXPORT, {{"selected_layer_ids", {1}}}),
         rec(JobType::EXPORT, {{"selected_layer_ids", {2}}}), true},
        {"text kind never equals member", rec(std::string("sam3_track")), rec(JobType::SAM3_TRACK), false},
        {"other clip", rec(JobType::SAM3_TRACK, {}, "a"), rec(JobType::SAM3_TRACK, {}, "b"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(dedup_key_of(c.a) == dedup_key_of(c.b), c.equal) << c.what;
    // The same rule through the method on a live job: layer 1 is in the params, yet an export's
    // key carries no layers.
    GPUJob e(JobType::EXPORT, "clip", {.params = {{"layer_ids", {1}}}});
    EXPECT_EQ(e.dedup_key().layers, std::nullopt);
    EXPECT_EQ(e.dedup_key().clip_name, "clip");
}

// Wider than the dedup key: kind and clip must agree, but layers and frame ranges need only
// overlap.
TEST(SameWork, ClipKindRangesAndLayers) {
    auto regen = [](Json range, Json layers = {1}) {
        return rec(JobType::MEMATTE_ALPHA, {{"_matte_regenerate_frames", std::move(range)}, {"layer_ids", std::move(layers)}});
    };
    struct Case {
        const char* what;
        JobRecord a, b;
        bool same;
    };
    // Range ends are inclusive: {0, 10} and {10, 20} share frame 10, while {0, 9} and {10, 20}
    // share none. A record without a range overlaps any range, and null layers overlap any layer.
    const Case cases[] = {
        {"touching ranges, shared layer", regen({0, 10}), regen({10, 20}), true},
        {"touching ranges, other layer", regen({0, 10}), regen({10, 20}, {2}), false},
        {"disjoint ranges", regen({0, 9}), regen({10, 20}), false},
        {"one range only", regen({0, 9}), rec(JobType::MEMATTE_ALPHA, {{"layer_ids", {1}}}), true},
        {"any layer", regen({0, 9}, nullptr), regen({5, 6}, {7}), true},
        {"other kind", rec(JobType::SAM3_TRACK), rec(JobType::SEG_TRACK), false},
        {"other clip", rec(JobType::SAM3_TRACK, {}, "a"), rec(JobType::SAM3_TRACK, {}, "b"), false},
    };
    // The answer must not depend on which record is the older one, so each pair is tried both ways
    // round.
    for (const Case& c : cases) {
        EXPECT_EQ(detail::same_work(c.a, c.b), c.same) << c.what;
        EXPECT_EQ(detail::same_work(c.b, c.a), c.same) << c.what << " (swapped)";
    }
    // A range needs two ends; a list of one number raises instead of being guessed at.
    EXPECT_THROW(detail::same_work(regen({0}), regen({0, 1})), tsy::ValueError);
}

// The argument order matters here: the first record is the older candidate, the second the newly
// submitted preview. When both carry a key, the keys alone decide, so equal keys match across
// clips "a" and "b". When the new one has no key, the clip decides and the old key is ignored.
TEST(SamePreviewTarget, KeysThenClip) {
    auto pv = [](Json key, std::string clip) {
        Json params = Json::object();
        // A null key leaves the param out altogether, which is the "no key" case.
        if (!key.is_null()) params["_preview_key"] = std::move(key);
        return rec(JobType::SEG_PREVIEW, std::move(params), std::move(clip));
    };
    struct Case {
        const char* what;
        JobRecord candidate, submitted;
        bool same;
    };
    const Case cases[] = {
        {"no keys, same clip", pv(nullptr, "a"), pv(nullptr, "a"), true},
        {"no keys, other clip", pv(nullptr, "a"), pv(nullptr, "b"), false},
        {"different keys, same clip", pv("k1", "a"), pv("k2", "a"), false},
        {"equal keys, two clips", pv("k1", "a"), pv("k1", "b"), true},
        {"new without key, old with key", pv("k1", "a"), pv(nullptr, "a"), true},
        {"other kind", rec(JobType::SAM3_TRACK, {}, "a"), pv(nullptr, "a"), false},
    };
    for (const Case& c : cases) EXPECT_EQ(detail::same_preview_target(c.candidate, c.submitted), c.same) << c.what;
}

}  // namespace footprint_test
}  // namespace wl_test
