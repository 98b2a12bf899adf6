// Building the two models from tiny checkpoints: the scopes over the engine's hooks, the
// zero fill of what the file left unfilled, the checkpoint lookup and its refusal, and the
// shell builds with their fallbacks.
#include <gtest/gtest.h>

#include <optional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <algorithm>
#include <fstream>
#include "backend/base/tests/support.h"
#include "cli/maskserver/diagnostics.h"
#include "cli/maskserver/model/model_building.h"
#include "cli/maskserver/model_slots.h"
#include "cli/maskserver/tests/recorded_emits.h"
#include "cli/maskserver/tests/server_lines.h"
#include "engines/segmentation/model_folder.h"

namespace tsy::maskserver {
namespace model_building_test {

namespace fs = std::filesystem;

using tsy::maskserver::test_support::server_lines;

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// A checkpoint folder holding the engine's checkpoint without the first `drop` keys
// under `prefix`; returns the dropped names.
std::vector<std::string> write_without(const fs::path& folder, const std::string& prefix, std::size_t drop) {
    seg::StateDict kept;
    std::vector<std::string> dropped;
    for (auto& entry : seg::default_checkpoint()) {
        // rfind with position 0 tests whether the key starts with the prefix. Keys are dropped in
        // checkpoint order until `drop` of them are gone; everything after that is kept.
        if (dropped.size() < drop && entry.first.rfind(prefix, 0) == 0) dropped.push_back(entry.first);
        else kept.push_back(std::move(entry));
    }
    // Guards the tests' counts: with fewer matching keys, a case meant to drop nine would quietly
    // test something else.
    EXPECT_EQ(dropped.size(), drop) << "the checkpoint has too few keys under " << prefix;
    fs::create_directories(folder);
    // The file name must be the one _resolve_checkpoint looks for, or the folder would count as
    // having no checkpoint.
    seg::write_checkpoint(folder / "sam3.1_multiplex.pt", kept);
    return dropped;
}

// A meta tensor has a shape and a type but no storage, so a model that still holds one cannot run.
// The search covers all submodules, parameters and buffers alike.
bool any_meta(torch::nn::Module& m) {
    for (const auto& p : m.parameters(true))
        if (p.is_meta()) return true;
    for (const auto& b : m.buffers(true))
        if (b.is_meta()) return true;
    return false;
}

// The weight is half precision, asks for gradients and sums to 4 x 3 = 12, so a test can see
// whether type, gradient flag and values survived. The buffer shows that buffers are treated
// differently from parameters.
struct Leaf : seg::EngineModule {
    Leaf() {
        register_engine_parameter("weight", torch::ones({4, 3}, torch::kHalf), true);
        register_buffer("mask", torch::full({2}, 7.0));
    }
};
struct Middle : seg::EngineModule {
    Middle() { leaf = register_module("leaf", std::make_shared<Leaf>()); }
    std::shared_ptr<Leaf> leaf;
};
// Nests a parameter of its own above Middle and Leaf, so the tests can check dotted names such as
// inner.leaf.weight and the order in which they are reported.
struct Top : seg::EngineModule {
    Top() {
        register_engine_parameter("scale", torch::ones({1}));
        inner = register_module("inner", std::make_shared<Middle>());
    }
    std::shared_ptr<Middle> inner;
};

// Gives a pointer to the function pointer inside the installed builder, or null when the builder
// is another kind of callable, such as a lambda. The static copy keeps that pointer valid after
// the return, but only until the next call replaces it.
seg::model_builder::MultiplexBuilder* const* installed_builder() {
    static std::function<seg::model_builder::MultiplexBuilder> held;
    held = seg::model_builder::build_sam3_multiplex_video_model().get();
    return held.target<seg::model_builder::MultiplexBuilder*>();
}

// Tells whether the package's plain builder is installed. Tests call it after a build to see that
// a temporary replacement was taken out again.
bool multiplex_is_the_package_own() {
    auto* fn = installed_builder();
    return fn != nullptr && *fn == &seg::model_builder::plain_multiplex_builder;
}

TEST(BuildScopes, ShellBuildActsOnTheEnteringThreadOnlyAndEndsAfterAThrow) {
    // Starts as true, so the check after the block fails unless the other thread really ran and
    // built a normal module.
    bool other_meta = true;
    try {
        ShellBuild shell;
        Leaf here;
        // Inside the scope a parameter registers without storage but keeps its type and gradient
        // flag. The buffer is left as a real tensor.
        EXPECT_TRUE(here.param("weight").is_meta());
        EXPECT_TRUE(here.param("weight").requires_grad());
        EXPECT_EQ(here.param("weight").scalar_type(), torch::kHalf);
        EXPECT_FALSE(here.named_buffers().find("mask")->is_meta());
        std::thread([&] {
            Leaf there;
            other_meta = there.param("weight").is_meta();
        }).join();
        // Leaving by an exception shows that the scope's destructor, run during unwinding, ends
        // the shell build. Otherwise every later module on this thread would lack storage.
        throw std::runtime_error("body failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_FALSE(other_meta);
    Leaf after;
    EXPECT_FALSE(after.param("weight").is_meta());
}

TEST(BuildScopes, ZeroInitActsOnTheEnteringThreadOnlyAndEndsAfterAThrow) {
    bool other_random = false;
    try {
        SkipThrowawayWeightInit zero;
        // Starts from ones so that the zeroing is visible; the tensor in the other thread starts
        // from zeros so that a random fill is visible.
        auto t = torch::ones({8, 8});
        // The initialiser still returns the tensor it was given, as callers may chain on it, but
        // fills it with zeros.
        auto same = seg::init::kaiming_uniform_(t);
        EXPECT_TRUE(same.is_same(t));
        EXPECT_EQ(t.abs().sum().item<double>(), 0.0);
        std::thread([&] {
            auto u = torch::zeros({8, 8});
            seg::init::kaiming_uniform_(u);
            other_random = u.abs().sum().item<double>() > 0.0;
        }).join();
        throw std::runtime_error("body failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(other_random);
    // After the throw the flag is down, and normal_ fills with random values again.
    EXPECT_FALSE(seg::zero_init_active());
    auto v = torch::zeros({8, 8});
    seg::init::normal_(v);
    EXPECT_GT(v.abs().sum().item<double>(), 0.0);
}

TEST(BuildScopes, StationaryHoldsTrackersOnEveryThreadAndEndsAfterAThrow) {
    auto tracker = std::make_shared<seg::Sam3VideoTrackingMultiplexDemo>();
    bool held_elsewhere = false;
    try {
        Stationary still;
        // While the scope is open this move must do nothing; the loop at the end checks that no
        // parameter became double.
        tracker->to(torch::kDouble);
        // Unlike the two scopes above, this one is seen from other threads as well, so the flag is
        // read from a second thread.
        std::thread([&] { held_elsewhere = seg::Sam3VideoTrackingMultiplexDemo::held_still(); }).join();
        throw std::runtime_error("body failed");
    } catch (const std::runtime_error&) {
    }
    EXPECT_TRUE(held_elsewhere);
    EXPECT_FALSE(seg::Sam3VideoTrackingMultiplexDemo::held_still());
    for (const auto& p : tracker->parameters()) EXPECT_NE(p.scalar_type(), torch::kDouble);
}

TEST(BuildScopes, MaterialiseZeroesShellsParametersFirst) {
    // Built with real storage, so there is nothing to fill: no names come back and the weight
    // keeps its sum of 12.
    Top filled;
    EXPECT_TRUE(_materialise_unfilled(filled).empty());
    EXPECT_EQ(filled.inner->leaf->param("weight").sum().item<double>(), 12.0);

    // From here to the end of the test, parameters are created without storage, which is why the
    // filled model had to be built first.
    ShellBuild shell;
    Top model;
    // A shell buffer, as a builder might leave one.
    for (auto& b : model.inner->leaf->buffers(false))
        b.unsafeGetTensorImpl()->shallow_copy_from(torch::empty({2}, torch::kMeta).getIntrusivePtr());
    const auto names = _materialise_unfilled(model);
    // Parameters come before buffers, and within the parameters the outer module's own come before
    // the nested ones.
    EXPECT_EQ(names, (std::vector<std::string>{"scale", "inner.leaf.weight", "inner.leaf.mask"}));
    const auto& w = model.inner->leaf->param("weight");
    EXPECT_FALSE(w.is_meta());
    // The filled weight keeps its type and shape but not its gradient flag, although Leaf asked
    // for one.
    EXPECT_FALSE(w.requires_grad());
    EXPECT_EQ(w.scalar_type(), torch::kHalf);
    EXPECT_EQ(w.sizes(), (std::vector<int64_t>{4, 3}));
    EXPECT_EQ(w.abs().sum().item<double>(), 0.0);
    EXPECT_FALSE(any_meta(model));
}

TEST(Checkpoint, OnlyTheSentinelFileInTheFolderIsFound) {
    tsy::testing::TempDir dir("tsy-ms");
    const fs::path good = dir.path() / "good";
    fs::create_directories(good);
    std::ofstream(good / "sam3.1_multiplex.pt") << "x";
    const fs::path folder_named = dir.path() / "folder";
    // A folder that carries the checkpoint's name. The lookup must ask for a file, not just for
    // something that exists.
    fs::create_directories(folder_named / "sam3.1_multiplex.pt");
    const fs::path other = dir.path() / "other";
    fs::create_directories(other);
    std::ofstream(other / "sam3_multiplex.pt") << "x";
    EXPECT_EQ(_resolve_checkpoint(good), (good / "sam3.1_multiplex.pt").string());
    const std::string refusal = "SAM 3.1 checkpoint not found in the models folder (models/sam3.1/sam3.1_multiplex.pt)";
    // Three ways to have no checkpoint: no folder at all, a folder in place of the file, and a
    // file with another name.
    for (const fs::path& missing : {dir.path() / "absent", folder_named, other}) {
        const auto ckpt = _resolve_checkpoint(missing);
        EXPECT_FALSE(ckpt) << missing;
        try {
            build_image_model(ckpt);
            ADD_FAILURE() << "built without a checkpoint";
        } catch (const FileNotFoundError& e) {
            // Only the start of the message is compared, since the list of searched folders that
            // follows depends on the machine.
            EXPECT_EQ(std::string(e.what()).rfind(refusal + "; the models folders searched: ", 0), 0u) << e.what();
        }
        EXPECT_THROW(build_video_predictor(ckpt, {}), FileNotFoundError);
    }
    // The refusal looks only at whether a path was given, not whether the file exists: this
    // made-up path passes, while an empty string is refused like no path.
    EXPECT_NO_THROW(_refuse_without_checkpoint(std::string("/any/where.pt")));
    EXPECT_THROW(_refuse_without_checkpoint(std::string()), FileNotFoundError);
}

TEST(ModelBuilding, BothModelsBuildFromTheSetupProgramsCheckpoint) {
    tsy::testing::TempDir dir("tsy-ms");
    const fs::path file = seg::write_model_folder(dir.path() / "models");
    const auto ckpt = _resolve_checkpoint(file.parent_path());
    ASSERT_TRUE(ckpt);
    std::shared_ptr<seg::CpuImageModel> image;
    std::shared_ptr<seg::Sam3VideoPredictor> predictor;
    const auto lines = server_lines([&] {
        image = build_image_model(ckpt);
        predictor = build_video_predictor(ckpt, {.max_num_objects = 4});
    });
    // A complete checkpoint must build without any message. lines.front() is evaluated only if the
    // check fails, so an empty list is no problem here.
    EXPECT_TRUE(lines.empty()) << lines.front();
    EXPECT_FALSE(any_meta(*image));
    EXPECT_FALSE(image->is_training());
    EXPECT_FALSE(any_meta(*predictor->model));
    EXPECT_EQ(predictor->options.max_num_objects, 4);
    // The predictor's build must leave the package's own builder in place when it is done.
    EXPECT_TRUE(multiplex_is_the_package_own());
}

TEST(ModelBuilding, ImageShellBuildZeroesUpToEightKeysThenFallsBack) {
    tsy::testing::TempDir dir("tsy-ms");
    {
        // Eight absent keys are the most the image model's shell build accepts: they are filled
        // with zeros, named in one line, and the build goes on.
        const auto dropped = write_without(dir.path() / "eight", "detector.", 8);
        std::shared_ptr<seg::CpuImageModel> model;
        const auto lines = server_lines([&] { model = build_image_model(_resolve_checkpoint(dir.path() / "eight")); });
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("image model: 8 keys absent from the checkpoint, zeroed: ['", 0), 0u) << lines[0];
        EXPECT_FALSE(any_meta(*model));
        EXPECT_FALSE(model->is_training());
    }
    {
        // One key more crosses the limit. The shell build gives up with a warning, and the plain
        // build still delivers a model with all its storage.
        write_without(dir.path() / "nine", "detector.", 9);
        std::shared_ptr<seg::CpuImageModel> model;
        const auto lines = server_lines([&] { model = build_image_model(_resolve_checkpoint(dir.path() / "nine")); });
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_TRUE(contains(lines[0], "WARN: shell build of the image model failed (RuntimeError('shell build filled "
                                       "almost nothing: 9 keys absent from the checkpoint (expected at most 8)')); "
                                       "falling back to the plain build"))
            << lines[0];
        EXPECT_FALSE(any_meta(*model));
    }
}

TEST(ModelBuilding, PredictorShellBuildAcceptsNoUnfilledKey) {
    tsy::testing::TempDir dir("tsy-ms");
    struct Case {
        std::size_t drop;
        std::string counted;
    };
    // The predictor has no allowance like the image model's eight keys: a single unfilled key
    // already sends it to the plain build. Ten keys also exercise the shortened list of names.
    for (const Case& c : {Case{1, "shell build left 1 keys unfilled (['"}, Case{10, "shell build left 10 keys unfilled (['"}}) {
        const fs::path folder = dir.path() / std::to_string(c.drop);
        write_without(folder, "detector.", c.drop);
        std::shared_ptr<seg::Sam3VideoPredictor> predictor;
        const auto lines = server_lines([&] { predictor = build_video_predictor(_resolve_checkpoint(folder), {}); });
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("WARN: shell build of the video predictor failed (RuntimeError('", 0), 0u) << lines[0];
        EXPECT_TRUE(contains(lines[0], c.counted)) << lines[0];
        EXPECT_TRUE(contains(lines[0], "this build has no zero-init to match")) << lines[0];
        // Only the first six names are listed.
        const auto from = lines[0].find("(['");
        const auto list = lines[0].substr(from, lines[0].find("'])") + 1 - from);
        // Each listed name has two quotes, and the slice runs from the opening bracket to the last
        // closing quote. One dropped key gives 2 quotes; ten give 12, for the six names shown.
        EXPECT_EQ(std::count(list.begin(), list.end(), '\''), 2 * static_cast<long>(std::min<std::size_t>(c.drop, 6)));
        ASSERT_TRUE(predictor);
        EXPECT_FALSE(any_meta(*predictor->model));
        EXPECT_TRUE(multiplex_is_the_package_own());
    }
}

TEST(ModelBuilding, TheMultiplexBuilderIsPutBackAfterAFailingBuild) {
    tsy::testing::TempDir dir("tsy-ms");
    auto state = seg::default_checkpoint();
    // The keys stay and only the shapes are wrong, so the plain build fails as well and the error
    // reaches the caller.
    for (auto& [name, t] : state)
        if (name.rfind("tracker.", 0) == 0) t = torch::zeros({3, 3, 3});  // every shape wrong
    fs::create_directories(dir.path());
    seg::write_checkpoint(dir.path() / "sam3.1_multiplex.pt", state);
    const auto lines = server_lines([&] {
        // The throw is checked inside the callback, so server_lines returns normally with what was
        // logged.
        EXPECT_THROW(build_video_predictor(_resolve_checkpoint(dir.path()), {}), std::runtime_error);
    });
    // Only the failed shell build writes a warning. The failure of the fallback travels as the
    // exception, not as a second line.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(contains(lines[0], "WARN: shell build of the video predictor failed (")) << lines[0];
    EXPECT_TRUE(multiplex_is_the_package_own());
}


// ---------------------------------------------------------------------------------------
// Residency in process: the refusal of a park while a session is open, and the end of a
// session whose predictor goes.

class Residency : public ::testing::Test {
protected:
    void SetUp() override {
        // From here the server's answers are recorded in `sent`, where the tests read them, until
        // TearDown ends the recording.
        recorded_.emplace(sent);
        file = seg::write_model_folder(dir.path() / "models");
    }
    void TearDown() override { recorded_.reset(); }

    tsy::testing::TempDir dir{"tsy-ms"};
    fs::path file;
    std::vector<Json> sent;
    // Made at the first call of server(), not in SetUp, so that a test can prepare the environment
    // first, as the configure test does with TESSALY_HOME.
    std::unique_ptr<SAM3Server> server_ = nullptr;
    SAM3Server& server() {
        if (!server_) server_ = std::make_unique<SAM3Server>(file.parent_path());
        return *server_;
    }

private:
    std::optional<tsy::maskserver::test_support::RecordedEmits> recorded_;
};

TEST_F(Residency, ASwitchAwayFromAnOpenSessionEndsItSoOffloadParks) {
    auto& s = server();
    server_lines([&] { s._ensure_model("video_track"); });
    // The session is planted by hand: setting the id and a staged folder is enough for the server
    // to treat it as open.
    s._active_session_id = "session-1";
    const fs::path staged = dir.path() / "staged";
    fs::create_directories(staged);
    s._staged_crop_dirs["session-1"].folder = staged;

    s.handle_offload(1, Json::object());
    ASSERT_EQ(sent.size(), 1u);
    // While a session is open the park is refused, with the reason in the data, and nothing is
    // moved.
    EXPECT_EQ(sent[0]["success"], false);
    EXPECT_EQ(sent[0]["error"], "a video session is open; close it or kill the process");
    EXPECT_EQ(sent[0]["data"], Json::parse(R"({"parked": false, "reason": "session_open"})"));
    EXPECT_FALSE(s._parked);

    const auto lines = server_lines([&] { s._ensure_model("image_text"); });
    EXPECT_TRUE(std::find(lines.begin(), lines.end(),
                          "SAM3 video_track model dropped at the switch: a video session is open") != lines.end());
    // Switching mode ends the session completely: its id is cleared, its staged folder is gone
    // from the map and from disk, and the predictor is not shelved for reuse.
    EXPECT_EQ(s._active_session_id, std::nullopt);
    EXPECT_TRUE(s._staged_crop_dirs.empty());
    EXPECT_FALSE(fs::exists(staged));
    EXPECT_TRUE(s._shelf.empty());

    // The same request now succeeds, because the switch left no session to protect.
    server_lines([&] { s.handle_offload(2, Json::object()); });
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["data"]["parked"], true) << sent[1].dump();
    EXPECT_TRUE(s._parked);
}

TEST_F(Residency, UnloadEndsTheSessionOfTheDroppedPredictor) {
    auto& s = server();
    server_lines([&] { s._ensure_model("video_track"); });
    s._active_session_id = "session-2";
    server_lines([&] { s.handle_unload(1, Json::object()); });
    // Unloading drops the predictor, so the session that lived in it must go too, along with the
    // mode and the weights held in RAM.
    EXPECT_EQ(s._active_session_id, std::nullopt);
    EXPECT_EQ(s.current_mode, std::nullopt);
    EXPECT_TRUE(s._ram_weights.empty());
}

TEST_F(Residency, RamOriginalsAreTakenOnLeavingAndReusedOnArrival) {
    auto& s = server();
    server_lines([&] { s._ensure_model("image_text"); });
    auto* module = module_of(s.image_model);
    ASSERT_NE(module, nullptr);
    // Leaving stores an original of the weights under the model's name; the addresses taken next
    // are the baseline for the comparison.
    server_lines([&] { s._move_active_models("cpu"); });
    ASSERT_TRUE(s._ram_weights.count("image_model"));
    std::vector<const void*> before;
    for (const auto& p : module->parameters()) before.push_back(p.data_ptr());
    // Arriving (the card is the host here) copies each parameter from its original; leaving
    // again points each parameter back at it, so no parameter's storage changes for good.
    server_lines([&] { s._move_weights("image_model", *module, "cpu"); });
    std::vector<const void*> after;
    for (const auto& p : module->parameters()) after.push_back(p.data_ptr());
    EXPECT_EQ(before, after);
    // A missing module weighs nothing, so callers need not test for null first.
    EXPECT_EQ(_weights_bytes(nullptr), 0);
    EXPECT_GT(_weights_bytes(module), 0);
    // The share is read afresh at every call; a fixed one keeps the comparison steady.
    auto& source = detail::ram_budget_source();
    // The source is a reference to shared state, so the old one is saved here and put back at the
    // end for the tests that follow.
    const auto saved = source;
    source = [] { return std::int64_t{1} << 30; };
    const auto [fits, budget] = _ram_has_room(0);
    EXPECT_TRUE(fits);
    // The limit is inclusive: a size equal to the budget fits, and one byte more does not.
    EXPECT_EQ(_ram_has_room(budget).first, true) << "a budget exactly equal fits";
    EXPECT_EQ(_ram_has_room(budget + 1).first, false);
    source = saved;
}


TEST_F(Residency, ConfigureStoresOverridesAndTheQcFileWinsWhileItHoldsTheKey) {
    tsy::testing::ScopedEnv home("TESSALY_HOME", (dir.path() / "home").string());
    fs::create_directories(dir.path() / "home");
    auto& s = server();
    // Opening the stream empties the file first, so each case replaces the text of the one before.
    auto qc = [&](const std::string& text) { std::ofstream(dir.path() / "home" / QC_MODE_FILENAME) << text; };

    // Nothing accepted: no store, no apply.
    s.handle_configure(1, Json::parse(R"({"unknown": 1})"));
    EXPECT_EQ(sent.back()["data"], Json::parse(R"({"updated": {}})"));
    // No predictor: stored, reported, no warning.
    auto lines = server_lines([&] { s.handle_configure(2, Json::parse(R"({"flow_scale": 0.25, "fill_hole_area": 5})")); });
    EXPECT_EQ(sent.back()["data"]["updated"], Json::parse(R"({"fill_hole_area": 5, "flow_scale": 0.25})"));
    EXPECT_TRUE(lines.empty());
    // The handler is called directly, so its error arrives here as an exception. The refused value
    // is not stored either: band_px is missing from what is applied later.
    EXPECT_THROW(s.handle_configure(3, Json::parse(R"({"band_px": -1})")), ValueError);

    struct Case {
        std::string file;
        bool fails;
        std::string pending;
    };
    // A file without a usable key, be it a list or broken JSON, leaves the configured value in
    // force. A value that is present but not numeric makes the whole apply fail.
    const Case cases[] = {
        {R"({"fill_hole_area": 3.7})", false, "['fill_hole_area']"},
        {R"([1, 2])", false, "['fill_hole_area']"},
        {"{not json", false, "['fill_hole_area']"},
        {R"({"fill_hole_area": "abc"})", true, ""},
    };
    // The model is loaded only now, so the configure requests above ran with no predictor to apply
    // to.
    server_lines([&] { s._ensure_model("video_track"); });
    for (const Case& c : cases) {
        qc(c.file);
        if (c.fails) {
            EXPECT_THROW(s._apply_pending_model_overrides(), ValueError) << c.file;
            continue;
        }
        Json applied;
        lines = server_lines([&] { applied = s._apply_pending_model_overrides(); });
        // flow_scale finds an attribute in the model chain and is applied; fill_hole_area finds
        // none and stays pending, with the warning.
        EXPECT_EQ(applied, Json::parse(R"({"flow_scale": 0.25})")) << c.file;
        EXPECT_EQ(lines.back(), "WARN: current SAM3 model chain has no attributes " + c.pending +
                                    "; overrides remain pending") << c.file;
    }
    // The last case left a value that makes every apply throw, so the file has to go before the
    // next one.
    fs::remove(dir.path() / "home" / QC_MODE_FILENAME);
    // The pending names come sorted.
    s._model_overrides["zeta"] = 1;
    s._model_overrides["alpha"] = 1;
    lines = server_lines([&] { s._apply_pending_model_overrides(); });
    EXPECT_EQ(lines.back(), "WARN: current SAM3 model chain has no attributes ['alpha', 'fill_hole_area', 'zeta']; "
                            "overrides remain pending");
    // Reads the value back from the tracker's model itself. Without a module the expression gives
    // 0, which fails the comparison instead of following a null pointer.
    EXPECT_EQ(module_of(s.video_predictor) ? s.video_predictor->predictor->model->tracker->model->value("flow_scale") : 0,
              0.25);
    s.handle_invalidate_cache(9, Json::object());
    EXPECT_EQ(sent.back()["data"], Json::parse(R"({"cache_size": 0})"));
}

}  // namespace model_building_test
}  // namespace tsy::maskserver
