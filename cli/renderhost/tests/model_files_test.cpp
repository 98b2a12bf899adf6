// A long-lived session follows the models folder: the real job server with the real
// engine servers as its children keeps each server between requests, and a model file
// rewritten, removed or put back between two requests is what the next request runs on
// (or fails naming), never the weights the resident server still holds.
#include <gtest/gtest.h>

#include <signal.h>

#include <functional>
#include <map>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/subprocess.h"
#include "backend/base/tests/support.h"
#include "backend/shotdirs/tree.h"
#include "cli/renderhost/tests/real_servers.h"
#include "engines/mematte/cpu_processor.h"
#include "engines/segmentation/sam3_package.h"

namespace model_files_test {

using namespace renderhost_test;
namespace sp = tsy::subprocess;
using namespace std::chrono_literals;
using Files = std::map<std::string, std::string>;

// Other segmentation weights under the same name: the tracker's edge band narrowed.
void write_other_segmentation_weights(const fs::path& file) {
    namespace seg = tsy::segmentation;
    seg::StateDict state = seg::read_checkpoint(file);
    bool changed = false;
    for (auto& [name, tensor] : state)
        if (name == "tracker.band_px") {
            tensor = torch::full_like(tensor, 3.0);
            changed = true;
        }
    ASSERT_TRUE(changed) << "the checkpoint has no tracker.band_px";
    seg::write_checkpoint(file, state);
}

class FollowsModels : public RealJobServer {
protected:
    // The models folder the session reads, and a second one holding the other weights.
    fs::path models() const { return tmp / "models"; }
    fs::path other_models() const { return tmp / "other-models"; }

    void SetUp() override {
        RealJobServer::SetUp();
        if (HasFatalFailure()) return;
        fs::copy(models(), other_models(), fs::copy_options::recursive);
    }

    // `args` run by the application in a fresh process on the models folder `folder`.
    sp::RunResult app_on(const fs::path& folder, std::vector<std::string> args) {
        sp::Environ with = env;
        with["TESSALY_MODELS_PATH"] = folder.string();
        args.insert(args.begin(), TESSALY_APP);
        return sp::run({.argv = args, .env = with, .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe},
                       tsy::testing::hang_guard());
    }

    // One request in the running session: its result once it is written.
    Json run_in_session(const std::string& id, const fs::path& project, const std::string& kind, const Json& params) {
        const fs::path job = drop(id, project, kind, params);
        const bool done = eventually([&] { return fs::exists(job / "result.json") || !session->running(); }, 240s);
        EXPECT_TRUE(done && fs::exists(job / "result.json")) << log_of(0);
        if (!fs::exists(job / "result.json")) return Json::object();
        return tsy::json::loads(read_file(job / "result.json"));
    }

    void start_session() { session = &serve({"--idle-timeout", "600"}); }

    void TearDown() override {
        if (session && session->running()) {
            session->send_signal(SIGTERM);
            EXPECT_EQ(session->wait(60s), std::optional<int>(143)) << log_of(0);
        }
        RealJobServer::TearDown();
    }

    // One step of a session: what is done to the models folder before the request, and
    // what the request must then answer.
    struct Step {
        const char* name;
        std::function<void()> change;
        const Files* expected;  // the outputs of a fresh process on what the folder holds; null: a refusal
        const char* refusal;    // a part of the refusal's error
    };

