// The ages of a layer's result folders, and which disks are stale against their sources.
#include "backend/alphaflow/result_age.h"

#include <chrono>
#include <optional>
#include <vector>

#include "backend/base/core/json.h"

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/tests/support.h"

namespace result_age_test {

namespace fs = std::filesystem;
namespace ra = tsy::result_age;
using tsy::Json;
using tsy::testing::TempDir;

// A 2 x 2 frame of `value` at `p`, its time `at` after a fixed moment.
void write(const fs::path& p, int value, std::chrono::seconds at) {
    fs::create_directories(p.parent_path());
    ASSERT_TRUE(cv::imwrite(p.string(), cv::Mat(2, 2, CV_8UC1, cv::Scalar(value))));
    fs::last_write_time(p, fs::file_time_type(std::chrono::seconds(1700000000) + at));
}

TEST(ResultAge, FolderTimesAndStaleDisks) {
    TempDir tmp("tsy-result-age");
    const cv::Mat px = cv::Mat::zeros(2, 2, CV_8UC1);
    auto frame = [&](const fs::path& p, std::chrono::seconds shift) {
        fs::create_directories(p.parent_path());
        ASSERT_TRUE(cv::imwrite(p.string(), px));
        fs::last_write_time(p, fs::file_time_type(std::chrono::seconds(1700000000) + shift));
    };
    for (int d : {1, 2, 3}) frame(tmp / ("alpha/a." + std::to_string(d) + ".png"), std::chrono::seconds(10));
    tsy::testing::write_file(tmp / "alpha/notes.txt", "x");
    frame(tmp / "masks/m.1.png", std::chrono::seconds(20));
    frame(tmp / "masks/m.2.png", std::chrono::seconds(0));
    frame(tmp / "hints/h.3.png", std::chrono::seconds(30));

    const auto times = ra::folder_times(tmp / "alpha");
    ASSERT_EQ(times.size(), 3u);
    EXPECT_EQ(times.at(1), 1700000010LL * 1000000000LL);
    EXPECT_TRUE(ra::folder_times(tmp / "missing").empty());

    EXPECT_EQ(ra::stale_disks(tmp / "alpha", {3, 2, 1, 9}, {tmp / "masks", std::nullopt, tmp / "hints"}),
              (std::vector<std::int64_t>{3, 1}));
    EXPECT_TRUE(ra::stale_disks(tmp / "alpha", {}, {tmp / "masks"}).empty());
}

// With the content each result was made from on record, the content decides, not the
// file times: a mask put back with its old time is stale, one touched but unchanged is not.
TEST(ResultAge, ARecordedSourceIdentityOutweighsTheFileTimes) {
    TempDir tmp("tsy-result-age-identity");
    const fs::path alpha = tmp / "alpha", masks = tmp / "masks";
    struct Case {
        const char* name;
        int made_from, now;        // the mask's pixels when matted, and on disk now
        std::chrono::seconds age;  // the mask's time now, against the result's (10 s)
        bool recorded;             // the identity at matting time is on record
        bool stale;
    };
    using std::chrono::seconds;
    const Case cases[] = {
        {"put back with an older time", 200, 100, seconds(0), true, true},
        {"changed with a newer time", 100, 200, seconds(20), true, true},
        {"touched, unchanged", 100, 100, seconds(20), true, false},
        {"nothing on record, older", 200, 100, seconds(0), false, false},
        {"nothing on record, newer", 100, 100, seconds(20), false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(masks / "m.7.png", c.made_from, seconds(0));
        Json made_from = Json::object();
        if (c.recorded) {
            made_from[ra::source_key(alpha, masks)] = ra::folder_identities(masks, {7, 8});
            EXPECT_EQ(made_from[ra::source_key(alpha, masks)].size(), 1u) << "only the frames that are there";
        }
        write(alpha / "a.7.png", 0, seconds(10));
        const Json made = ra::folder_identities(alpha, {7});
        write(masks / "m.7.png", c.now, c.age);
        EXPECT_EQ(ra::stale_disks(alpha, {7}, {masks}, made_from, made), c.stale ? std::vector<std::int64_t>{7}
                                                                                  : std::vector<std::int64_t>{});
    }
    EXPECT_EQ(ra::content_identity(tmp / "missing.png"), std::nullopt);
    // The record names its sources from the result folder, so it holds in a project moved
    // whole and equals a fresh project's.
    EXPECT_EQ(ra::source_key("/p/Shot/alpha/Soft/layer_1", "/p/Shot/alpha/Hard/layer_1"), "../../Hard/layer_1");
    EXPECT_EQ(ra::source_key("/q/Shot/alpha/Soft/layer_1", "/q/Shot/alpha/Hard/layer_1"), "../../Hard/layer_1");
}

// What the record says of a result's source holds only for the result frame it was written
// with. A release that kept no such record rewrites a matte and leaves the record as it was;
// a record of the masks alone names no result frame at all. Either way the file times
// decide again, as they did before any record was kept.
TEST(ResultAge, ARecordHoldsOnlyForTheResultItWasWrittenWith) {
    TempDir tmp("tsy-result-age-rewritten");
    const fs::path alpha = tmp / "alpha", masks = tmp / "masks";
    using std::chrono::seconds;
    struct Case {
        const char* name;
        int mask_now;               // the mask's pixels now (100 when the record was written)
        seconds mask_at;            // its time now
        int matte_now;              // the matte's pixels now (0 when the record was written)
        seconds matte_at;           // its time now (10 s when the record was written)
        bool results_recorded;      // the record names the result frames too
        bool stale;
    };
    const Case cases[] = {
        // The man matted here, the woman's matte made over it elsewhere, the man's mask
        // tracked again: byte for byte the recorded one, newer than the matte.
        {"rewritten elsewhere, the recorded mask back and newer", 100, seconds(40), 50, seconds(30), true, true},
        // Masks tracked again elsewhere and matted again there: newer mattes of other masks.
        {"rewritten elsewhere from another mask, newer", 120, seconds(20), 50, seconds(30), true, false},
        {"the very matte, the recorded mask back and newer", 100, seconds(40), 0, seconds(10), true, false},
        {"the very matte, another mask but older", 120, seconds(5), 0, seconds(10), true, true},
        {"touched elsewhere with its bytes kept", 100, seconds(40), 0, seconds(30), true, false},
        {"a record naming no matte, the recorded mask back and newer", 100, seconds(40), 0, seconds(10), false, true},
        {"a record naming no matte, another mask but older", 120, seconds(5), 0, seconds(10), false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(masks / "m.7.png", 100, seconds(0));
        write(alpha / "a.7.png", 0, seconds(10));
        Json made_from = Json::object();
        made_from[ra::source_key(alpha, masks)] = ra::folder_identities(masks, {7});
        const Json made = c.results_recorded ? ra::folder_identities(alpha, {7}) : Json();
        write(alpha / "a.7.png", c.matte_now, c.matte_at);
        write(masks / "m.7.png", c.mask_now, c.mask_at);
        EXPECT_EQ(ra::stale_disks(alpha, {7}, {masks}, made_from, made),
                  c.stale ? std::vector<std::int64_t>{7} : std::vector<std::int64_t>{});
    }
}

}  // namespace result_age_test
