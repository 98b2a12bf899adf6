// The resident pipeline on real pipelines built from the stand-in model folder: which
// route each request takes (keep, swap, rebuild, first build), the Pass 2 refusal on each
// route, light values, the VAE's decode chunk and a swap that fails part-way.
#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <regex>
#include <optional>
#include <string>
#include <vector>

#include <torch/torch.h>

#include "backend/base/gpu/device_probe.h"
#include "backend/base/gpu/void_vram_estimate.h"
#include "cli/erasehost/tests/support.h"
#include "engines/erase_cpu/float8.h"
#include "engines/erase_cpu/pipeline.h"
#include "engines/erase_cpu/safetensors.h"
#include "engines/erase_cpu/transformer.h"

namespace pipeline_loading_test {

using namespace erasehost_test;
namespace st = tsy::erase_cpu::safetensors;

// Compared whole with EXPECT_EQ on the swap, rebuild and first-build routes, so a change of a
// single character in the engine's wording fails all three.
const std::string kPass2Refusal =
    "pass=pass2 requested but --transformer-path-pass2 and --raft-weights were not both supplied to void_cli";

// The transformer's weights as plain floats by name (8-bit codes decoded).
std::map<std::string, std::vector<float>> weights_of(const ec::CogVideoXTransformer& t) {
    // Float tensors and 8-bit tensors both end up as floats under the same names, so one
    // comparison works for every memory mode.
    std::map<std::string, std::vector<float>> out;
    for (const auto& [name, tensor] : t.state_dict()) {
        if (tensor.scalar_type() == torch::kUInt8) {
            // The loop reads straight through memory, so the codes must first be contiguous and in
            // row order; a strided view would give the wrong elements.
            torch::Tensor codes = tensor.contiguous().flatten();
            for (std::int64_t i = 0; i < codes.numel(); ++i)
                out[name].push_back(ec::float8::decode(codes.data_ptr<std::uint8_t>()[i]));
            continue;
        }
        // v is a named variable because the vector is copied from its raw pointer, and the tensor
        // must outlive that copy.
        torch::Tensor v = tensor.to(torch::kFloat32).contiguous().flatten();
        out[name] = std::vector<float>(v.data_ptr<float>(), v.data_ptr<float>() + v.numel());
    }
    return out;
}

// Flattens in the same row order as weights_of, so element i under a name here is element i there,
// whatever the tensor's shape.
std::map<std::string, std::vector<float>> weights_in(const fs::path& file) {
    std::map<std::string, std::vector<float>> out;
    for (const auto& [name, tensor] : ec::load_safetensors(file)) {
        torch::Tensor v = tensor.to(torch::kFloat32).contiguous().flatten();
        out[name] = std::vector<float>(v.data_ptr<float>(), v.data_ptr<float>() + v.numel());
    }
    return out;
}

class PipelineLoading : public ModelFolderTest {
protected:
    // The diagnostic lines of one _ensure_pipeline.
    std::string ensure(eh::VoidServer& s, const Json& params) {
        // The capture has to begin before the call, and its text is taken before it goes out of
        // scope on return. If the call throws, the exception passes on to the test and the lines
        // are not returned.
        CapturedStderr err;
        s._ensure_pipeline(params);
        return err.text();
    }
    // The failure's text of one _ensure_pipeline that must fail.
    std::string failure(eh::VoidServer& s, const Json& params, std::string* lines = nullptr) {
        CapturedStderr err;
        // This text stays when the call succeeds, so a test expecting an error fails with a
        // readable mismatch instead of passing on an empty string.
        std::string what = "<no failure>";
        try {
            s._ensure_pipeline(params);
        } catch (const std::exception& e) {
            what = e.what();
        }
        // The capture was opened outside the try block, so the lines printed before the throw can
        // still be read here.
        if (lines) *lines = err.text();
        return what;
    }
    // The reuse flag and the configuration are checked beside the pointer because a pipeline alone
    // proves little: a build that breaks after the loader leaves a pipeline with neither of them.
    static void expect_resident(const eh::VoidServer& s, const std::string& pass) {
        EXPECT_TRUE(s._pipeline);
        EXPECT_TRUE(s._config);
        EXPECT_TRUE(s._config_ok_for_reuse);
        EXPECT_EQ(s._loaded_pass, std::optional<std::string>(pass));
    }
    // The recorded pass is not covered here, so tests that care about it check _loaded_pass
    // themselves.
    static void expect_empty(const eh::VoidServer& s) {
        EXPECT_FALSE(s._pipeline);
        EXPECT_FALSE(s._vae);
        EXPECT_FALSE(s._generator);
        EXPECT_FALSE(s._config);
        EXPECT_FALSE(s._config_ok_for_reuse);
    }
    // A copy of the Pass 1 file changed by `edit`.
    fs::path pass_file(const std::string& name,
                       const std::function<void(std::map<std::string, st::Entry>&)>& edit) {
        // The entries come from the pass2() file, so apart from the edit the copy has the names
        // and values of the regular Pass 2 weights. The edit works on the map in memory and the
        // result gets a new name, so the shared file stays as it was for other servers.
        auto entries = st::load_file(pass2());
        edit(entries);
        const fs::path file = tmp.path() / name;
        st::save_file(entries, file);
        return file;
    }
    // The base model's own transformer weights, so the class's own building can run.
    void install_backbone_weights() {
        // Without overwrite_existing, copy_file reports an error when the target is already there.
        fs::copy_file(pass1(), base() / std::string(ec::TRANSFORMER_SUBFOLDER) / std::string(ec::SAFETENSORS_WEIGHTS_NAME),
                      fs::copy_options::overwrite_existing);
    }
};

TEST_F(PipelineLoading, FirstBuildRecordsEverythingAndKeepsTheLightValuesOnly) {
    auto s = server();
    const std::string first = ensure(*s, Json::object());
    EXPECT_NE(first.find("[void_cli] Loading VOID pipeline...\n"), std::string::npos) << first;
    // Nothing was resident before, so a first build must not report an unload.
    EXPECT_EQ(first.find("Pipeline unloaded"), std::string::npos) << first;
    EXPECT_NE(first.find("transformer built from its config; backbone transformer weights not read (void_pass1.safetensors"),
              std::string::npos)
        << first;
    EXPECT_NE(first.find("gpu_memory_mode=model_cpu_offload_and_qfloat8: transformer weights float8_e4m3fn="),
              std::string::npos)
        << first;
    // The duration differs from run to run, so only its form is matched: digits, a point and one
    // decimal, as in "0.4s".
    EXPECT_TRUE(std::regex_search(first, std::regex(R"(\[void_cli\] Pipeline loaded in \d+\.\ds\n$)"))) << first;
    expect_resident(*s, "pass1");
    EXPECT_EQ(s->_config->video_model["transformer_path"], pass1().string());
    EXPECT_EQ(s->_config->video_model["model_name"], base().string());
    EXPECT_EQ(s->_config->system["gpu_memory_mode"], "model_cpu_offload_and_qfloat8");
    EXPECT_TRUE(s->_vae->tiling_enabled());
    EXPECT_FALSE(s->_pipeline->text_encoder);  // held back until a prompt needs it

    // Kept only for comparing addresses. A freed pipeline's address may be handed out again, so
    // the log is also searched for signs of a load or a swap.
    auto* pipeline = s->_pipeline.get();
    const std::string keep = ensure(*s, Json{{"seed", 7}, {"fps", 24.9}, {"num_inference_steps", "30"},
                                             {"sample_size", Json::array({480, 720})}, {"unrelated", 1}});
    EXPECT_EQ(keep.find("Loading"), std::string::npos) << keep;
    EXPECT_EQ(keep.find("swapped"), std::string::npos) << keep;
    EXPECT_EQ(s->_pipeline.get(), pipeline);
    EXPECT_EQ(s->_config->system["seed"], 7);
    // Fractions are cut off, not rounded: 24.9 becomes 24, where rounding would give 25.
    EXPECT_EQ(s->_config->data["fps"], 24);
    EXPECT_EQ(s->_config->video_model["num_inference_steps"], 30);
    // An array is stored as its text, so later readers find a string whichever form the request
    // used.
    EXPECT_EQ(s->_config->data["sample_size"], "[480, 720]");
    // Light values stay in force until a request names them again.
    ensure(*s, Json{{"pass", "pass1"}, {"gpu_memory_mode", "model_cpu_offload_and_qfloat8"}});
    EXPECT_EQ(s->_pipeline.get(), pipeline);
    EXPECT_EQ(s->_config->system["seed"], 7);
}

TEST_F(PipelineLoading, APassChangeSwapsInEachSwappableMode) {
    // Each mode gets a server of its own, so every round starts from a fresh Pass 1 build and not
    // from the Pass 2 weights of the round before.
    for (const char* mode : {"model_full_load", "model_cpu_offload", "model_cpu_offload_and_qfloat8"}) {
        auto s = server();
        ensure(*s, Json{{"gpu_memory_mode", mode}});
        auto* pipeline = s->_pipeline.get();
        // The mode is repeated so that the pass is the only heavy value that differs between the
        // two requests; a changed mode leads to a rebuild instead of a swap.
        const std::string lines = ensure(*s, Json{{"gpu_memory_mode", mode}, {"pass", "pass2"}});
        EXPECT_NE(lines.find("[void_cli] transformer swapped to void_pass2.safetensors in "), std::string::npos)
            << mode << lines;
        // The leading "s" is the unit of the swap's duration, which the check above stops short of
        // because the number varies.
        EXPECT_NE(lines.find("s (text encoder and VAE kept): transformer weights "), std::string::npos) << lines;
        EXPECT_EQ(lines.find("Reloading pipeline"), std::string::npos) << lines;
        EXPECT_EQ(lines.find("Pipeline unloaded"), std::string::npos) << lines;
        EXPECT_EQ(s->_pipeline.get(), pipeline) << mode;
        expect_resident(*s, "pass2");
        EXPECT_EQ(s->_config->video_model["transformer_path"], pass2().string());
        // The 8-bit mode keeps its codes: the new values come back within the format's error.
        const auto want = weights_in(pass2());
        const auto have = weights_of(*s->_pipeline->transformer);
        // The format has three mantissa bits, so neighbouring values between 1 and 2 lie 0.125
        // apart and rounding is off by at most 0.0625. For 1.0625 the allowance is about 0.074,
        // which covers that. The added 1e-6 gives zero weights a margin. A name missing from the
        // transformer makes at() throw.
        for (const auto& [name, values] : want)
            for (std::size_t i = 0; i < values.size(); ++i)
                EXPECT_NEAR(have.at(name)[i], values[i], 0.07 * std::abs(values[i]) + 1e-6) << mode << name;
    }
}

TEST_F(PipelineLoading, DeclinedSwapsAndModeChangesRebuild) {
    install_backbone_weights();
    // Drops the first entry in name order. A missing weight makes the swap decline and the
    // pipeline rebuild, whereas an extra one makes the swap fail, as a later test shows.
    const fs::path unfilled = pass_file("unfilled.safetensors", [](auto& e) { e.erase(e.begin()); });
    // first builds the resident pipeline and second has to force a reload. An empty swap_switch
    // stands for no value in the environment, and an empty pass2_weights leaves the server with
    // its usual Pass 2 file.
    struct Case {
        const char* name;
        std::optional<std::string> swap_switch;
        Json first;
        Json second;
        std::optional<fs::path> pass2_weights;
    };
    const std::string seq = tsy::void_vram_estimate::MODE_SEQUENTIAL;
    // The first three cases change only the pass, which would be a swap but for the switch, the
    // mode or the incomplete file. The last two change the mode. An explicit null is not the same
    // as leaving the key out: an absent mode takes the default and matches the first request,
    // while null does not.
    const std::vector<Case> cases = {
        {"switch off", "0", Json::object(), Json{{"pass", "pass2"}}, std::nullopt},
        {"mode outside the swappable ones", std::nullopt, Json{{"gpu_memory_mode", seq}},
         Json{{"gpu_memory_mode", seq}, {"pass", "pass2"}}, std::nullopt},
        {"weight left unfilled", std::nullopt, Json::object(), Json{{"pass", "pass2"}}, unfilled},
        {"mode change", std::nullopt, Json{{"gpu_memory_mode", "model_full_load"}},
         Json{{"gpu_memory_mode", "model_cpu_offload"}}, std::nullopt},
        {"mode given as null", std::nullopt, Json::object(), Json{{"gpu_memory_mode", nullptr}}, std::nullopt},
    };
    for (const Case& c : cases) {
        tsy::testing::ScopedEnv env("TESSALY_VOID_TRANSFORMER_SWAP", c.swap_switch);
        auto s = server(c.pass2_weights);
        ensure(*s, c.first);
        const std::string lines = ensure(*s, c.second);
        const auto reload = lines.find("[void_cli] Reloading pipeline (heavy params changed)...\n");
        const auto unloaded = lines.find("[void_cli] Pipeline unloaded\n");
        const auto loaded = lines.find("[void_cli] Pipeline loaded in ");
        EXPECT_NE(reload, std::string::npos) << c.name << lines;
        // find gives npos, the largest value, for a line that is absent, so a missing unload line
        // fails the next comparison. The order matters: the old pipeline must be gone before the
        // new one is loaded.
        EXPECT_LT(reload, unloaded) << c.name;
        EXPECT_LT(unloaded, loaded) << c.name;
        EXPECT_EQ(lines.find("swapped"), std::string::npos) << c.name;
        EXPECT_TRUE(s->_config_ok_for_reuse) << c.name;
    }
}

TEST_F(PipelineLoading, ABuildThatFailedPastTheLoaderIsRebuiltWhateverTheRequest) {
    // Without the repository's float8 module the 8-bit mode fails after the loader.
    const fs::path fp8 = repository() / "videox_fun" / "utils" / "fp8_optimization.module";
    // The module's content is kept so that it can be put back and the second build can succeed.
    const std::string saved = tsy::testing::read_file(fp8);
    fs::remove(fp8);
    auto s = server();
    EXPECT_EQ(failure(*s, Json::object()), "No module named 'videox_fun.utils.fp8_optimization'");
    EXPECT_TRUE(s->_pipeline);  // left unfinished
    EXPECT_FALSE(s->_config);
    EXPECT_FALSE(s->_config_ok_for_reuse);
    // The pass is recorded while the configuration is being built, so it is already set when the
    // later step fails. It therefore can't be taken as proof of a usable pipeline.
    EXPECT_EQ(s->_loaded_pass, std::optional<std::string>("pass1"));

    tsy::testing::write_file(fp8, saved);
    // The request is the same as the failed one, so nothing heavy has changed. The rebuild comes
    // from the server's state, and the log uses the usual reload wording all the same.
    const std::string lines = ensure(*s, Json::object());
    EXPECT_NE(lines.find("Reloading pipeline (heavy params changed)..."), std::string::npos) << lines;
    expect_resident(*s, "pass1");
}

TEST_F(PipelineLoading, Pass2WithoutItsPathsOnEachRoute) {
    // Swap route: refused inside the swap before anything changed; Pass 1 stays.
    {
        auto s = server(std::nullopt, /*with_pass2=*/false);
        ensure(*s, Json::object());
        auto* pipeline = s->_pipeline.get();
        // Here the refusal costs nothing, unlike a swap that breaks while loading weights, which
        // empties the server.
        EXPECT_EQ(failure(*s, Json{{"pass", "pass2"}}), kPass2Refusal);
        EXPECT_EQ(s->_pipeline.get(), pipeline);
        expect_resident(*s, "pass1");
        // Still reusable: the next Pass 1 request keeps it.
        EXPECT_EQ(ensure(*s, Json{{"seed", 1}}).find("Loading"), std::string::npos);
    }
    // Rebuild route: unloaded first, so the server is left empty.
    {
        auto s = server(std::nullopt, false);
        ensure(*s, Json{{"gpu_memory_mode", "model_full_load"}});
        std::string lines;
        // Changing the mode together with the pass rules out the swap, so the request goes through
        // unload and rebuild, and the refusal comes when the old pipeline is already gone.
        EXPECT_EQ(failure(*s, Json{{"gpu_memory_mode", "model_cpu_offload"}, {"pass", "pass2"}}, &lines), kPass2Refusal);
        EXPECT_NE(lines.find("Pipeline unloaded"), std::string::npos);
        expect_empty(*s);
        EXPECT_FALSE(s->_loaded_pass);
    }
    // First build: stays empty.
    {
        auto s = server(std::nullopt, false);
        EXPECT_EQ(failure(*s, Json{{"pass", "pass2"}}), kPass2Refusal);
        expect_empty(*s);
        // The pass stays unset, unlike after a build that fails past the loader.
        EXPECT_FALSE(s->_loaded_pass);
    }
}

TEST_F(PipelineLoading, ABadLightValueFailsWithTheKeysBeforeItWritten) {
    auto s = server();
    ensure(*s, Json::object());
    // A copy of the value, so it still holds the earlier seed whatever the failing request writes.
    const Json seed_before = s->_config->system["seed"];
    // seed stands first in the request yet keeps its old value, while the keys checked below are
    // written. The server thus follows its own order: fps comes after those five and before seed,
    // and the failure at fps stops the rest.
    const std::string what = failure(*s, Json{{"seed", 3}, {"fps", "fast"}, {"max_video_length", 49},
                                              {"temporal_window_size", 33.7}, {"guidance_scale", "2.5"},
                                              {"num_inference_steps", "30"}, {"sample_size", "480x720"}});
    EXPECT_EQ(what, "'fast' is not a whole number");
    EXPECT_EQ(s->_config->data["sample_size"], "480x720");
    EXPECT_EQ(s->_config->video_model["num_inference_steps"], 30);
    EXPECT_EQ(s->_config->video_model["guidance_scale"], 2.5);
    EXPECT_EQ(s->_config->video_model["temporal_window_size"], 33);
    EXPECT_EQ(s->_config->data["max_video_length"], 49);
    EXPECT_EQ(s->_config->system["seed"], seed_before);
    // The failure does not undo the values already written, and the pipeline stays reusable, so
    // they remain in force for the next request.
    expect_resident(*s, "pass1");
}

TEST_F(PipelineLoading, DecodeChunkFromTheEnvironment) {
    struct Case {
        std::optional<std::string> value;
        int chunk;
        bool line;
    };
    // Spaces around the number are accepted, and so is -1. Text that is not a whole number, such
    // as "2.5" or "abc", leaves the chunk at 2 without a line in the log.
    const std::vector<Case> cases = {
        {std::nullopt, 2, false}, {"3", 3, true}, {" -1 ", -1, true}, {"2.5", 2, false}, {"abc", 2, false},
    };
    for (const Case& c : cases) {
        tsy::testing::ScopedEnv env("VOID_VAE_DECODE_CHUNK", c.value);
        auto s = server();
        const std::string lines = ensure(*s, Json::object());
        EXPECT_EQ(s->_vae->num_latent_frames_batch_size, c.chunk) << c.value.value_or("<unset>");
        const std::string line = "[void_cli] VAE decode chunk: 2 -> " + std::to_string(c.chunk) + " (VOID_VAE_DECODE_CHUNK)\n";
        EXPECT_EQ(lines.find(line) != std::string::npos, c.line) << lines;
        // The exact line for an ignored value would read "2 -> 2", so its absence alone would miss
        // a message worded with other numbers. This search covers any mention of the chunk.
        EXPECT_EQ(lines.find("VAE decode chunk") != std::string::npos, c.line) << lines;
    }
}

TEST_F(PipelineLoading, ASwapThatFailsPartWayLeavesTheServerEmpty) {
    // All the regular weights are present plus one the transformer does not know, hence "0 missing
    // and 1 unexpected" below.
    const fs::path extra = pass_file("extra.safetensors", [](auto& e) { e["extra.weight"] = st::f32({1}, {0.5f}); });
    const fs::path damaged = tmp.path() / "damaged.safetensors";
    tsy::testing::write_file(damaged, "not a weight file at all");
    struct Case {
        fs::path weights;
        std::string error;  // a fragment
    };
    // Three points of failure: keys that do not match, a file that can't be parsed and a file that
    // does not exist. For the last two only the path or name is looked for in the message.
    const std::vector<Case> cases = {
        {extra, "transformer swap to extra.safetensors left 0 missing and 1 unexpected key(s)"},
        {damaged, damaged.string()},
        {tmp.path() / "missing.safetensors", "missing.safetensors"},
    };
    for (const Case& c : cases) {
        auto s = server(c.weights);
        ensure(*s, Json::object());
        std::string lines;
        const std::string what = failure(*s, Json{{"pass", "pass2"}}, &lines);
        EXPECT_NE(what.find(c.error), std::string::npos) << what;
        // The unload belongs to the failing request itself; the next one finds nothing resident
        // and logs a plain load.
        EXPECT_NE(lines.find("Pipeline unloaded"), std::string::npos) << lines;
        expect_empty(*s);
        EXPECT_FALSE(s->_loaded_pass);
        // The next request builds anew rather than running on whatever the transformer holds.
        const std::string next = ensure(*s, Json::object());
        EXPECT_NE(next.find("Loading VOID pipeline..."), std::string::npos) << next;
        expect_resident(*s, "pass1");
    }
}

TEST_F(PipelineLoading, AModeThatReducesToTheConfiguredOneIsUnchanged) {
    // On a card where the operator switched the 8-bit mode off, the request's default is
    // recorded already reduced, and asking for it again keeps the pipeline.
    auto probe = std::make_shared<tsy::device_probe::FakeProbe>();
    // This pair shows up as sm_120 in the diagnostic line checked below.
    probe->capability = std::pair{12, 0};
    // The test keeps its own pointer to the probe, so the release counter can still be read at the
    // end.
    tsy::device_probe::ScopedProbe scope(probe);
    tsy::testing::ScopedEnv env("VOID_DISABLE_QFLOAT8", "1");
    auto s = server();
    ensure(*s, Json::object());
    EXPECT_EQ(s->_config->system["gpu_memory_mode"], "model_cpu_offload");
    auto* pipeline = s->_pipeline.get();
    // The mode asked for differs by name from the recorded "model_cpu_offload". It must be reduced
    // in the same way before the comparison, or each such request would rebuild the pipeline.
    const std::string lines = ensure(*s, Json{{"gpu_memory_mode", "model_cpu_offload_and_qfloat8"}, {"seed", 9}});
    EXPECT_EQ(lines.find("Loading"), std::string::npos) << lines;
    EXPECT_NE(lines.find("qfloat8 disabled: sm_120"), std::string::npos) << lines;
    EXPECT_EQ(s->_pipeline.get(), pipeline);
    EXPECT_EQ(s->_config->system["seed"], 9);
    EXPECT_EQ(probe->cache_releases.load(), 0);  // nothing was unloaded
}

TEST_F(PipelineLoading, ConfigurationForARequest) {
    auto s = server();
    // Calls the configuration step directly, so no pipeline is built and only the values and the
    // recorded pass are looked at.
    auto cfg = s->_build_config(Json{{"pass", "pass3"}, {"num_inference_steps", 12.9}, {"guidance_scale", 4}});
    EXPECT_EQ(s->_loaded_pass, std::optional<std::string>("pass3"));  // recorded verbatim
    // A pass name that is not known gets the Pass 1 weights instead of an error.
    EXPECT_EQ(cfg->video_model["transformer_path"], pass1().string());
    EXPECT_EQ(cfg->video_model["num_inference_steps"], 12);
    EXPECT_EQ(cfg->video_model["guidance_scale"], 4.0);
    // JSON numbers compare equal across types, so 4 == 4.0 would hold for an integer as well; only
    // this check shows that the value was converted.
    EXPECT_TRUE(cfg->video_model["guidance_scale"].is_number_float());
    EXPECT_EQ(cfg->system["gpu_memory_mode"], "model_cpu_offload_and_qfloat8");
    EXPECT_EQ(cfg->data["fps"], ec::default_config().data["fps"]);  // not held: the factory's value

    cfg = s->_build_config(Json{{"pass", "pass2"}});
    EXPECT_EQ(cfg->video_model["transformer_path"], pass2().string());
    // A bad held value fails after the pass was recorded.
    EXPECT_THROW(s->_build_config(Json{{"pass", "pass1"}, {"seed", "x"}}), tsy::ValueError);
    // The call before recorded "pass2", so reading "pass1" here shows that the throwing call had
    // already stored its pass.
    EXPECT_EQ(s->_loaded_pass, std::optional<std::string>("pass1"));
}

TEST_F(PipelineLoading, LoadModelAnswersLoaded) {
    auto s = server();
    {
        CapturedStderr err;
        s->handle_load_model(Json(5), Json::object());
        s->handle_load_model(Json(6), Json::object());
        // Two requests but one load: the second finds the resident pipeline and still answers.
        EXPECT_EQ(err.count("Pipeline loaded in "), 1u);
    }
    // ASSERT stops the test here, since reading events[1] below needs both answers to be present.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1], Json({{"id", 6}, {"type", "response"}, {"success", true}, {"data", {{"status", "loaded"}}}}));
}

}  // namespace pipeline_loading_test