    // Runs the steps in one session, each request on `project` after its change.
    void run_steps(const std::vector<Step>& steps, const fs::path& project, const std::string& kind,
                   const Json& params, const std::function<Files()>& outputs, const Files& first) {
        if (!session) start_session();
        int n = 0;
        for (const Step& s : steps) {
            SCOPED_TRACE(s.name);
            s.change();
            const Json result = run_in_session(kind + "-" + std::to_string(++n), project, kind, params);
            if (s.expected) {
                ASSERT_EQ(result.value("success", false), true) << result.dump() << log_of(0);
                tsy::testing::expect_same_files(outputs(), *s.expected, "a fresh process's on the same weights");
                if (s.expected != &first) {
                    EXPECT_NE(outputs(), first) << "the other weights change what the engine makes";
                }
            } else {
                EXPECT_NE(result.value("success", true), true) << result.dump();
                const std::string error = result.value("error", std::string());
                EXPECT_NE(error.find(s.refusal), std::string::npos) << error;
                EXPECT_NE(error.find("the models folders searched: "), std::string::npos) << error;
                EXPECT_NE(error.find(models().string()), std::string::npos) << error;
            }
        }
        EXPECT_TRUE(session->running()) << log_of(0);
    }

    sp::Child* session = nullptr;
};

// --- Segmentation ------------------------------------------------------------------------------

class FollowsSegmentationModels : public FollowsModels {
protected:
    static constexpr int kFrames = 12;

    void SetUp() override {
        FollowsModels::SetUp();
        if (HasFatalFailure()) return;
        write_clip("quay", kFrames, {160, 120}, cv::Scalar(90, 90, 90), [](cv::Mat& frame, int i) {
            cv::ellipse(frame, {40 + 6 * i, 50 + 2 * i}, {22, 14}, 10.0 * i, 0, 360, cv::Scalar(0, 220, 240),
                        cv::FILLED);
        });
        write_other_segmentation_weights(other_models() / "sam3.1/sam3.1_multiplex.pt");
    }

    fs::path make_project() { return project_with_layer("quay", {"--frame", "0", "--text", "yellow"}); }

    // The masks a fresh process tracks on the weights of `folder`.
    Files tracked_fresh(const fs::path& folder) {
        const fs::path project = make_project();
        const sp::RunResult run = app_on(folder, {"run-job", project.string()});
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        return tsy::testing::files_by_name(project / "alpha/Hard/layer_1", ".png");
    }
};

TEST_F(FollowsSegmentationModels, ARetrackInALongSessionRunsOnTheCheckpointTheFolderHoldsNow) {
    const Files first = tracked_fresh(models());
    const Files other = tracked_fresh(other_models());
    ASSERT_EQ(first.size(), static_cast<std::size_t>(kFrames));
    ASSERT_NE(other, first) << "the other weights track differently";

    const fs::path checkpoint = models() / "sam3.1/sam3.1_multiplex.pt";
    const fs::path kept = tmp / "kept.pt";
    fs::copy_file(checkpoint, kept);
    const auto put = [&](const fs::path& from) {
        return [=] { fs::copy_file(from, checkpoint, fs::copy_options::overwrite_existing); };
    };
    const std::vector<Step> steps = {
        {"the first track", [] {}, &first, nullptr},
        {"other weights under the same name", put(other_models() / "sam3.1/sam3.1_multiplex.pt"), &other, nullptr},
        {"the checkpoint removed", [&] { fs::remove(checkpoint); },
         nullptr, "(checkpoints not found: models/sam3.1/sam3.1_multiplex.pt)"},
        {"the first weights put back", put(kept), &first, nullptr},
    };
    const fs::path project = make_project();
    run_steps(steps, project, "sam3_track", {{"track_mode", "retrack"}},
              [&] { return tsy::testing::files_by_name(project / "alpha/Hard/layer_1", ".png"); }, first);
}

// --- Object removal ----------------------------------------------------------------------------

class FollowsRemovalModels : public FollowsModels {
protected:
    void SetUp() override {
        FollowsModels::SetUp();
        if (HasFatalFailure()) return;
        write_clip("quay", 6, {64, 36}, cv::Scalar(40, 90, 160), [](cv::Mat& frame, int i) {
            cv::rectangle(frame, cv::Rect(19 + i, 10, 12, 12), cv::Scalar(250, 250, 250), cv::FILLED);
        });
        // Other weights under the same names: the two passes' weights change places.
        const fs::path folder = other_models() / "void";
        fs::rename(folder / "void_pass1.safetensors", folder / "swap");
        fs::rename(folder / "void_pass2.safetensors", folder / "void_pass1.safetensors");
        fs::rename(folder / "swap", folder / "void_pass2.safetensors");
    }

