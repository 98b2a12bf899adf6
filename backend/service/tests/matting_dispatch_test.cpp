// The matting jobs through the dispatch and the real service, whose matting client records
// what the runs ask of the matting host.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/names.h"
#include "backend/base/core/errors.h"
#include "backend/base/jobs/progress.h"
#include "backend/clients/testing/fakes.h"
#include "backend/service/runrouter.h"
#include "backend/service/service.h"
#include "backend/service/tests/fixtures.h"

namespace svc_test {
namespace matting_dispatch_test {

namespace svc = tsy::service;
namespace cl = tsy::clients;
using tsy::Json;
using tsy::workline::JobType;

// Every string value anywhere in `v` that names a folder ("out_dir"), found depth first.
void out_dirs(const Json& v, std::vector<std::string>& found) {
    // Appends to `found` without clearing it, so one vector can gather folders over several calls.
    // A matching member is pushed before its value is descended into, and a value that is neither
    // object nor array ends the recursion.
    if (v.is_object()) {
        for (const auto& [k, x] : v.items()) {
            if (k == "out_dir" && x.is_string()) found.push_back(x.get<std::string>());
            out_dirs(x, found);
        }
    } else if (v.is_array()) {
        for (const Json& x : v) out_dirs(x, found);
    }
}

bool holds(const Json& v, const std::string& key, const Json& value) {
    if (v.is_object()) {
        for (const auto& [k, x] : v.items())
            if ((k == key && x == value) || holds(x, key, value)) return true;
    } else if (v.is_array()) {
        for (const Json& x : v)
            if (holds(x, key, value)) return true;
    }
    return false;
}

// Fixture for running one matting job at a time. The test and the service share one fake host: the
// service reaches it through the factory set in SetUp, the tests read its log and set its hook
// through `host`. `tmp` is declared first, so the folder outlives the members that hold paths into
// it.
class MattingJobs : public ::testing::Test {
protected:
    TempDir tmp;
    tsy::shotmemo::ClipEntry clip;
    tsy::promptbench::Promptbench session = make_session({1});
    std::shared_ptr<cl::testing::FakeMattingService> host = std::make_shared<cl::testing::FakeMattingService>();
    svc::RuzevuzidService service;
    tsy::progress::ProgressContext ctx{{.clip_name = "shot"}};

