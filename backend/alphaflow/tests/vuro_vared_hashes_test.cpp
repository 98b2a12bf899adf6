// Settings digests of a layer's Vuro Vared alpha, the crop record that goes into them,
// mask file and folder fingerprints, and edited masks told from added ones.
#include <fcntl.h>
#include <sys/stat.h>

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "backend/alphaflow/vuro_vared/vuro_vared_hashes.h"
#include "backend/base/tests/support.h"

namespace vuro_vared_hashes_test {

namespace af = tsy::alphaflow;
namespace fs = std::filesystem;
using tsy::Json;
using tsy::testing::ScopedEnv;
using tsy::testing::TempDir;
using tsy::testing::write_file;

// Sets a file's modification time to exactly `ns` nanoseconds after the epoch.
void set_mtime_ns(const fs::path& path, std::int64_t ns) {
    // Splits the count into whole seconds and the rest: 2000000123 becomes 2 s and 123 ns.
    // UTIME_OMIT leaves the access time alone. `ns` must not be negative, as the remainder would
    // then be an invalid nanosecond field.
    const timespec times[2] = {{0, UTIME_OMIT}, {static_cast<time_t>(ns / 1000000000), static_cast<long>(ns % 1000000000)}};
    // A fatal failure here returns from this helper but not from the test that called it.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

// A fresh record on each call, so a test can compare its own copy with a new one to see that
// hashing changed nothing. Frames 10 to 50 inclusive give num_frames 41.
Json layer_params() {
    return Json{{"scope", "layer"},         {"overlap", 4},           {"mask_preprocess", Json::object()},
                {"morph", {{"erode", 0}, {"dilate", 2}}},           {"mask_policy", "binary"},
                {"num_frames", 41},          {"first_input", "a.0010.png"}, {"last_input", "a.0050.png"}};
}

TEST(VuroVaredHashes, CanonicalTextAndDigest) {
    Json record = Json::object();
    // Keys are added out of order at both levels, and the numbers are ones whose spelling is easy
    // to change: small and large exponents, NaN and a plain fraction.
    record["z"] = {{"b", 1.0},
                   {"a", Json::array({1e-05, 1e+16, std::numeric_limits<double>::quiet_NaN(), 0.1})}};
    record["t"] = true;
    record["scope"] = "layer";
    record["p"] = nullptr;
    record["name"] = "Caf\u00e9 \u2603 \U0001D11E a/b\t\x7f";
    record["n"] = 1;
    // Builds by hand the payload that is hashed: the revision and the record's own members. The
    // revision goes in first but is sorted among the others in the text.
    Json payload = Json::object();
    payload["inference_revision"] = 5;
    for (const auto& [k, v] : record.items()) payload[k] = v;
    EXPECT_EQ(af::_vuro_vared_canonical_text(payload),
              "{\"inference_revision\": 5, \"n\": 1, \"name\": \"Caf\\u00e9 \\u2603 \\ud834\\udd1e a/b\\t\\u007f\", "
              "\"p\": null, \"scope\": \"layer\", \"t\": true, \"z\": {\"a\": [1e-05, 1e+16, NaN, 0.1], \"b\": 1.0}}");
    // The digest is pinned as a literal because markers store these digests. A change in spacing,
    // number spelling or revision would make markers already written stop matching.
    EXPECT_EQ(af::_vuro_vared_params_hash(record), "ed54464cf0637c6ea69c8c106a504e1585f9440e");

    Json reversed = Json::object();
    const std::vector<std::string> keys = {"n", "name", "p", "scope", "t", "z"};
    for (const std::string& key : keys) reversed[key] = record[key];
    EXPECT_EQ(af::_vuro_vared_params_hash(reversed), af::_vuro_vared_params_hash(record)) << "order of building";

    EXPECT_EQ(af::_vuro_vared_params_hash(Json{{"n", 1}}), "5ab16d060907314b0d391c2a17b43dcf854a3b03");
    EXPECT_EQ(af::_vuro_vared_params_hash(Json{{"n", 1.0}}), "e5d508f1edb0b092e1cf4b9734dbed2f2b943f10")
        << "1.0 is hashed as a float, not as 1";
    // If the built-in revision overwrote the given 6, both sides would hash the same payload and
    // be equal.
    EXPECT_NE(af::_vuro_vared_params_hash(Json{{"n", 1}, {"inference_revision", 6}}),
              af::_vuro_vared_params_hash(Json{{"n", 1}}))
        << "a given revision replaces the built-in one";
    // A payload needs named members to put the revision beside, so an array is refused instead of
    // hashed.
    EXPECT_THROW(af::_vuro_vared_params_hash(Json::array({1})), tsy::TypeError);
}

TEST(VuroVaredHashes, SettingsHashLeavesTheRangeOut) {
    const Json params = layer_params();
    // The same settings over ten more frames, 10 to 60, so the two records differ in the range
    // members alone.
    Json other_range = params;
    other_range["num_frames"] = 51;
    other_range["last_input"] = "a.0060.png";
    EXPECT_NE(af::_vuro_vared_params_hash(params), af::_vuro_vared_params_hash(other_range));
    EXPECT_EQ(af::_vuro_vared_settings_hash(params), af::_vuro_vared_settings_hash(other_range));

    Json without = params;
    for (const char* key : {"num_frames", "first_input", "last_input"}) without.erase(key);
    // Fixes the definition: the settings hash is the parameter hash of the record without its
    // three range members.
    EXPECT_EQ(af::_vuro_vared_settings_hash(params), af::_vuro_vared_params_hash(without));
    Json stale_revision = without;
    stale_revision["inference_revision"] = 4;
    EXPECT_NE(af::_vuro_vared_settings_hash(params), af::_vuro_vared_params_hash(stale_revision))
        << "the settings hash still carries the revision";
    EXPECT_EQ(params, layer_params()) << "the record is not changed";

    // lower_to_fit counts as a setting, so a lowered layer and a plain one do not share a settings
    // hash.
    Json lowered = params;
    lowered["lower_to_fit"] = true;
    EXPECT_NE(af::_vuro_vared_settings_hash(lowered), af::_vuro_vared_settings_hash(params));
}

TEST(VuroVaredHashes, CropRecord) {
    struct Case {
        const char* what;
        std::optional<std::string> crop, overscan;
        Json record;
        const char* text;
    };
    // With the crop off, an overscan of 1 leaves no trace in the record. With it on, the default
    // overscan is left out too, while an overscan of 1 is recorded as the float 1.0. The exact
    // text matters because the record goes into the digest.
    const Case cases[] = {
        {"off", "off", "1", {{"enabled", false}}, "{\"enabled\": false}"},
        {"on at the default overscan", std::nullopt, std::nullopt, {{"mode", "planned_window_own_size"}},
         "{\"mode\": \"planned_window_own_size\"}"},
        {"on at overscan 1", "1", "1", {{"mode", "planned_window_own_size"}, {"overscan", 1.0}},
         "{\"mode\": \"planned_window_own_size\", \"overscan\": 1.0}"},
    };
    for (const Case& c : cases) {
        // Set before the call, because the function takes no arguments and its answer depends on
        // these variables.
        ScopedEnv env{{"TESSALY_LAYER_CROP", c.crop}, {"TESSALY_SAM3_CROP_OVERSCAN", c.overscan}};
        const Json record = af::_vuro_vared_crop_hash_params();
        EXPECT_EQ(record, c.record) << c.what;
        EXPECT_EQ(af::_vuro_vared_canonical_text(record), c.text) << c.what;
    }
}

TEST(VuroVaredHashes, PathFingerprint) {
    TempDir tmp;
    const fs::path masks = tmp / "masks";
    // Makes `masks` and, inside it, a folder with a picture's name, which must not be counted as a
    // mask.
    fs::create_directories(masks / "d.png");
    write_file(masks / "A.PNG", "12345");
    write_file(masks / "b.jpeg", "123");
    write_file(masks / "c.tif", "1234567");
    set_mtime_ns(masks / "A.PNG", 2000000123);
    set_mtime_ns(masks / "b.jpeg", 1000000000);
    // The newest time of the three belongs to a file type that is not counted, so a filter applied
    // too late would show in newest_mtime_ns.
    set_mtime_ns(masks / "c.tif", 9000000000);
    // A link counts with the size and time of its target. The total is therefore 5 + 3 + 3 = 11,
    // with b.jpeg's bytes counted twice. The link's own time is the moment of the test, and using
    // it would push the newest time far above 2000000123.
    fs::create_symlink(masks / "b.jpeg", masks / "e.jpg");
    fs::create_symlink(masks / "gone.png", masks / "f.png");
    EXPECT_EQ(af::_vuro_vared_path_fingerprint(masks),
              (Json{{"count", 3}, {"total_bytes", 11}, {"newest_mtime_ns", 2000000123}}))
        << "A.PNG, b.jpeg and the link e.jpg; not c.tif, the folder d.png or the dangling link";
    fs::remove(masks / "e.jpg");
    EXPECT_EQ(af::_vuro_vared_path_fingerprint(masks)["count"], 2);

    // A single file gives the same three members as a folder, and a missing path gives zeros
    // instead of an error.
    EXPECT_EQ(af::_vuro_vared_path_fingerprint(masks / "A.PNG"),
              (Json{{"count", 1}, {"total_bytes", 5}, {"newest_mtime_ns", 2000000123}}));
    EXPECT_EQ(af::_vuro_vared_path_fingerprint(tmp / "missing"),
              (Json{{"count", 0}, {"total_bytes", 0}, {"newest_mtime_ns", 0}}));
}

TEST(VuroVaredHashes, FrameFingerprints) {
    TempDir tmp;
    write_file(tmp / "m.0001.png", "123456789012");
    write_file(tmp / "m.0003.png", "1");
    set_mtime_ns(tmp / "m.0001.png", 345);
    set_mtime_ns(tmp / "m.0003.png", 7000000001);
    // Each entry is size, colon, modification time in nanoseconds, so 12 bytes at 345 ns reads
    // "12:345". The file that does not exist is left out, and the others keep the order of the
    // input list, under their bare file names.
    const Json fps = af::_vuro_vared_frame_fingerprints(
        {(tmp / "m.0003.png").string(), (tmp / "m.0002.png").string(), (tmp / "m.0001.png").string()});
    EXPECT_EQ(tsy::testing::keys_of(fps), (std::vector<std::string>{"m.0003.png", "m.0001.png"}));
    EXPECT_EQ(fps["m.0001.png"], "12:345");
    EXPECT_EQ(fps["m.0003.png"], "1:7000000001");
}

TEST(VuroVaredHashes, ChangedMaskFrames) {
    const Json marker = {{"mask_frames", {{"a.png", "1:10"}, {"b.png", "2:20"}}}};
    using Names = std::set<std::string>;
    struct Case {
        const char* what;
        std::optional<Json> marker;
        Json now;
        std::optional<Names> changed;
    };
    // A frame counts as changed when the marker recorded it and it now differs or is gone; a frame
    // the marker did not know is an addition and is not reported. An empty set means nothing
    // changed, while no set at all means the marker holds nothing to compare with.
    const Case cases[] = {
        {"b with a new time and a new c", marker, {{"a.png", "1:10"}, {"b.png", "2:21"}, {"c.png", "3:30"}},
         Names{"b.png"}},
        {"only c added", marker, {{"a.png", "1:10"}, {"b.png", "2:20"}, {"c.png", "3:30"}}, Names{}},
        {"b deleted", marker, {{"a.png", "1:10"}}, Names{"b.png"}},
        {"no marker", std::nullopt, {{"a.png", "1:10"}}, std::nullopt},
        {"not a record", Json::array({1}), {{"a.png", "1:10"}}, std::nullopt},
        {"no mask_frames", Json{{"params_hash", "x"}}, {{"a.png", "1:10"}}, std::nullopt},
        {"empty mask_frames", Json{{"mask_frames", Json::object()}}, {{"a.png", "1:10"}}, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(af::_vuro_vared_changed_mask_frames(c.marker, c.now), c.changed) << c.what;
}

}  // namespace vuro_vared_hashes_test
