#include "backend/masktrack/track_writes.h"

#include <gtest/gtest.h>

#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/masktrack/masktrack.h"
#include "backend/base/tests/support.h"

namespace track_writes_test {

namespace fs = std::filesystem;
using namespace tsy::track_writes;
using tsy::Json;
using Frames = std::set<std::int64_t>;

TEST(TrackWrites, AllowsWritableFramesAndBornObjects) {
    EXPECT_EQ(writable_frames(0, 9, {0, 1, 2, 3, 4}, {3, 12}), (Frames{3, 5, 6, 7, 8, 9}));
    EXPECT_EQ(writable_frames(5, 4, {}, {}), Frames{});

    TrackWrites writes({{3, {5, 6}}, {4, {}}});
    writes.born = {17};
    struct Case {
        std::int64_t layer, obj, frame;
        bool allowed;
    };
    const Case cases[] = {
        {3, 7, 5, true},    // a frame of the layer
        {3, 7, 4, false},   // a frame the layer keeps
        {3, 17, 4, true},   // born during the job: no mask of it exists yet
        {4, 8, 5, false},   // a layer with nothing to write
        {9, 17, 5, false},  // not a layer of the job, born or not
    };
    for (const Case& c : cases)
        EXPECT_EQ(writes.allows(c.layer, c.obj, c.frame), c.allowed) << c.layer << "/" << c.obj << "/" << c.frame;

    EXPECT_EQ(writes.confine({{3, {4, 5, 6, 7}}, {9, {1}}}),
              (std::map<std::int64_t, Frames>{{3, {5, 6}}, {9, {}}}));
}

TEST(TrackWrites, SavedRecordSurvivesARestart) {
    tsy::testing::TempDir tmp;
    const fs::path inflight = tmp / "_inflight" / "run1";
    EXPECT_EQ(load(inflight, 1001), std::nullopt);

    TrackWrites writes({{3, {0, 1, 2}}});
    writes.born = {12};
    save(inflight, &writes, 1001);
    const Json stored = tsy::json::loads(tsy::testing::read_file(inflight / WRITES_FILE));
    EXPECT_EQ(stored["layers"]["3"], Json::array({1001, 1002, 1003})) << "frames are kept as disk numbers";
    EXPECT_EQ(load(inflight, 1001), writes);
    // No temporary file is left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(inflight), fs::directory_iterator()), 1);

    save(inflight, nullptr, 1001);
    EXPECT_EQ(load(inflight, 1001), std::nullopt);

}

// A damaged record is the track's own leftover: set aside under a hidden name, and read as
// a record that lets no leftover mask be published, whatever the damage.
TEST(TrackWrites, ADamagedRecordIsSetAsideAndAllowsNoWrite) {
    tsy::testing::TempDir tmp;
    const fs::path inflight = tmp / "_inflight" / "run1";
    fs::create_directories(inflight);
    const std::string good = R"({"version": 1, "start_frame": 1001, "layers": {"3": [1001, 1002]}, "born": [12]})";
    const char* const damaged[] = {
        "",
        "{not json",
        R"({"version": 1, "layers": {"3": [1001)",
        "\xEF\xBB\xBF{\"layers\": {}}",
        R"({"layers": {"x": [1001]}})",
        R"({"layers": {"-3": [1001]}})",
        R"({"layers": {"3": "1001"}})",
        R"({"layers": {"3": [true]}})",
        R"({"layers": {"3": [1001.5]}})",
        R"({"layers": {"3": [18446744073709551616]}})",
        R"({"layers": {"3": [1001]}, "born": "12"})",
        R"({"layers": {"3": [1001]}, "born": [null]})",
        R"({"layers": [3]})",
        R"([1001])",
    };
    for (const char* text : damaged) {
        SCOPED_TRACE(text);
        tsy::testing::write_file(inflight / WRITES_FILE, text);
        const auto read = load(inflight, 1001);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(*read, TrackWrites{});
        EXPECT_FALSE(read->allows(3, 3, 0));
        EXPECT_FALSE(fs::exists(inflight / WRITES_FILE));
        EXPECT_EQ(tsy::testing::read_file(inflight / (std::string(".") + WRITES_FILE + ".unreadable")), text);
    }
    tsy::testing::write_file(inflight / WRITES_FILE, good);
    EXPECT_EQ(load(inflight, 1001)->frames_by_layer, (std::map<std::int64_t, Frames>{{3, {0, 1}}}));
}

// The record keys a track notes in its in-flight folder: a record that does not read
// counts its masks as stale and says why in the program's words, naming the file.
TEST(InflightKeys, AnUnreadableKeyRecordIsSaidInTheProgramsWords) {
    tsy::testing::TempDir tmp;
    const fs::path inflight = tmp / "_inflight" / "run1";
    fs::create_directories(inflight);
    const fs::path file = inflight / std::string(tsy::masktrack::INFLIGHT_KEYS_FILE);
    for (const char* text : {R"({"version": 1, "objects": {"x": [1]}})", R"({"version": 1, "objects": {"": [1]}})",
                             R"({"version": 1, "objects": {"99999999999999999999": [1]}})"}) {
        SCOPED_TRACE(text);
        tsy::testing::write_file(file, text);
        tsy::logging::LogCapture log;
        EXPECT_TRUE(tsy::masktrack::detail::inflight_keys(inflight).empty());
        ASSERT_TRUE(log.contains(file.string())) << ::testing::PrintToString(log.messages());
        EXPECT_FALSE(log.contains("stoll"));
        EXPECT_TRUE(log.contains("not an instance id") || log.contains("too large"))
            << ::testing::PrintToString(log.messages());
    }
    tsy::testing::write_file(file, R"({"version": 1, "objects": {"7": [1, 2]}})");
    EXPECT_EQ(tsy::masktrack::detail::inflight_keys(inflight).at(7), Json::array({1, 2}));
}

}  // namespace track_writes_test
