// The matting service client against the real matting host: a load of another engine than
// the one held starts a new host, loads when idle act only while the idle test holds, a
// load ahead is joined when its block ends (also by an exception), and a run's events
// arrive on the calling thread.
#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/tests/support.h"
#include "backend/clients/matting_client.h"
#include "backend/base/core/errors.h"
#include "backend/weightdirs/inventory.h"
#include "backend/weightdirs/presence.h"
#include "engines/mematte/cpu_processor.h"
#include "engines/mematte/model_folder.h"
#include "engines/vuro_vared/inference.h"

namespace matting_client_test {

namespace fs = std::filesystem;
namespace cl = tsy::clients;
using tsy::Json;

class MattingClientHost : public ::testing::Test {
protected:
    tsy::testing::TempDir tmp{"matting-client"};
    tsy::testing::ScopedEnv env{{"XDG_DATA_HOME", (tmp / "data").string()}, {"TMPDIR", tmp.path().string()}};
    std::shared_ptr<cl::MattingClient> client;
    std::vector<std::pair<std::string, bool>> claims;

    void SetUp() override {
        tsy::mematte::write_model_folder(tmp / "models");
        cl::MattingClientOptions o;
        o.root = tmp.path();
        o.program = fs::path(TSY_ALPHAHOST);
        o.extra_env = std::map<std::string, std::string>{{"TESSALY_MODELS_PATH", (tmp / "models").string()}};
        client = std::make_shared<cl::MattingClient>(o);
        client->on_before_claim = [this](const std::string& reason, bool keep) {
            claims.emplace_back(reason, keep);
            return false;
        };
    }
    void TearDown() override { client->shutdown(); }
};

TEST_F(MattingClientHost, AnotherEngineThanTheOneHeldStartsANewHost) {
    client->load("fake_gradient", {}, Json::object());
    const auto first = client->child_pid();
    ASSERT_TRUE(first);
    // The same engine again stays in the same host.
    client->load("fake_gradient", {}, Json::object());
    EXPECT_EQ(client->child_pid(), first);
    std::vector<std::string> stages;
    const Json answer =
        client->load("mematte", {.on_stage = [&](const std::string& s) { stages.push_back(s); }}, Json::object());
    EXPECT_EQ(answer["engine"], "mematte");
    EXPECT_EQ(client->held_engine(), "mematte");
    ASSERT_TRUE(client->child_pid());
    EXPECT_NE(*client->child_pid(), *first);
    EXPECT_FALSE(stages.empty());
    // Each load that put an engine on the card asked for room first; the repeat did not.
    EXPECT_EQ(claims.size(), 2u);
}

TEST_F(MattingClientHost, LoadsWhenIdleOnlyWhileTheIdleTestHoldsAndLetsGoWithoutWaiting) {
    EXPECT_FALSE(client->load_when_idle("fake_gradient", [] { return false; }, true, Json::object()));
    EXPECT_FALSE(client->child_pid()) << "a busy queue loaded nothing";
    EXPECT_FALSE(client->let_go_when_idle([] { return true; }, "mematte")) << "nothing to let go";

    EXPECT_TRUE(client->load_when_idle("fake_gradient", [] { return true; }, true, Json::object()));
    EXPECT_EQ(client->held_engine(), "fake_gradient");
    ASSERT_EQ(claims.size(), 1u);
    EXPECT_TRUE(claims[0].second) << "the segmenter is kept";
    EXPECT_FALSE(client->let_go_when_idle([] { return false; }, "mematte"));
    EXPECT_EQ(client->held_engine(), "fake_gradient");
    EXPECT_TRUE(client->let_go_when_idle([] { return true; }, "mematte"));
    EXPECT_FALSE(client->held_engine());
    EXPECT_FALSE(client->child_pid());
}

TEST_F(MattingClientHost, ALoadAheadIsJoinedWhenItsBlockEndsEvenByAnException) {
    try {
        auto block = client->loading_ahead("fake_gradient", {}, false, Json::object());
        throw std::runtime_error("the pass failed while reading its masks");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(client->held_engine(), "fake_gradient") << "the load finished before the block was left";

    // Asked only when the pass says so: leaving the block unasked loads nothing.
    client->shutdown();
    {
        auto block = client->loading_ahead("mematte", {}, true, Json::object());
    }
    EXPECT_FALSE(client->held_engine());
    {
        auto block = client->loading_ahead("mematte", {}, true, Json::object());
        block->start()();
    }
    EXPECT_EQ(client->held_engine(), "mematte");
}

TEST_F(MattingClientHost, RunEventsArriveOnTheCallingThreadAndFailuresAreServerErrors) {
    const fs::path frames = tmp / "frames";
    fs::create_directories(frames);
    for (int i = 1; i <= 3; ++i)
        cv::imwrite((frames / ("f." + std::to_string(i) + ".png")).string(), cv::Mat(8, 8, CV_8UC3, cv::Scalar(9)));
    const Json request{{"frames_dir", frames.string()},
                       {"frames", {"f.1.png", "f.2.png", "f.3.png"}},
                       {"out_dir", (tmp / "out").string()}};
    try {
        client->run(request, std::nullopt, {});
        ADD_FAILURE() << "a run before any load";
    } catch (const tsy::ServerError& e) {
        EXPECT_NE(std::string(e.what()).find("run before load"), std::string::npos) << e.what();
    }
    client->load("fake_gradient", {}, Json::object());
    const auto caller = std::this_thread::get_id();
    std::vector<std::int64_t> done;
    const Json answer = client->run(request, request, {.on_progress = [&](std::int64_t d, std::int64_t, const std::string&) {
                                        EXPECT_EQ(std::this_thread::get_id(), caller);
                                        done.push_back(d);
                                    }});
    EXPECT_EQ(answer["frames_written"], 3);
    EXPECT_EQ(done, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_FALSE(client->serving(0.0));
}

// With no TESSALY_MODELS_PATH, the host loads the matting models from the models folder
// where the inventory lists them present (here the install's own), not only from the
// variable the engines read.
TEST(MattingClientModels, TheHostLoadsFromTheFolderTheListingNames) {
    tsy::testing::TempDir tmp{"matting-client-models"};
    tsy::testing::ScopedEnv env{{"XDG_DATA_HOME", (tmp / "data").string()},
                                {"TMPDIR", tmp.path().string()},
                                {"TESSALY_MODELS_PATH", std::nullopt}};
    tsy::mematte::write_model_folder(tmp / "models");
    cl::MattingClientOptions o;
    o.root = tmp.path();
    o.program = fs::path(TSY_ALPHAHOST);
    auto client = std::make_shared<cl::MattingClient>(o);
    client->on_before_claim = [](const std::string&, bool) { return false; };
    const Json answer = client->load("mematte", {}, Json::object());
    EXPECT_EQ(answer["engine"], "mematte");
    client->shutdown();
}

// A client of the real host for an install at `root` (made here), whose claims free nothing.
std::shared_ptr<cl::MattingClient> client_installed_at(const fs::path& root) {
    fs::create_directories(root);
    cl::MattingClientOptions o;
    o.root = root;
    o.program = fs::path(TSY_ALPHAHOST);
    auto client = std::make_shared<cl::MattingClient>(o);
    client->on_before_claim = [](const std::string&, bool) { return false; };
    return client;
}

// Every models folder the listing searches is one the matting jobs load from, and a model
// the listing calls missing is one they do not load: both go through the inventory's one
// lookup, whatever TESSALY_MODELS_PATH names.
TEST(MattingClientModels, EachEngineLoadsExactlyWhereTheListingFindsItsModel) {
    namespace wd = tsy::weightdirs;
    struct Case {
        const char* name;
        const char* models_at;  // below the test folder; the models folder written
        const char* roots;      // TESSALY_MODELS_ROOTS, null: unset
        bool unfinished;        // the soft-edge folder holds the unfinished-download marker
    };
    const std::vector<Case> cases = {
        {"a root of TESSALY_MODELS_ROOTS", "studio/models", "studio", false},
        {"a relative root", "studio/models", "relative", false},
        {"the per-user models folder", "data/Tessaly/models", nullptr, false},
        {"an unfinished download", "studio/models", "studio", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        tsy::testing::TempDir tmp{"matting-client-lookup"};
        const fs::path models = tmp / c.models_at;
        tsy::mematte::write_model_folder(models);
        tsy::vuro_vared::write_model_folder(models);
        if (c.unfinished) tsy::testing::write_file(models / "Vuro_Vared" / ".tessaly-download-incomplete", "");
        // The variable names a folder without the models, as on a machine where another
        // models folder is configured.
        fs::create_directories(tmp / "configured");
        std::optional<std::string> roots;
        if (c.roots) roots = std::string(c.roots) == "relative" ? "studio" : (tmp / c.roots).string();
        const fs::path here = fs::current_path();
        if (c.roots && std::string(c.roots) == "relative") fs::current_path(tmp.path());
        tsy::testing::ScopedEnv env{{"XDG_DATA_HOME", (tmp / "data").string()},
                                    {"TMPDIR", tmp.path().string()},
                                    {"TESSALY_MODELS_ROOTS", roots},
                                    {"TESSALY_MODELS_PATH", (tmp / "configured").string()}};
        auto client = client_installed_at(tmp / "install");
        for (const char* engine : {"mematte", "vuro_vared"}) {
            const char* key = std::string(engine) == "mematte" ? "mematte_s_real" : "vuro_vared";
            const bool listed = wd::model_state(wd::spec_for(key), tmp / "install") == wd::ModelState::present;
            const bool expected = !(c.unfinished && std::string(engine) == "vuro_vared");
            EXPECT_EQ(listed, expected) << engine;
            try {
                const Json answer = client->load(engine, {}, Json{{"overlap", 4}});
                EXPECT_TRUE(expected) << engine << " loaded from a folder the listing calls missing";
                EXPECT_EQ(answer["engine"], engine);
            } catch (const tsy::ModelNotFoundError& e) {
                EXPECT_FALSE(expected) << engine << ": " << e.what();
                EXPECT_NE(std::string(e.what()).find("checkpoints not found"), std::string::npos) << e.what();
                EXPECT_NE(std::string(e.what()).find((models / "Vuro_Vared").string() + " is a download that has not finished"),
                          std::string::npos)
                    << e.what();
            } catch (const std::exception& e) {
                ADD_FAILURE() << engine << ": " << e.what();
            }
        }
        client->shutdown();
        fs::current_path(here);
    }
}

// A held engine follows the models folder: weights rewritten under the same name since
// the host loaded them start a new host on them, a file that is gone fails the load
// naming it, and weights that stand keep the host.
TEST(MattingClientModels, AHeldEngineWhoseWeightsChangedIsLoadedAnewInANewHost) {
    struct Case {
        const char* name;
        const char* engine;
        const char* file;  // below the models folder
        const char* change;  // "none", "rewrite", "remove"
        const char* refusal;  // for "remove": a part of the failure's text
    };
    const Case cases[] = {
        {"fine detail, weights standing", "mematte", "mematte/MEMatte_ViTS_Real.pth", "none", nullptr},
        {"fine detail, other weights", "mematte", "mematte/MEMatte_ViTS_Real.pth", "rewrite", nullptr},
        {"fine detail, weights removed", "mematte", "mematte/MEMatte_ViTS_Real.pth", "remove",
         "checkpoints not found: models/mematte/MEMatte_ViTS_Real.pth"},
        {"soft edge, other weights", "vuro_vared", "Vuro_Vared/cpu_engine.pt", "rewrite", nullptr},
        // The folder still stands by its config: the new host's engine names the file.
        {"soft edge, weights removed", "vuro_vared", "Vuro_Vared/cpu_engine.pt", "remove", "cpu_engine.pt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tsy::testing::TempDir tmp{"matting-client-follows"};
        const fs::path models = tmp / "models";
        tsy::mematte::write_model_folder(models);
        tsy::vuro_vared::write_model_folder(models);
        tsy::testing::ScopedEnv env{{"XDG_DATA_HOME", (tmp / "data").string()},
                                    {"TMPDIR", tmp.path().string()},
                                    {"TESSALY_MODELS_ROOTS", std::nullopt},
                                    {"TESSALY_MODELS_PATH", models.string()}};
        auto client = client_installed_at(tmp / "install");
        client->load(c.engine, {}, Json{{"overlap", 4}});
        const auto first = client->child_pid();
        ASSERT_TRUE(first);
        const std::string change = c.change;
        if (change == "rewrite") {
            tsy::mematte::Checkpoint other;
            other.erode_px = 7;
            other.dilate_px = 3;
            tsy::mematte::write_checkpoint(models / c.file, other);
        } else if (change == "remove") {
            fs::remove(models / c.file);
        }
        try {
            client->load(c.engine, {}, Json{{"overlap", 4}});
            EXPECT_NE(change, "remove") << "loaded without its weights";
            EXPECT_EQ(client->child_pid() != first, change == "rewrite");
            EXPECT_EQ(client->held_engine(), c.engine);
        } catch (const std::exception& e) {
            EXPECT_EQ(change, "remove") << e.what();
            EXPECT_NE(std::string(e.what()).find(c.refusal ? c.refusal : "?"), std::string::npos) << e.what();
        }
        client->shutdown();
    }
}

}  // namespace matting_client_test