    // A project of the clip with a layer on the square and its hard masks; the layer's id.
    std::pair<fs::path, std::int64_t> make_project() {
        Json layer;
        const fs::path project =
            project_with_layer("quay", {"--frame", "0", "--name", "Square", "--box", "0.25", "0.2", "0.6", "0.7"}, &layer);
        const std::int64_t id = layer.value("layer_id", std::int64_t{0});
        const fs::path masks = project / tsy::shotdirs::alpha_layer_subdir("sam", id);
        fs::create_directories(masks);
        for (const auto& entry : fs::directory_iterator(project / tsy::shotdirs::frames_subdir())) {
            if (entry.path().extension() != ".png") continue;
            cv::Mat mask(36, 64, CV_8UC1, cv::Scalar(0));
            cv::rectangle(mask, cv::Rect(16, 8, 26, 16), cv::Scalar(255), cv::FILLED);
            EXPECT_TRUE(cv::imwrite((masks / entry.path().filename()).string(), mask));
        }
        return {project, id};
    }

    static Json params(std::int64_t layer_id) {
        return {{"layer_id", layer_id}, {"prompt", "an empty quay"}, {"sample_size", "32x64"}, {"num_inference_steps", 2}};
    }

    // The frames of the layer's latest removal run, by name less the run's version.
    static Files latest_run(const fs::path& project, std::int64_t layer_id) {
        const fs::path layer = project / "cleanup/Cleanup" / ("layer_" + std::to_string(layer_id));
        std::string latest;
        for (const auto& name : all_names(layer))
            if (name.starts_with("v") && name > latest) latest = name;
        Files out;
        if (latest.empty()) return out;
        for (const auto& entry : fs::directory_iterator(layer / latest / "frames")) {
            if (!entry.is_regular_file()) continue;
            std::string name = entry.path().filename().string();
            if (const auto at = name.find("_" + latest + "_"); at != std::string::npos)
                name.replace(at, latest.size() + 2, "_");
            out[name] = read_file(entry.path());
        }
        return out;
    }

    Files removed_fresh(const fs::path& folder) {
        const auto [project, id] = make_project();
        const sp::RunResult run =
            app_on(folder, {"run-job", project.string(), "--kind", "void_cleanup", "--params", params(id).dump()});
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        return latest_run(project, id);
    }
};

TEST_F(FollowsRemovalModels, ARemovalInALongSessionRunsOnThePassWeightsTheFolderHoldsNow) {
    const Files first = removed_fresh(models());
    const Files other = removed_fresh(other_models());
    ASSERT_EQ(first.size(), 6u);
    ASSERT_NE(other, first) << "the other weights remove differently";

    const fs::path pass1 = models() / "void/void_pass1.safetensors";
    const fs::path pass2 = models() / "void/void_pass2.safetensors";
    const auto put = [&](const fs::path& from) {
        return [=] {
            fs::copy_file(from / "void/void_pass1.safetensors", pass1, fs::copy_options::overwrite_existing);
            fs::copy_file(from / "void/void_pass2.safetensors", pass2, fs::copy_options::overwrite_existing);
        };
    };
    fs::create_directories(tmp / "kept");
    fs::copy(models() / "void", tmp / "kept/void", fs::copy_options::recursive);
    const std::vector<Step> steps = {
        {"the first removal", [] {}, &first, nullptr},
        {"other pass weights under the same names", put(other_models()), &other, nullptr},
        {"the first pass's weights removed", [&] { fs::remove(pass1); }, nullptr,
         "Cleanup: pass 1 is not in the models folders (checkpoints not found: models/void/void_pass1.safetensors)"},
        {"the first weights put back", put(tmp / "kept"), &first, nullptr},
    };
    const auto [project, id] = make_project();
    run_steps(steps, project, "void_cleanup", params(id), [&, p = project, i = id] { return latest_run(p, i); },
              first);
}

// --- Matting -----------------------------------------------------------------------------------

// Other fine-detail weights under the same name: a solver that stops early and trusts
// the colour estimate more.
void write_other_matting_weights(const fs::path& file) {
    tsy::mematte::Checkpoint other;
    other.solver.max_iterations = 4;
    other.solver.colour_weight = 0.5;
    other.solver.epsilon = 1e-2;
    tsy::mematte::write_checkpoint(file, other);
}

// Every file below `folder`, by its path below it; the hidden records of a run (which
// name their project) passed over.
Files files_below(const fs::path& folder) {
    Files out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(".")) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file()) out[it->path().lexically_relative(folder).string()] = read_file(it->path());
    }
    return out;
}

