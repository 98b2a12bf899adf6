// The repository's modules, the configuration, the transformer's weights and the loader,
// on a model folder written by the setup step.
#include <cmath>
#include <limits>

#include "backend/base/core/logging.h"
#include "engines/erase_cpu/float8.h"
#include "engines/erase_cpu/names.h"
#include "engines/erase_cpu/safetensors.h"
#include "engines/erase_cpu/setup.h"
#include "engines/erase_cpu/tests/support.h"

namespace loading_test {

using namespace erase_test;
using tsy::Json;
using tsy::testing::TempDir;

// A model folder and its repository on the search list.
class ModelFolder : public ::testing::Test {
protected:
    // The folder has to be written before the repository inside it goes on the search list. That
    // is why repo_ is an optional filled in the body and not in an initialiser.
    ModelFolder() {
        ec::write_model_folder(dir_.path());
        repo_.emplace(dir_.path() / std::string(ec::REPOSITORY_REL));
    }
    fs::path base() const { return dir_.path() / std::string(ec::BACKBONE_REL); }
    fs::path pass1() const { return dir_.path() / std::string(ec::PASS1_REL); }
    fs::path pass2() const { return dir_.path() / std::string(ec::PASS2_REL); }
    // Only the weights file varies between callers; the backbone folder stays the same. Writing
    // into the configuration cannot leak into another test, because get_config hands out a new
    // object on each call. It needs the repository on the search list, which the fixture's
    // constructor has arranged.
    std::shared_ptr<ec::Config> config_for(const fs::path& weights) const {
        auto cfg = ec::get_config();
        cfg->video_model["model_name"] = base().string();
        cfg->video_model["transformer_path"] = weights.string();
        return cfg;
    }

