// Run settings beside a result folder.
#include <gtest/gtest.h>

#include <functional>

#include "backend/base/core/held_folder.h"
#include "backend/base/core/logging.h"
#include "backend/base/jobs/run_settings.h"
#include "backend/base/tests/link_swaps.h"
#include "backend/base/tests/support.h"

namespace run_settings_test {

namespace fs = std::filesystem;
namespace rs = tsy::run_settings;
using tsy::Json;
using tsy::testing::TempDir;

TEST(RunSettings, ProgressThenCompletion) {
    TempDir tmp("tsy-run-settings");
    const fs::path result = tmp / "alpha/mematte/layer_2";
    EXPECT_FALSE(rs::read(result, "mematte"));
    EXPECT_FALSE(rs::progress(result, "mematte"));
    const Json options{{"variant", "small"}, {"erode", 3}};
    rs::write_progress(result, "mematte", options, {1003, 1001}, {1004, 1001, 1003});
    EXPECT_EQ(rs::record_path(result), tmp / "alpha/mematte/layer_2.run_settings.json");
    const auto progress = rs::progress(result, "mematte");
    ASSERT_TRUE(progress);
    EXPECT_EQ(tsy::testing::keys_of(*progress), (std::vector<std::string>{"options", "frames", "done"}));
    EXPECT_EQ((*progress)["options"], options);
    EXPECT_EQ((*progress)["frames"], Json::array({1001, 1003, 1004}));
    EXPECT_EQ((*progress)["done"], Json::array({1001, 1003}));
    EXPECT_FALSE(rs::read(result, "mematte")) << "no run completed yet";
    EXPECT_FALSE(rs::progress(result, "other"));

    rs::write(result, "mematte", options);
    EXPECT_EQ(rs::read(result, "mematte"), options);
    EXPECT_FALSE(rs::progress(result, "mematte"));

    tsy::testing::write_file(rs::record_path(result), "{broken");
    EXPECT_THROW(rs::read(result, "mematte"), tsy::UnreadableJSON);
}

// What the frames were made from is merged frame by frame, beside the recipe, and a
// completed run's record keeps it.
TEST(RunSettings, SourcesAreMergedFrameByFrameAndOutliveTheProgress) {
    TempDir tmp("tsy-run-settings-sources");
    const fs::path result = tmp / "alpha/Soft/layer_2";
    EXPECT_FALSE(rs::sources(result, "mematte"));
    rs::write_sources(result, "mematte", Json::object());
    EXPECT_FALSE(fs::exists(rs::record_path(result))) << "nothing to record writes nothing";
    rs::write_sources(result, "mematte", {{"/m", {{"1001", "a"}, {"1002", "b"}}}});
    rs::write_progress(result, "mematte", Json::object(), {1001}, {1001, 1002});
    rs::write_sources(result, "mematte", {{"/m", {{"1002", "c"}}}, {"/h", {{"1001", "d"}}}});
    rs::write(result, "mematte", Json::object());
    EXPECT_EQ(rs::sources(result, "mematte"),
              Json({{"/m", {{"1001", "a"}, {"1002", "c"}}}, {"/h", {{"1001", "d"}}}}));
    EXPECT_FALSE(rs::sources(result, "vuro_vared"));
}

// A member of another kind than the record holds (a hand edit, a damaged copy) says
// nothing: it reads as none, with a warning naming the file and the member, so that a
// continuing run goes on and the next run writes it again; the rest of the record stands.
TEST(RunSettings, AMemberOfAnotherKindReadsAsNoneAndIsSaid) {
    TempDir tmp("tsy-run-settings-kinds");
    const fs::path result = tmp / "alpha/Soft/layer_1";
    const Json good_options{{"erode", 3}};
    const Json good_progress{{"options", good_options}, {"frames", {1001, 1002}}, {"done", {1001}}};
    const std::string huge(100000, 'x');
    struct Case {
        const char* member;
        Json value;
    };
    const std::vector<Case> cases = {
        {"options", "x"},
        {"options", huge},
        {"options", Json::array({1, 2})},
        {"options", 7},
        {"progress", "x"},
        {"progress", Json{{"options", "x"}, {"frames", {1001}}, {"done", {}}}},
        {"progress", Json{{"options", good_options}, {"frames", "1001"}, {"done", {}}}},
        {"progress", Json{{"options", good_options}, {"frames", {1001}}, {"done", {"1001"}}}},
        {"progress", Json{{"options", good_options}, {"frames", {1001}}, {"done", {nullptr}}}},
        {"progress", Json{{"options", good_options}, {"frames", {1001}}, {"done", {true}}}},
        {"progress", Json{{"options", good_options}, {"frames", {1001}}, {"done", {1e30}}}},
        {"progress", Json{{"options", good_options}, {"frames", {1001}}, {"done", Json::object()}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.member) + " " + c.value.dump().substr(0, 60));
        Json entry{{"options", good_options}, {"progress", good_progress}};
        entry[c.member] = c.value;
        tsy::testing::write_file(rs::record_path(result), tsy::json::dumps(Json{{"mematte", entry}}));
        tsy::logging::LogCapture log;
        const bool options = std::string(c.member) == "options";
        EXPECT_EQ(rs::read(result, "mematte"), options ? std::nullopt : std::optional<Json>(good_options));
        EXPECT_EQ(rs::progress(result, "mematte"), options ? std::optional<Json>(good_progress) : std::nullopt);
        const auto said = log.messages("backend.run_settings");
        ASSERT_EQ(said.size(), 1u) << ::testing::PrintToString(said);
        EXPECT_NE(said[0].find(rs::record_path(result).string()), std::string::npos) << said[0];
        EXPECT_NE(said[0].find(std::string("\"mematte.") + c.member + "\""), std::string::npos) << said[0];
        EXPECT_LT(said[0].size(), 400u) << "the value is not echoed whole";
        // The next run writes the member again.
        rs::write(result, "mematte", good_options);
        EXPECT_EQ(rs::read(result, "mematte"), good_options);
    }
}

}  // namespace run_settings_test