    void SetUp() override {
        // The mask folder is the one for layer 1, the id the tests select. The clip's own
        // `mask_asset` points at the same folder, so a per-object run and a whole-clip run both
        // find masks.
        const fs::path frames = tmp.path() / "source/plate_1/frames";
        const fs::path masks = tmp.path() / "alpha/Hard/layer_1";
        fs::create_directories(frames);
        fs::create_directories(masks);
        // Frames 1001 to 1003, numbered alike in both folders so that each mask pairs with its
        // plate; `start_frame` below has to agree with the first number.
        for (int i = 0; i < 3; ++i) {
            cv::imwrite((frames / ("plate." + std::to_string(1001 + i) + ".png")).string(),
                        cv::Mat(48, 64, CV_8UC3, cv::Scalar(40, 80, 120)));
            cv::Mat m(48, 64, CV_8UC1, cv::Scalar(0));
            // Rect takes x, y, width, height: the white block covers columns 16 to 39 and rows 12
            // to 31, well inside the 64 by 48 frame, so the mask has an edge on every side.
            m(cv::Rect(16, 12, 24, 20)).setTo(255);
            cv::imwrite((masks / tsy::names::seq_name(masks, 1001 + i, "png")).string(), m);
        }
        clip.name = "shot";
        clip.root_path = tmp.path().string();
        clip.input_asset = tsy::shotmemo::ClipAsset(frames.string(), tsy::shotmemo::ASSET_SEQUENCE);
        clip.mask_asset = tsy::shotmemo::ClipAsset(masks.string(), tsy::shotmemo::ASSET_SEQUENCE);
        clip.start_frame = 1001;
        // The lambda holds its own shared pointer and hands out the same host at each call. A
        // factory that made a new one would leave `host->log()` empty for the tests.
        service.set_client_factories({.matting_service = [h = host] { return h; }, .matting_service_runs_on_cpu = true});
    }
    // Runs the job; the fake host writes no frames, so the run may end in its own error.
    void run(JobType kind, const Json& values, bool with_session = true) {
        // The job gets its own copy of the values. `last_error` is emptied first, so that after a
        // run that ends well it doesn't still show the error of the run before.
        svc::JobParams params{.values = values};
        last_error.clear();
        try {
            svc::run_pipeline_job(service, kind, clip, with_session ? &session : nullptr, params, &ctx);
        } catch (const std::exception& e) {
            last_error = e.what();
        }
    }
    std::vector<std::string> run_out_dirs() const {
        // Calls are read in log order, so the front of the answer is the first folder named by the
        // first run; loads and other operations are passed over.
        std::vector<std::string> found;
        for (const auto& c : host->log()->calls())
            if (c.op == "matting.run") out_dirs(c.params, found);
        return found;
    }
    std::string last_error;
};

TEST_F(MattingJobs, AMematteJobRunsPerObjectOnlyWithItsFlagAndASessionWithTheNormalisedEngineSettings) {
    struct Case {
        const char* name;
        Json values;
        bool with_session;
        std::string out_dir;  // relative to the clip
    };
    // The first case meets both conditions, the flag and a session, and goes to the layer's
    // folder. The other two each take one condition away and must fall back to the clip-wide
    // folder.
    const Case cases[] = {
        {"per object with a session", {{"per_object", true}, {"selected_layer_ids", {1}}, {"trimap_erode_px", 7}}, true,
         "alpha/Soft/layer_1"},
        {"without the per-object flag", {{"selected_layer_ids", {1}}, {"trimap_erode_px", 7}}, true, "alpha/Soft"},
        {"per object without a session", {{"per_object", true}, {"trimap_erode_px", 7}}, false, "alpha/Soft"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The cases share one host, so without this a load or folder logged by an earlier case
        // could satisfy the checks of the next.
        host->log()->clear();
        run(JobType::MEMATTE_ALPHA, c.values, c.with_session);
        const std::vector<std::string> dirs = run_out_dirs();
        // An assertion that stops the test, because `front()` on an empty vector is undefined; the
        // swallowed error is printed as the likely reason.
        ASSERT_FALSE(dirs.empty()) << last_error;
        EXPECT_EQ(fs::path(dirs.front()), tmp.path() / c.out_dir);
        // The engine is loaded with what mematte_run_arguments made of the job's settings:
        // the erode the job gave, the rest the registry's defaults.
        bool loaded = false;
        for (const auto& call : host->log()->calls())
            if (call.op == "matting.load") {
                loaded = true;
                EXPECT_EQ(call.params["trimap_erode_px"], 7);
                EXPECT_EQ(call.params["model_variant"], service.mematte_run_arguments(Json::object())["model_variant"]);
                EXPECT_EQ(call.params["trimap_dilate_px"],
                          service.mematte_run_arguments(Json::object())["trimap_dilate_px"]);
            }
        EXPECT_TRUE(loaded);
        // Checked after a run that may have thrown: the count must come back to zero on the error
        // path as well.
        EXPECT_EQ(service.inference_depth(), 0);
    }
}

TEST_F(MattingJobs, AVuroVaredJobWithSmoothingStartsTheFlowBeforeTheRunAndDropsItWhenTheRunFails) {
    // Gets one entry per run request, so comparing it with a single `true` below proves both that
    // the flow was there and that the host was asked to run just once.
    std::vector<bool> flow_at_run;
    host->on_call = [&](const cl::testing::Call& call) {
        if (call.op == "matting.run") {
            // The state is noted before the throw, since afterwards the dispatch has already begun
            // to unwind. Other operations get an empty object as their answer, which lets the job
            // get as far as the run.
            flow_at_run.push_back(service._flow_ahead.has_value());
            throw tsy::ServerError("the host fell over");
        }
        return Json::object();
    };
    run(JobType::VURO_VARED_ALPHA,
        {{"per_object", true}, {"selected_layer_ids", {1}}, {"_overlap", 4}, {"temporal_smoothing", 2}});
    // A search and not an equality, so text that the layers above put around the host's message
    // doesn't matter.
    EXPECT_NE(last_error.find("the host fell over"), std::string::npos) << last_error;
    EXPECT_EQ(flow_at_run, (std::vector<bool>{true}));
    EXPECT_FALSE(service._flow_ahead);
    EXPECT_EQ(service.inference_depth(), 0);
}

}  // namespace matting_dispatch_test
}  // namespace svc_test
