// Recipes compared as sorted JSON, and the positions a continue of the trimap pass
// computes again: the table of recorded runs, and results older than their sources.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>

#include <opencv2/imgcodecs.hpp>

#include "backend/alphaflow/result_age.h"
#include "backend/alphaflow/trimap/stale_positions.h"
#include "backend/base/core/json_state.h"
#include "backend/base/jobs/run_settings.h"
#include "backend/base/tests/support.h"

namespace stale_positions_test {

namespace af = tsy::alphaflow;
namespace fs = std::filesystem;
namespace rs = tsy::run_settings;
using tsy::Json;
using tsy::logging::Level;
using tsy::logging::LogCapture;
using tsy::testing::TempDir;

TEST(SameRecipe, SortedKeysAndExactNumbers) {
    const Json a = tsy::json::loads(R"({"b": {"y": 1, "x": [1, 2]}, "a": "m"})");
    const Json b = tsy::json::loads(R"({"a": "m", "b": {"x": [1, 2], "y": 1}})");
    EXPECT_TRUE(af::_same_recipe(a, b));
    // A tuple of the recording side is a list in this form: both are arrays.
    EXPECT_TRUE(af::_same_recipe(Json{{"pair", Json::array({3, 4})}}, Json{{"pair", {3, 4}}}));
    EXPECT_FALSE(af::_same_recipe(Json{{"k", 1}}, Json{{"k", 1.0}}));
    EXPECT_FALSE(af::_same_recipe(Json{{"k", 1}}, Json{{"k", true}}));
    EXPECT_FALSE(af::_same_recipe(Json{{"k", 1.0}}, Json{{"k", true}}));
    EXPECT_TRUE(af::_same_recipe(Json::object(), Json::object()));
    EXPECT_THROW(af::_same_recipe(Json::array(), Json::object()), tsy::TypeError);
}

// Ten names with the disks 101..110, a result folder and the current recipe.
struct Continue : ::testing::Test {
    TempDir tmp{"tsy-stale"};
    fs::path result = tmp / "alpha/layer_1";
    Json current = Json{{"erode", 3}, {"variant", "small"}};
    std::vector<std::string> names;

