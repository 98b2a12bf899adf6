/*
 * Checks how records survive a trip through JSON, how run ids are normalized, and how the
 * insertion-ordered map behaves under edits. Reading a record sets aside the keys it does not
 * know, and writing puts them back ahead of its own. Keys that the record declares or writes
 * itself are not carried, so stale stored values cannot return. The map is tested against a plain
 * list of pairs that receives the same edits.
 */
#include "backend/promptbench/serial.h"

#include <algorithm>
#include <regex>

#include <gtest/gtest.h>

#include "backend/base/tests/support.h"
#include "backend/promptbench/keyframe.h"
#include "backend/promptbench/layer.h"

namespace serial_test {

namespace pb = tsy::promptbench;
using tsy::Json;
using tsy::testing::keys_of;

// A small valid layer payload, built anew on each call so that tests can add keys to their own
// copy.
Json layer_map() { return Json{{"object_id", 1}, {"name", "car"}, {"color", "#FF6B6B"}, {"member_obj_ids", {1}}}; }

TEST(KeepUnknown, ExtraKeysComeBackFirstInPayloadOrder) {
    Json stored = layer_map();
    stored["zeta"] = {{"nested", {1, 2}}};
    stored["alpha"] = "second";
    pb::Layer layer = pb::Layer::from_dict(stored);
    Json written = layer.to_dict();
    const auto keys = keys_of(written);
    // The three index reads below need at least three keys, so a shorter result stops the test
    // here.
    ASSERT_GE(keys.size(), 3u);
    // "zeta" before "alpha" shows that carried keys keep payload order and are not sorted.
    EXPECT_EQ(keys[0], "zeta");
    EXPECT_EQ(keys[1], "alpha");
    EXPECT_EQ(keys[2], "object_id");
    EXPECT_EQ(written["zeta"], stored["zeta"]);
    // The written map shares nothing with the layer.
    written["zeta"]["nested"].push_back(3);
    EXPECT_EQ(layer.to_dict()["zeta"], stored["zeta"]);
}

TEST(KeepUnknown, DeclaredAndWrittenKeysAreNeverCarried) {
    struct Case {
        const char* what;
        Json payload;
        std::function<Json(const Json&)> round_trip;
        const char* dropped;
    };
    // Each round trip reads a payload and writes it straight back, so whatever is still there was
    // either written by the record or carried.
    auto layer_rt = [](const Json& d) { return pb::Layer::from_dict(d).to_dict(); };
    auto object_rt = [](const Json& d) { return pb::ObjectMeta::from_dict(d).to_dict(); };
    auto keyframe_rt = [](const Json& d) { return pb::Keyframe::from_dict(d).to_dict(); };
    auto prompt_rt = [](const Json& d) { return pb::PromptBlock::from_dict(d).to_dict(); };
    Json with_thumb = layer_map();
    with_thumb["thumbnail"] = "pixels";
    Json with_mirror = layer_map();
    with_mirror["keyframes"] = {{"3", {{"frame_index", 3}}}};
    const Case cases[] = {
        {"layer thumbnail", with_thumb, layer_rt, "thumbnail"},
        {"layer mirror", with_mirror, layer_rt, "keyframes"},
        {"object tracked flag", Json{{"sam3_obj_id", 2}, {"tracked", true}}, object_rt, "tracked"},
        {"keyframe masks", Json{{"frame_index", 2}, {"mask_cache", 1}, {"base_mask", 2}}, keyframe_rt, "mask_cache"},
        {"prompt result mask", Json{{"texts", {"a"}}, {"result_mask", 1}}, prompt_rt, "result_mask"},
    };
    for (const auto& c : cases) {
        Json written = c.round_trip(c.payload);
        EXPECT_FALSE(written.contains(c.dropped)) << c.what << ": " << written.dump();
    }
    // A key the writer writes itself carries the record's value, not the stored one.
    Json stale = layer_map();
    // The stored list is empty, but the record for object 1 writes its own id as a member, and
    // that value must win.
    stale["member_obj_ids"] = Json::array();
    EXPECT_EQ(layer_rt(stale)["member_obj_ids"], Json::array({1}));
}

TEST(KeepUnknown, ASecondReadReplacesTheCarriedKeys) {
    pb::PromptBlock block;
    pb::keep_unknown(block, Json{{"first", 1}});
    // The second call starts the carried keys afresh. If it merged, "first" would still be
    // written.
    pb::keep_unknown(block, Json{{"second", 2}});
    EXPECT_EQ(block.to_dict(), (Json{{"second", 2}}));
    // A record never read writes exactly its own map.
    EXPECT_EQ(pb::PromptBlock().to_dict(), Json::object());
}

// A record that writes a format version, as the session record does.
struct Versioned {
    pb::CarriedKeys carried;
    // The names sit in a function-local static, so the returned reference stays valid for the
    // whole run. "version" is not listed here, although owned_dict writes it.
    static const std::vector<std::string_view>& field_names() {
        static const std::vector<std::string_view> names = {"payload"};
        return names;
    }
    Json owned_dict() const { return Json{{"version", pb::SESSION_FORMAT_VERSION}, {"payload", 1}}; }
};

TEST(KeepUnknown, FormatVersionIsNeverLowered) {
    struct Case {
        Json payload;
        std::int64_t written;
    };
    // The higher of the stored and the current version is written: 7 over the current 6 gives 7,
    // and no stored version gives 6. Numeric text counts as a number. The literal 6 here stands
    // for SESSION_FORMAT_VERSION and has to move with it.
    const Case cases[] = {
        {Json{{"version", 7}, {"payload", 1}}, 7},
        {Json{{"version", 6}}, 6},
        {Json{{"payload", 1}}, 6},
        {Json{{"version", "7"}}, 7},
    };
    for (const auto& c : cases) {
        Versioned v;
        pb::keep_unknown(v, c.payload);
        EXPECT_EQ(pb::serialized_fields(v)["version"], c.written) << c.payload.dump();
        // The version is held apart from the unknown fields, so it cannot also be written as an
        // ordinary carried key.
        EXPECT_FALSE(v.carried.unknown_fields.contains("version"));
    }
    Versioned fresh;
    EXPECT_EQ(pb::serialized_fields(fresh), (Json{{"version", 6}, {"payload", 1}}));
    Versioned bad;
    // Text that is no number is refused with an exception instead of being read as some default
    // version.
    EXPECT_ANY_THROW(pb::keep_unknown(bad, Json{{"version", "six"}}));
}

TEST(RunId, NormalizeKeepsValidIdsAndMintsTheRest) {
    const std::regex fresh("^[0-9a-f]{8}$");
    struct Case {
        Json value;
        const char* kept;  // nullptr: a fresh id
    };
    // Ids of 8 and 32 characters are kept while 7 and 33 are replaced, which fixes both ends of
    // the length range. Letters are lowered and outer white space is trimmed, but a space inside
    // the id spoils it. An integer passes through its digits, whereas a negative number, a float
    // or a boolean does not.
    const Case cases[] = {
        {Json("ABCDEF12"), "abcdef12"},
        {Json("  ABCDEF12 \n"), "abcdef12"},
        {Json("\u00a0\u3000ABCDEF12\u2009\u2028\x1f"), "abcdef12"},  // Unicode white space too
        {Json(12345678), "12345678"},
        {Json(std::string(32, 'A')), "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"},
        {Json("abcdef1"), nullptr},
        {Json(std::string(33, 'a')), nullptr},
        {Json("abcd/ef12"), nullptr},
        {Json("abcd.ef12"), nullptr},
        {Json("abcd-ef12"), nullptr},
        {Json("abcd ef12"), nullptr},
        {Json(nullptr), nullptr},
        {Json(""), nullptr},
        {Json(true), nullptr},
        {Json(false), nullptr},
        {Json(-12345678), nullptr},
        {Json(12345678.0), nullptr},
        {Json::array({"abcdef12"}), nullptr},
    };
    // A minted id cannot be known beforehand, so it is checked by its form alone.
    for (const auto& c : cases) {
        const std::string got = pb::normalize_run_id(c.value);
        if (c.kept) EXPECT_EQ(got, c.kept) << c.value.dump();
        else EXPECT_TRUE(std::regex_match(got, fresh)) << c.value.dump() << " -> " << got;
    }
}

TEST(RunId, MintedIdsPassUnchanged) {
    const std::regex form("^[0-9a-f]{8}$");
    for (int i = 0; i < 20; ++i) {
        const std::string id = pb::new_run_id();
        EXPECT_TRUE(std::regex_match(id, form)) << id;
        // A minted id must already be in normal form, or it would change the next time it is read.
        EXPECT_EQ(pb::normalize_run_id(Json(id)), id);
    }
}

// The map keeps insertion order through sets, replacements and erases, and every key is
// found where it is after its neighbours moved: checked against a plain list of pairs
// over a run of mixed edits, with integer and pair keys.
template <class K>
void check_against_a_list(const std::vector<K>& keys) {
    pb::OrderedMap<K, int> map;
    std::vector<std::pair<K, int>> list;
    // The linear search returns an iterator into list, which any later erase or append may
    // invalidate, so it is looked up again for each use.
    const auto in_list = [&](const K& k) {
        return std::find_if(list.begin(), list.end(), [&](const auto& item) { return item.first == k; });
    };
    for (std::size_t step = 0; step < 400; ++step) {
        // The step / 5 term shifts the walk through the keys. With six keys, step * 7 alone would
        // meet the erase steps at indexes 2 and 5 and no others; with the shift, step 5 gives 36 %
        // 6 = 0 and erases the first key.
        const K& key = keys[(step * 7 + step / 5) % keys.size()];
        const int value = static_cast<int>(step);
        if (step % 3 == 2) {
            // Presence is noted before the list is changed, because the map's erase has to report
            // the same answer.
            const bool was = in_list(key) != list.end();
            if (was) list.erase(in_list(key));
            EXPECT_EQ(map.erase(key), was) << step;
        } else {
            map.set(key, value);
            // Replacing a value leaves the key in its place, while a key that was erased and set
            // again goes to the end.
            if (auto it = in_list(key); it != list.end()) it->second = value;
            else list.emplace_back(key, value);
        }
        // The loop below indexes list by the map's position, so a size mismatch must stop the
        // helper first.
        ASSERT_EQ(map.size(), list.size()) << step;
        std::size_t i = 0;
        for (const auto& [k, v] : map) {
            EXPECT_TRUE(k == list[i].first && v == list[i].second) << step << " at " << i;
            ++i;
        }
        // Every key is looked up after each edit, absent ones included, since an erase shifts the
        // positions of the entries behind it.
        for (const K& k : keys) {
            const auto it = in_list(k);
            const int* got = map.get(k);
            EXPECT_EQ(got != nullptr, it != list.end()) << step;
            if (got && it != list.end()) {
                EXPECT_EQ(*got, it->second) << step;
            }
            EXPECT_EQ(map.contains(k), it != list.end()) << step;
        }
    }
    pb::OrderedMap<K, int> copy = map;
    EXPECT_TRUE(copy == map);
    copy.clear();
    EXPECT_TRUE(copy.empty());
    EXPECT_EQ(copy.get(keys.front()), nullptr);
    // Indexing a missing key inserts it, and this also shows that a cleared map can be used again.
    copy[keys.front()] = 5;
    EXPECT_EQ(*copy.get(keys.front()), 5);
}

TEST(OrderedMap, KeepsInsertionOrderAndFindsEveryKeyThroughEdits) {
    // The integers include negatives, zero and one value too large for 32 bits. The pairs include
    // mirrored ones such as (1, 2) and (2, 1), which must stay distinct keys.
    check_against_a_list<std::int64_t>({5, -3, 0, 99, 1000000000000LL, 7, 8, -9, 11, 12, 42});
    check_against_a_list<std::pair<std::int64_t, std::int64_t>>({{1, 1}, {1, 2}, {2, 1}, {0, 0}, {3, 7}, {7, 3}});
}

}  // namespace serial_test