namespace run_settings_test {

// A shot's engine folder that a job holds, whose parent is linked to another shot's after
// the job checked it: the run records beside the layer folders are written, read, locked
// and removed in the folder held, and the other shot's records and folder stay byte for
// byte as they were.
TEST(RunSettings, ARecordBesideAHeldFolderStaysInTheFolderHeldWhateverItsParentLeadsTo) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& result)> run;
        bool ours_kept;  // the held folder's record is still there afterwards
    };
    const Json options{{"variant", "small"}};
    const std::vector<Case> cases = {
        {"progress written", [&](const fs::path& r) { rs::write_progress(r, "mematte", options, {1001}, {1001}); }, true},
        {"a completed run written", [&](const fs::path& r) { rs::write(r, "mematte", options); }, true},
        {"the progress read",
         [](const fs::path& r) { EXPECT_EQ(rs::progress(r, "mematte").value_or(Json())["done"], Json::array({1002})); },
         true},
        {"the record removed", [](const fs::path& r) { EXPECT_FALSE(tsy::held_folder::remove_file_at(rs::record_path(r))); },
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp("tsy-run-settings");
        const fs::path ours = tmp / "shot_a", theirs = tmp / "shot_b";
        const fs::path result = ours / "alpha/Soft/layer_1";
        fs::create_directories(result);
        fs::create_directories(theirs / "alpha/Soft/layer_1");
        rs::write_progress(result, "mematte", options, {1002}, {1002});
        tsy::testing::write_file(theirs / "alpha/Soft/layer_1.run_settings.json", R"({"theirs": true})");
        const auto before = tsy::testing::tree_of(theirs);
        const tsy::held_folder::Pin pin(tsy::held_folder::HeldFolder::open(ours / "alpha/Soft"));
        const fs::path aside = tsy::testing::swap_for_link(ours / "alpha", theirs / "alpha");
        c.run(result);
        EXPECT_EQ(tsy::testing::tree_of(theirs), before);
        EXPECT_EQ(fs::exists(aside / "Soft/layer_1.run_settings.json"), c.ours_kept);
    }
}

}  // namespace run_settings_test