    // Declared before repo_ so that it is destroyed after it: the repository leaves the search
    // list while its folder still exists.
    TempDir dir_{"tsy-erase"};
    std::optional<ScopedRepository> repo_;
};

// The building a server puts in: the network from its config with placeholders, filled
// from the pass file with a strict assigning load.
ec::CogVideoXTransformer::BuildFn config_only_build(const fs::path& weights) {
    // The weights path is captured by value, since the returned function outlives this call. The
    // path and subfolder arguments serve only to find config.json, so no backbone weights are
    // needed. The subfolder must be set, as it is dereferenced directly.
    return [weights](const fs::path& path, const std::optional<std::string>& sub, const Json&) {
        std::ifstream in(path / *sub / "config.json");
        std::stringstream ss;
        ss << in.rdbuf();
        std::shared_ptr<ec::CogVideoXTransformer> model;
        {
            // The scope covers construction alone and ends before the load below.
            ec::PlaceholderScope scope;
            model = ec::CogVideoXTransformer::from_config(tsy::json::loads(ss.str()));
        }
        // Assigning is required here: a copying load into placeholders throws. Strict makes a pass
        // file with a missing or surplus entry fail instead of leaving a placeholder behind.
        model->load_state_dict(ec::load_safetensors(weights), /*strict=*/true, /*assign=*/true);
        return model;
    };
}

TEST(EraseModules, FoundAlongTheSearchListInOrder) {
    TempDir a("tsy-erase-a"), b("tsy-erase-b");
    tsy::testing::write_file(b / "videox_fun/utils/utils.module", "");
    tsy::testing::write_file(a / "videox_fun/utils/utils.module", "");
    // Only the second folder is listed at first, so the copy in the first one must not be found
    // yet.
    ScopedRepository repo(b.path());
    EXPECT_EQ(ec::import_module(ec::MODULE_UTILS), b / "videox_fun/utils/utils.module");
    // Forgetting the earlier import makes the next one search again. Both folders now hold the
    // module, and the one listed first wins.
    ec::forget_modules();
    ec::set_search_path({a.path(), b.path()});
    EXPECT_EQ(ec::import_module(ec::MODULE_UTILS), a / "videox_fun/utils/utils.module");
    try {
        // Neither folder holds the configuration module. The message quotes the dotted module
        // name, not a file path.
        ec::import_module(ec::MODULE_CONFIG);
        FAIL() << "a module without its file was imported";
    } catch (const ec::ModuleNotFoundError& e) {
        EXPECT_STREQ(e.what(), "No module named 'config.quadmask_cogvideox'");
    }
    // get_config depends on that same module, so it fails in the same way.
    EXPECT_THROW(ec::get_config(), ec::ModuleNotFoundError);
    // An empty part between two dots counts as a module that is not found, even though a utils
    // module exists.
    EXPECT_THROW(ec::import_module("videox_fun..utils"), ec::ModuleNotFoundError);
}

TEST(EraseModules, TheScriptIsFoundThroughTheServersSearchList) {
    TempDir root("tsy-erase-repo");
    ec::write_repository(root.path());
    ScopedRepository repo(root.path());
    for (std::string_view name : {ec::MODULE_PREDICT, ec::MODULE_PREDICT_FULL, ec::MODULE_CONFIG, ec::MODULE_UTILS,
                                  ec::MODULE_MODELS, ec::MODULE_FP8, ec::MODULE_PIPELINE})
        EXPECT_TRUE(ec::module_available(name)) << name;
}

TEST_F(ModelFolder, ConfigurationHasEverySectionAndFieldTheServerReads) {
    const auto cfg = ec::get_config();
    // These loops check that the keys are present, not what they hold; the key is streamed so that
    // a failure names the one that is gone.
    for (const char* key : {"model_name", "transformer_path", "num_inference_steps", "guidance_scale",
                            "temporal_window_size", "denoise_strength", "negative_prompt", "zero_out_mask_region",
                            "use_vae_mask", "stack_mask"})
        EXPECT_TRUE(cfg->video_model.contains(key)) << key;
    for (const char* key : {"data_rootdir", "sample_size", "max_video_length", "dilate_width", "fps"})
        EXPECT_TRUE(cfg->data.contains(key)) << key;
    for (const char* key : {"seed", "weight_dtype", "gpu_memory_mode"}) EXPECT_TRUE(cfg->system.contains(key)) << key;
    for (const char* key : {"run_seqs", "save_path", "skip_if_exists"}) EXPECT_TRUE(cfg->experiment.contains(key)) << key;
    // This compares pointers, not contents. The first configuration is still held by cfg, so the
    // second cannot reuse its address by chance.
    EXPECT_NE(ec::get_config(), cfg) << "each call makes a fresh configuration";
}

TEST_F(ModelFolder, PassFilesFillEveryWeightOfTheConfiguredNetwork) {
    std::ifstream in(base() / "transformer/config.json");
    std::stringstream ss;
    ss << in.rdbuf();
    const auto model = ec::CogVideoXTransformer::from_config(tsy::json::loads(ss.str()));
    for (const fs::path& file : {pass1(), pass2()}) {
        const auto header = ec::safetensors::read_header(file);
        for (const auto& [name, tensor] : model->state_dict()) {
            // A fatal check, because header.at on the next line would throw for a missing name.
            ASSERT_TRUE(header.count(name)) << name;
            EXPECT_EQ(header.at(name).shape, tensor.sizes().vec()) << name;
        }
        // The loop showed that each network entry is in the file. Equal counts then rule out extra
        // entries in the file.
        EXPECT_EQ(header.size(), model->state_dict().size());
    }
}

TEST(EraseTransformer, StrictLoadsNameMissingAndUnexpectedEntries) {
    auto model = ec::CogVideoXTransformer::from_config(Json{{"num_neighbours", 4}, {"stabilise_taps", 3}});
    // One entry fits, one is unknown to the network, and two of the network's own are left out, so
    // a single load meets both kinds of mismatch.
    std::map<std::string, torch::Tensor> table = {
        {std::string(ec::PARAM_NEIGHBOUR_WEIGHTS), torch::ones({4})},
        {"extra.bias", torch::zeros({2})},
    };
    try {
        model->load_state_dict(table, /*strict=*/true);
        FAIL() << "a strict load with gaps went through";
    } catch (const ec::RuntimeError& e) {
        const std::string text = e.what();
        EXPECT_NE(text.find("Missing key(s) in state_dict: \"stabilise.taps\", \"refine.gain\"."), std::string::npos)
            << text;
        EXPECT_NE(text.find("Unexpected key(s) in state_dict: \"extra.bias\"."), std::string::npos) << text;
    }
    const auto loose = model->load_state_dict(table, /*strict=*/false);
    // The order tells the two apart: sorted by name, refine.gain would come before stabilise.taps.
    EXPECT_EQ(loose.missing, (std::vector<std::string>{"stabilise.taps", "refine.gain"})) << "in the network's order";
    EXPECT_EQ(loose.unexpected, (std::vector<std::string>{"extra.bias"}));
    // A loose load still fills the entries that do match; the four ones from the table arrive.
    EXPECT_EQ(model->tunables().neighbour_weights, std::vector<float>(4, 1.0f));
    // A wrong shape, five values for four, is an error even in a loose load. Loose forgives only
    // missing and unexpected names.
    table[std::string(ec::PARAM_NEIGHBOUR_WEIGHTS)] = torch::ones({5});
    EXPECT_THROW(model->load_state_dict(table, false), ec::RuntimeError);
}

TEST(EraseTransformer, PlaceholdersHoldNoDataUntilAnAssigningLoad) {
    const Json config{{"num_neighbours", 2}, {"stabilise_taps", 3}};
    std::shared_ptr<ec::CogVideoXTransformer> model;
    {
        ec::PlaceholderScope scope;
        model = ec::CogVideoXTransformer::from_config(config);
    }
    EXPECT_TRUE(model->has_placeholders());
    EXPECT_THROW(model->tunables(), ec::RuntimeError);
    std::map<std::string, torch::Tensor> table = {{"fill.neighbour_weights", torch::tensor({1.0f, 0.5f})},
                                                  {"stabilise.taps", torch::tensor({0.2f, 0.6f, 0.2f})},
                                                  {"refine.gain", torch::tensor({0.7f})}};
    // The table has all three names, so the failure comes from the copy and not from the strict
    // check.
    EXPECT_THROW(model->load_state_dict(table, true), ec::RuntimeError) << "copying into a placeholder";
    model->load_state_dict(table, true, /*assign=*/true);
    EXPECT_FALSE(model->has_placeholders());
    EXPECT_FLOAT_EQ(model->tunables().refine_gain, 0.7f);

    // This switch is static and outlives the test, so it must be set back. EXPECT_THROW does not
    // leave the function on failure, so the restoring line is still reached.
    ec::PlaceholderScope::set_available(false);
    EXPECT_THROW(ec::PlaceholderScope(), ec::ModuleNotFoundError);
    ec::PlaceholderScope::set_available(true);
    // Without a scope around it, the same configuration gives a network with real data.
    EXPECT_FALSE(ec::CogVideoXTransformer::from_config(config)->has_placeholders());
}

TEST(EraseTransformer, Float8RoundTripStaysWithinTheFormatsError) {
    struct Case {
        float value;
        float decoded;
    };
    // Exact codes, a tie to the even code, saturation and the smallest subnormal.
    const Case exact[] = {{0.0f, 0.0f}, {1.0f, 1.0f}, {-2.5f, -2.5f}, {448.0f, 448.0f}, {1000.0f, 448.0f},
                          {1.0625f, 1.0f}, {1.1875f, 1.25f}, {std::ldexp(1.0f, -9), std::ldexp(1.0f, -9)}};
    // Three fraction bits make the step 0.125 between 1 and 2. 1.0625 lies midway between 1.0 and
    // 1.125 and goes to 1.0, whose last bit is even; 1.1875 lies midway between 1.125 and 1.25 and
    // goes up to 1.25 for the same reason. 1000 is held at 448, the largest finite value.
    for (const Case& c : exact) EXPECT_EQ(ec::float8::decode(ec::float8::encode(c.value)), c.decoded) << c.value;
    // NaN compares unequal to itself, so it cannot sit in the table above.
    EXPECT_TRUE(std::isnan(ec::float8::decode(ec::float8::encode(std::numeric_limits<float>::quiet_NaN()))));
    // The range stays below 448 so that saturation does not spoil the error bound.
    for (float v = -400.0f; v < 400.0f; v += 0.37f) {
        const float back = ec::float8::decode(ec::float8::encode(v));
        // Rounding errs by at most half a step. Between 64 and 128 the step is 8, so 100 becomes
        // 96, an error of 4 against a bound of 6.25. Close to zero the step is fixed at 2^-9,
        // hence the floor of 2^-10.
        EXPECT_LE(std::fabs(back - v), std::max(std::fabs(v) / 16.0f, std::ldexp(1.0f, -10))) << v;
    }

    auto model = ec::CogVideoXTransformer::from_config(Json{{"num_neighbours", 4}, {"stabilise_taps", 3}});
    // Held by value, so the conversion in place below cannot change it.
    const ec::FillTunables before = model->tunables();
    model->convert_to_float8();
    for (const auto& p : model->parameters()) {
        EXPECT_EQ(p.dtype, "float8_e4m3fn") << p.name;
        EXPECT_EQ(p.element_size, 1);
    }
    const ec::FillTunables after = model->tunables();
    // The tolerance is a share of the weight itself, so this check needs positive weights, and
    // ones not below 2^-6, where the relative bound stops holding.
    for (std::size_t i = 0; i < before.neighbour_weights.size(); ++i)
        EXPECT_NEAR(after.neighbour_weights[i], before.neighbour_weights[i], before.neighbour_weights[i] / 16.0f);
    EXPECT_NEAR(after.refine_gain, before.refine_gain, before.refine_gain / 16.0f);
}

TEST_F(ModelFolder, TheClassesOwnBuildingNeedsBackboneWeights) {
    // No replacement is installed, so the class's own building runs. A valid pass file in
    // transformer_path does not make up for the missing backbone weights.
    EXPECT_THROW(ec::load_pipeline(*config_for(pass1())), tsy::ModelNotFoundError);
}

TEST_F(ModelFolder, LoaderBuildsThroughTheBuildingEntryAndRestoresIt) {
    // Created outside the block so that the log can still be read after the replacements are gone.
    tsy::logging::LogCapture logs;
    {
        ec::ScopedReplacement<ec::CogVideoXTransformer::BuildFn> build(
            ec::CogVideoXTransformer::from_pretrained_entry(), config_only_build(pass2()));
        // Must be declared before hold_back, which writes to it by reference; destruction in
        // reverse order removes the replacement first.
        Json recorded;
        ec::ScopedReplacement<ec::T5EncoderModel::LoaderFn> hold_back(
            ec::T5EncoderModel::from_pretrained_entry(), [&](const Json& args, const Json& kwargs) {
                // Keeps the positional arguments at index 0 and the keyword arguments at index 1,
                // so that the same load can be replayed later.
                recorded = Json{args, kwargs};
                return std::shared_ptr<ec::T5EncoderModel>();
            });
        const ec::LoadedPipeline loaded = ec::load_pipeline(*config_for(pass2()));
        EXPECT_FALSE(loaded.pipeline->text_encoder) << "an empty answer is accepted";
        EXPECT_EQ(recorded[0][0], base().string());
        EXPECT_EQ(recorded[1]["subfolder"], "text_encoder");
        EXPECT_EQ(loaded.vae->config["temporal_compression_ratio"], 4);
        EXPECT_EQ(loaded.vae->config["latent_channels"], 16);
        EXPECT_EQ(loaded.pipeline->vae_scale_factor_spatial, 8);
        EXPECT_FLOAT_EQ(loaded.pipeline->transformer->tunables().refine_gain, 0.9f);
        EXPECT_THROW(loaded.pipeline->encode_prompt({.prompt = "street"}), ec::RuntimeError)
            << "no encoder in the slot";
        // The encoder, loaded on demand through the class's own loader, fills the slot.
        loaded.pipeline->text_encoder = ec::T5EncoderModel::own_from_pretrained(recorded[0], recorded[1]);
        // The replay bypassed the entry, which would still answer with an empty pointer. The shape
        // is one prompt, 226 positions and 16 values for each.
        EXPECT_EQ(loaded.pipeline->encode_prompt({.prompt = "street"}).sizes(), (c10::IntArrayRef{1, 226, 16}));
    }
    EXPECT_TRUE(logs.contains("cpu engine: pipeline loaded"));
    // Both entries answer with the classes' own again.
    EXPECT_THROW(ec::load_pipeline(*config_for(pass1())), tsy::ModelNotFoundError);
}

TEST_F(ModelFolder, EntriesComeBackWhenTheLoaderFails) {
    try {
        // The exception unwinds through this object, and its destructor is what puts the class's
        // own building back.
        ec::ScopedReplacement<ec::CogVideoXTransformer::BuildFn> build(
            ec::CogVideoXTransformer::from_pretrained_entry(),
            [](const fs::path&, const std::optional<std::string>&, const Json&) -> std::shared_ptr<ec::CogVideoXTransformer> {
                throw tsy::ValueError("build refused");
            });
        ec::load_pipeline(*config_for(pass1()));
        FAIL();
    } catch (const tsy::ValueError&) {
    }
    // The error type is the proof: a replacement left in place would throw ValueError again.
    EXPECT_THROW(ec::load_pipeline(*config_for(pass1())), tsy::ModelNotFoundError);
}

TEST_F(ModelFolder, TheTextEncoderIsDeterministicAndHashesWords) {
    const auto enc = ec::T5EncoderModel::own_from_pretrained(Json::array({base().string()}),
                                                             Json{{"subfolder", "text_encoder"}});
    const torch::Tensor a = enc->encode({"An empty street", "an EMPTY street!"}, 8);
    EXPECT_TRUE(torch::equal(a[0], a[1])) << "case and punctuation do not count";
    // The prompt has three words, at positions 0 to 2, so position 3 is the first one of padding.
    EXPECT_TRUE(torch::equal(a[0][3], torch::zeros({16}))) << "positions after the prompt are padding";
    // Guards against an encoder that gives the same row for any word, which would pass the checks
    // above.
    EXPECT_FALSE(torch::equal(a[0][0], a[0][1]));
    // A second instance must agree exactly, so the result may not depend on state or randomness
    // belonging to one object.
    const auto again = ec::T5EncoderModel::own_from_pretrained(Json::array({base().string()}),
                                                               Json{{"subfolder", "text_encoder"}});
    EXPECT_TRUE(torch::equal(a, again->encode({"An empty street", "an EMPTY street!"}, 8)));
}

TEST_F(ModelFolder, TheMarkerFailsAPassAtItsStepLikeACardOutOfMemory) {
    ec::ScopedReplacement<ec::CogVideoXTransformer::BuildFn> build(ec::CogVideoXTransformer::from_pretrained_entry(),
                                                                   config_only_build(pass1()));
    const ec::LoadedPipeline loaded = ec::load_pipeline(*config_for(pass1()));
    // A stub takes the place of prompt encoding, so this test does not depend on the text encoder.
    loaded.pipeline->encode_prompt = [](const ec::EncodePromptArgs&) { return torch::zeros({1}); };
    // Written after loading, so it is the run that has to notice it. The number names the step
    // that fails.
    tsy::testing::write_file(base() / std::string(ec::OOM_MARKER), "3\n");
    const auto clip = tsy::bench::make_removal_clip({.frames = 3, .object_speed = 5.0});
    ec::PipelineCall call = call_for(clip, 5);
    int callbacks = 0;
    call.callback_on_step_end = [&](ec::CogVideoXFunInpaintPipeline&, int, double, Json r) {
        ++callbacks;
        return r;
    };
    try {
        (*loaded.pipeline)(call);
        FAIL() << "the marker did not stop the pass";
    } catch (const tsy::EngineError& e) {
        EXPECT_NE(std::string(e.what()).find("CUDA out of memory"), std::string::npos);
    }
    // Steps 1 and 2 finish and report; step 3 fails before its callback.
    EXPECT_EQ(callbacks, 2);
    fs::remove(base() / std::string(ec::OOM_MARKER));
    // The same pipeline and call succeed once the marker is gone, so a failed pass leaves no
    // lasting damage and the marker is looked up anew for each run.
    EXPECT_NO_THROW((*loaded.pipeline)(call));
}

TEST_F(ModelFolder, Float8ConversionNeedsTheRepositorysModule) {
    auto model = ec::CogVideoXTransformer::from_config(Json{{"num_neighbours", 4}, {"stabilise_taps", 3}});
    ec::convert_weight_dtype_to_float8(*model);
    EXPECT_EQ(model->parameters().front().dtype, "float8_e4m3fn");
    fs::remove(dir_.path() / std::string(ec::REPOSITORY_REL) / "videox_fun/utils/fp8_optimization.module");
    // Deleting the file is not enough, since the module was already imported by the first
    // conversion.
    ec::forget_modules();
    // The model is already in float8, yet the call still throws: the module is required even when
    // there is nothing left to convert.
    EXPECT_THROW(ec::convert_weight_dtype_to_float8(*model), ec::ModuleNotFoundError);
}

}  // namespace loading_test