class FollowsMattingModels : public FollowsSegmentationModels {
protected:
    void SetUp() override {
        FollowsSegmentationModels::SetUp();
        if (HasFatalFailure()) return;
        // The disc's edge softened, so that the matte of its band is the solver's work.
        write_clip("quay", kFrames, {160, 120}, cv::Scalar(90, 90, 90), [](cv::Mat& frame, int i) {
            cv::ellipse(frame, {40 + 6 * i, 50 + 2 * i}, {22, 14}, 10.0 * i, 0, 360, cv::Scalar(0, 220, 240),
                        cv::FILLED);
            cv::GaussianBlur(frame, frame, {0, 0}, 3.0);
        });
        write_other_matting_weights(other_models() / "mematte/MEMatte_ViTS_Real.pth");
    }

    // The fine-detail mattes a fresh process makes, on the weights of `folder`, of a track
    // on the session's own segmentation weights.
    Files matted_fresh(const fs::path& folder) {
        const fs::path project = make_project();
        const sp::RunResult track = app_on(models(), {"run-job", project.string()});
        EXPECT_EQ(track.exit_code, 0) << track.out << track.err;
        const sp::RunResult run = app_on(folder, {"run-job", project.string(), "--kind", "mematte_alpha"});
        EXPECT_EQ(run.exit_code, 0) << run.out << run.err;
        return files_below(project / "alpha/Soft");
    }
};

TEST_F(FollowsMattingModels, AFineDetailRegenerateInALongSessionRunsOnTheWeightsTheFolderHoldsNow) {
    const Files first = matted_fresh(models());
    const Files other = matted_fresh(other_models());
    ASSERT_FALSE(first.empty());
    ASSERT_NE(other, first) << "the other weights matte differently";

    const fs::path weights = models() / "mematte/MEMatte_ViTS_Real.pth";
    const fs::path kept = tmp / "kept.pth";
    fs::copy_file(weights, kept);
    const auto put = [&](const fs::path& from) {
        return [=] { fs::copy_file(from, weights, fs::copy_options::overwrite_existing); };
    };
    const std::vector<Step> steps = {
        {"the first mattes", [] {}, &first, nullptr},
        {"other weights under the same name", put(other_models() / "mematte/MEMatte_ViTS_Real.pth"), &other, nullptr},
        {"the weights removed", [&] { fs::remove(weights); }, nullptr,
         "(checkpoints not found: models/mematte/MEMatte_ViTS_Real.pth)"},
        {"the first weights put back", put(kept), &first, nullptr},
    };
    const fs::path project = make_project();
    start_session();
    const Json tracked = run_in_session("track", project, "sam3_track", Json::object());
    ASSERT_EQ(tracked.value("success", false), true) << tracked.dump() << log_of(0);
    run_steps(steps, project, "mematte_alpha", {{"matte_mode", "regenerate"}},
              [&] { return files_below(project / "alpha/Soft"); }, first);
}

}  // namespace model_files_test
