// A farm node keeps settings of its own: its machine settings and a user's override may
// name another models folder than the one a request's worker config names. The real job
// server with the real engine servers runs each request on the folder the request names,
// and a damaged checkpoint there fails the request naming the file in a few lines.
#include <gtest/gtest.h>

#include <algorithm>

#include <opencv2/imgproc.hpp>

#include "cli/renderhost/tests/real_servers.h"

namespace node_settings_test {

using namespace renderhost_test;
namespace sp = tsy::subprocess;
using namespace std::chrono_literals;

class NodeSettings : public RealJobServer {
protected:
    void SetUp() override {
        RealJobServer::SetUp();
        if (HasFatalFailure()) return;
        write_clip("quay", 6, {96, 64}, cv::Scalar(90, 90, 90), [](cv::Mat& frame, int i) {
            cv::circle(frame, {16 + 10 * i, 32}, 9, cv::Scalar(0, 220, 240), cv::FILLED);
        });
        // A copy of the models whose segmentation checkpoint is damaged, and an empty folder.
        fs::copy(tmp / "models", damaged(), fs::copy_options::recursive);
        write_file(damaged() / "sam3.1/sam3.1_multiplex.pt", std::string(2048, '\x80'));
        fs::create_directories(empty());
    }

    fs::path damaged() const { return tmp / "damaged-models"; }
    fs::path empty() const { return tmp / "empty-models"; }
    fs::path machine_config() const { return tmp / "ProgramData/Tessaly/Config/config.json"; }
    fs::path user_config() const { return tmp / "home/models_dir.json"; }

    // A track request of `project` whose worker config names `models`; its result.
    Json track(const std::string& id, const fs::path& project, const fs::path& models) {
        const fs::path job = tmp / "jobs" / id;
        fs::create_directories(job);
        write_file(job / "task.json", tsy::json::dumps(Json{{"task_id", id},
                                                            {"task_type", "pipeline_job"},
                                                            {"project", project.string()},
                                                            {"job_type", "sam3_track"},
                                                            {"params", Json::object()}}));
        write_file(job / "worker.json", tsy::json::dumps(Json{{"models_dir", models.string()}}));
        write_file(inbox / ("." + id + ".tmp"),
                   tsy::json::dumps(Json{{"job_id", id},
                                         {"job_dir", job.string()},
                                         {"task_file", (job / "task.json").string()},
                                         {"config_file", (job / "worker.json").string()}}));
        fs::rename(inbox / ("." + id + ".tmp"), inbox / (id + ".json"));
        const bool done = eventually([&] { return fs::exists(job / "result.json"); }, 240s);
        EXPECT_TRUE(done) << log_of(0);
        return done ? tsy::json::loads(read_file(job / "result.json")) : Json::object();
    }
};

TEST_F(NodeSettings, ARequestsModelsFolderWinsOverTheNodesOwnSettings) {
    struct Case {
        const char* name;
        fs::path settings_file;  // the node's file that names another folder
        Json settings;
        fs::path request_models;
        const char* refusal;  // null: the track completes
    };
    const fs::path good = tmp / "models";
    const Case cases[] = {
        {"machine settings name a damaged copy", machine_config(), {{"models_dir", damaged().string()}}, good, nullptr},
        {"machine settings name an empty folder", machine_config(), {{"models_dir", empty().string()}}, good, nullptr},
        {"a user's override names a damaged copy", user_config(),
         {{"models_dir", damaged().string()}, {"override_machine", true}}, good, nullptr},
        {"the request's own folder is damaged", machine_config(), {{"models_dir", good.string()}}, damaged(),
         "sam3.1_multiplex.pt is not a readable checkpoint: "},
    };
    sp::Environ node = env;
    node["ProgramData"] = (tmp / "ProgramData").string();
    node.erase("TESSALY_MODELS_PATH");
    serve({}, node);
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        fs::remove(machine_config(), ec);
        fs::remove(user_config(), ec);
        fs::create_directories(c.settings_file.parent_path());
        write_file(c.settings_file, tsy::json::dumps(c.settings));
        const fs::path project = project_with_layer("quay", {"--frame", "0", "--text", "yellow"});
        const Json result = track("track-" + std::to_string(++n), project, c.request_models);
        const Json& said = result.contains("error") ? result["error"] : Json(nullptr);
        const std::string error = said.is_string() ? said.get<std::string>() : "";
        if (!c.refusal) {
            EXPECT_EQ(result.value("success", false), true) << result.dump() << log_of(0);
            EXPECT_EQ(tsy::testing::files_by_name(project / "alpha/Hard/layer_1", ".png").size(), 6u);
            continue;
        }
        EXPECT_NE(result.value("success", true), true) << result.dump();
        EXPECT_NE(error.find((c.request_models / "sam3.1").string()), std::string::npos) << error;
        EXPECT_NE(error.find(c.refusal), std::string::npos) << error;
        EXPECT_EQ(error.find("frame #"), std::string::npos) << error;
        EXPECT_LE(std::count(error.begin(), error.end(), '\n'), 6) << error;
    }
}

}  // namespace node_settings_test