    Continue() {
        fs::create_directories(result);
        for (int d = 101; d <= 110; ++d) names.push_back("plate." + std::to_string(d) + ".png");
    }
    std::vector<af::Position> stale(const std::vector<af::Position>& todo, std::int64_t first, std::int64_t last,
                                    std::optional<Json> options) const {
        return af::_stale_trimap_positions(todo, first, last,
                                           {.result_dir = result, .mask_dir = tmp / "masks", .hint_dir = std::nullopt,
                                            .names = names, .engine = "mematte", .options = std::move(options),
                                            .label = "Object 1 (Hero)"});
    }
};

TEST_F(Continue, RecordedRunsDecideWhatIsRecomputed) {
    const Json other = Json{{"erode", 3}, {"variant", "large"}};
    const std::string kept = "Object 1 (Hero) continue: unfinished or changed recipe; ";
    struct Case {
        const char* what;
        std::optional<Json> progress;  // written with write_progress, or an empty record
        bool empty_progress;
        std::optional<Json> completed;
        std::vector<af::Position> expected;
        std::vector<std::string> lines;
    };
    const std::vector<Case> cases = {
        {"no record", std::nullopt, false, std::nullopt, {9}, {}},
        {"matching completed run", std::nullopt, false, current, {9}, {}},
        {"completed with another recipe", std::nullopt, false, other, {2, 3, 4, 5, 6, 7, 9},
         {kept + "0 recorded frames kept"}},
        {"unfinished with another recipe", other, false, current, {2, 3, 4, 5, 6, 7, 9}, {kept + "0 recorded frames kept"}},
        {"empty progress record", std::nullopt, true, current, {2, 3, 4, 5, 6, 7, 9}, {kept + "0 recorded frames kept"}},
        {"unfinished matching, no completed run", current, false, std::nullopt, {4, 5, 6, 7, 9},
         {kept + "2 recorded frames kept"}},
        {"unfinished matching, completed other", current, false, other, {4, 5, 6, 7, 9},
         {kept + "2 recorded frames kept"}},
        {"both matching", current, false, current, {4, 5, 6, 7, 9}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(tmp / "alpha");
        fs::create_directories(result);
        if (c.completed) rs::write(result, "mematte", *c.completed);
        // Set out to compute 103..108, finished 103 and 104.
        if (c.progress) rs::write_progress(result, "mematte", *c.progress, {103, 104}, {103, 104, 105, 106, 107, 108});
        if (c.empty_progress) {
            tsy::json_state::edit(rs::record_path(result),
                                  [](Json& doc) { doc["mematte"]["progress"] = Json::object(); });
        }
        LogCapture capture;
        // Range: positions 2..7 (disks 103..108); position 9 was already to do.
        EXPECT_EQ(stale({9}, 2, 7, current), c.expected);
        EXPECT_EQ(capture.messages(af::LOGGER_NAME, Level::info), c.lines);
    }
}

TEST_F(Continue, WithoutARecipeOnlyAgesCount) {
    rs::write(result, "mematte", Json{{"other", 1}});
    EXPECT_EQ(stale({4, 1}, 0, 9, std::nullopt), (std::vector<af::Position>{1, 4}));
    EXPECT_EQ(stale({8}, 5, 3, current), (std::vector<af::Position>{8})) << "first greater than last";
}

TEST_F(Continue, ResultsOlderThanTheirMasksAreComputedAgain) {
    const cv::Mat frame = cv::Mat::zeros(4, 4, CV_8UC1);
    fs::create_directories(tmp / "masks");
    for (int d : {103, 104, 105}) ASSERT_TRUE(cv::imwrite((result / ("layer_1." + std::to_string(d) + ".png")).string(), frame));
    for (int d : {103, 104, 105}) {
        const fs::path mask = tmp / ("masks/m." + std::to_string(d) + ".png");
        ASSERT_TRUE(cv::imwrite(mask.string(), frame));
        const auto when = fs::last_write_time(result / ("layer_1." + std::to_string(d) + ".png"));
        fs::last_write_time(mask, d == 104 ? when - std::chrono::seconds(5) : when + std::chrono::seconds(5));
    }
    LogCapture capture;
    // 103 and 105 are older than their masks; 105 (position 4) was to do already.
    EXPECT_EQ(stale({4}, 0, 9, std::nullopt), (std::vector<af::Position>{2, 4}));
    EXPECT_EQ(capture.messages(af::LOGGER_NAME, Level::info),
              std::vector<std::string>{
                  "Object 1 (Hero) continue: 1 frame(s) older than their mask or Vuro Vared frame, computed again"});
    capture.clear();
    EXPECT_EQ(stale({2, 4}, 0, 9, std::nullopt), (std::vector<af::Position>{2, 4}));
    EXPECT_TRUE(capture.messages(af::LOGGER_NAME).empty()) << "nothing new, nothing logged";
}

// A colleague on the release before works the same layer between two continues here. That
// release keeps no record of masks: it rewrites mattes and leaves this one's record as it
// was. A record written before the mattes were named in it (written here by hand in that
// form) names no matte at all. What the record says is trusted only for the very mattes it
// was written with; for any other the file times decide, as before the record was kept.
TEST_F(Continue, AnEarlierReleasesMattesAreJudgedByTheirFileTimes) {
    const auto write = [](const fs::path& p, int value, std::chrono::seconds at) {
        fs::create_directories(p.parent_path());
        ASSERT_TRUE(cv::imwrite(p.string(), cv::Mat(4, 4, CV_8UC1, cv::Scalar(value))));
        fs::last_write_time(p, fs::file_time_type(std::chrono::seconds(1700000000) + at));
    };
    using std::chrono::seconds;
    const fs::path mask = tmp / "masks/m.103.png", matte = result / "layer_1.103.png";
    const std::string key = tsy::result_age::source_key(result, tmp / "masks");
    struct Case {
        const char* what;
        bool mattes_named;  // else a record of the masks alone
        std::function<void()> elsewhere;
        std::vector<af::Position> stale;
    };
    const std::vector<Case> cases = {
        {"the man's mask tracked again over the woman's matte", true,
         [&] {
             write(matte, 60, seconds(30));  // the woman's matte
             write(mask, 100, seconds(40));  // the man's mask again, byte for byte
         },
         {2}},
        {"masks tracked and matted again there", true,
         [&] {
             write(mask, 120, seconds(20));
             write(matte, 60, seconds(30));
         },
         {}},
        {"nothing done elsewhere, the mask put back older", true, [&] { write(mask, 120, seconds(0)); }, {2}},
        {"a record naming no matte, the mask newer", false, [&] { write(mask, 100, seconds(40)); }, {2}},
        {"a record naming no matte, another mask older", false, [&] { write(mask, 120, seconds(0)); }, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(rs::record_path(result));
        write(mask, 100, seconds(0));
        write(matte, 0, seconds(10));
        const Json identities = tsy::result_age::folder_identities(tmp / "masks", {103});
        if (c.mattes_named) {
            rs::write_sources(result, "mematte", Json{{key, identities}},
                              tsy::result_age::folder_identities(result, {103}));
        } else {
            tsy::json_state::write(rs::record_path(result),
                                   Json{{"mematte", {{"options", current}, {"sources", {{key, identities}}}}}});
        }
        c.elsewhere();
        EXPECT_EQ(stale({}, 0, 9, std::nullopt), c.stale);
    }
}

}  // namespace stale_positions_test
