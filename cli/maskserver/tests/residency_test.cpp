// Residency in process: the tower plan's outcomes through fakes, the memory line and the
// census over the server's holders, the keep rule, RAM originals on an arrival at a card
// ("cpu:0", whose text is not "cpu", stands in for it) and the tracker set-up's lines.
#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <sstream>

#include "backend/base/core/errors.h"
#include "backend/base/gpu/device_probe.h"
#include "backend/base/tests/support.h"
#include <set>

#include <opencv2/imgcodecs.hpp>

#include "cli/maskserver/diagnostics.h"
#include "cli/maskserver/interactive/image_segmentation.h"
#include "cli/maskserver/model_settings.h"
#include "cli/maskserver/model_slots.h"
#include "cli/maskserver/tests/recorded_emits.h"
#include "cli/maskserver/tests/scoped_budget.h"
#include "cli/maskserver/tests/server_lines.h"
#include "cli/maskserver/tower_plan.h"
#include "cli/maskserver/vram_census.h"
#include "engines/segmentation/model_folder.h"

namespace residency_test {

namespace fs = std::filesystem;
namespace seg = tsy::segmentation;
using namespace tsy::maskserver;
using tsy::Json;

using tsy::maskserver::test_support::ScopedBudget;
using tsy::maskserver::test_support::server_lines;

// With a start position of 0, rfind can match only at the very beginning, so this is a prefix test
// without a search through the text.
bool starts(const std::string& text, const std::string& head) { return text.rfind(head, 0) == 0; }

// The server's settings changed for a scope.
class ScopedSettings {
public:
    // The current settings are copied before the changed ones go in, so scopes can be nested. The
    // whole struct is replaced: callers start from a copy of the current settings and change
    // single fields.
    explicit ScopedSettings(Settings changed) : saved_(module_state().settings) { module_state().settings = changed; }
    ~ScopedSettings() { module_state().settings = saved_; }

private:
    Settings saved_;
};

// Gives each test a server over a freshly written model folder. The tests call its methods
// directly, without a process or a channel, and read results from its fields, its log lines and
// the recorded messages.
class ResidencyFixture : public ::testing::Test {
protected:
    void SetUp() override {
        // Recording begins before the server is built, so messages sent during its construction
        // are caught too.
        recorded_.emplace(sent);
        checkpoint = seg::write_model_folder(dir.path() / "models");
        // The server gets the folder that holds the checkpoint; a test can rename the checkpoint
        // afterwards to make it go missing.
        server = std::make_unique<SAM3Server>(checkpoint.parent_path());
    }
    void TearDown() override { recorded_.reset(); }

    // Declared before the server and therefore destroyed after it, so the folder outlives the
    // model that was loaded from it.
    tsy::testing::TempDir dir{"tsy-res"};
    fs::path checkpoint;
    std::unique_ptr<SAM3Server> server;
    std::vector<Json> sent;

private:
    std::optional<tsy::maskserver::test_support::RecordedEmits> recorded_;
};

// ---------------------------------------------------------------------------------------
// Tower plan

struct FakePlan : TowerPlan {
    explicit FakePlan(bool fail_close = false) : fail_close(fail_close) {}
    void close() override {
        // Counted before the throw, so an attempt to close is seen even when it fails.
        ++closed;
        if (fail_close) throw std::runtime_error("plan file locked");
    }
    bool fail_close;
    int closed = 0;
};

// Plans attached by model, as the exact-paths module keeps them.
struct Attachments {
    // The key is the model's address. An entry here is what "attached" means in these tests.
    std::map<const void*, std::shared_ptr<TowerPlan>> plans;
    std::vector<std::string> calls;
    bool fits = true;

    // The returned functions point back to this object, so it must outlive them. Only looking up
    // and attaching are filled in; finding, permitting and building a plan keep their defaults
    // until a test sets them.
    TowerPlanFakes fakes() {
        TowerPlanFakes f;
        f.tower_plan_of = [this](const void* m) {
            auto it = plans.find(m);
            return it == plans.end() ? nullptr : it->second;
        };
        f.use_tower_plan = [this](const void* m, const std::shared_ptr<TowerPlan>& plan) {
            // A null plan is the request to detach. The call is logged before the fit is checked,
            // so an attachment that is turned down is logged as well.
            calls.push_back(plan ? "attach" : "detach");
            if (!plan) {
                plans.erase(m);
                return true;
            }
            // A refusal leaves the map as it was, and the caller still holds the plan and has to
            // close it.
            if (!fits) return false;
            plans[m] = plan;
            return true;
        };
        return f;
    }
};

TEST_F(ResidencyFixture, TowerPlanOutcomes) {
    // The plan is attached to the video model, so that has to be loaded first; one load serves all
    // the cases.
    server_lines([&] { server->_ensure_model("video_track"); });
    // One plan object is shared by the cases, which is why its close count is set back to zero in
    // each round.
    auto plan = std::make_shared<FakePlan>();
    struct Case {
        const char* what;
        std::function<void(TowerPlanFakes&, Attachments&)> set_up;
        std::vector<std::string> lines;  // exact, or a prefix when it ends in '*'
        bool refused;
        bool attached;
    };
    // Each row changes the fakes and names the line, the refusal flag and the attachment it
    // expects. "Not prepared yet" is the one outcome without a plan that is not a refusal, because
    // a plan may still turn up later.
    const Case cases[] = {
        {"defaults: acceleration not prepared", [](TowerPlanFakes&, Attachments&) {},
         {"SAM3 image tower: on torch (acceleration not prepared yet)"}, false, false},
        {"a plan on disk fits", [&](TowerPlanFakes& f, Attachments&) {
             f.existing = [&](const std::string&, const std::string& device, std::int64_t size,
                              const std::vector<int>& necks) {
                 EXPECT_EQ(device, "cpu");
                 EXPECT_EQ(size, 1008);
                 EXPECT_EQ(necks, sam3_exact_paths::NECKS);
                 return plan;
             };
         },
         {"SAM3 image tower: on its TensorRT plan (*"}, false, true},
        {"a build gives no plan", [](TowerPlanFakes& f, Attachments&) { f.may_build = [](const std::string&) { return true; }; },
         {"SAM3 image tower: on torch (no TensorRT plan)"}, true, false},
        {"a built plan that does not fit", [&](TowerPlanFakes& f, Attachments& a) {
             // This still works after the fakes were made, because the attaching function reads
             // the flag through its pointer to the attachments at the time of the call.
             a.fits = false;
             f.may_build = [](const std::string& model) { return model == tower_plan::MODEL; };
             f.built = [&](torch::nn::Module* backbone, const std::string&, const PlanSay&, std::int64_t,
                           const std::vector<int>&) {
                 EXPECT_NE(backbone, nullptr);
                 return plan;
             };
         },
         {"SAM3 image tower: on torch (the plan does not fit this model)"}, true, false},
        {"the lookup fails", [](TowerPlanFakes& f, Attachments&) {
             f.existing = [](const std::string&, const std::string&, std::int64_t,
                             const std::vector<int>&) -> std::shared_ptr<TowerPlan> {
                 // The error does not leave the server: its type name and text go into the log
                 // line, and a std::runtime_error is written there as RuntimeError.
                 throw tsy::ValueError("bad plan header");
             };
         },
         {"SAM3 image tower: on torch (ValueError: bad plan header)"}, true, false},
        {"the build fails", [](TowerPlanFakes& f, Attachments&) {
             f.may_build = [](const std::string&) { return true; };
             f.built = [](torch::nn::Module*, const std::string&, const PlanSay&, std::int64_t,
                          const std::vector<int>&) -> std::shared_ptr<TowerPlan> {
                 throw std::runtime_error("builder ran out of memory");
             };
         },
         {"SAM3 image tower: on torch (RuntimeError: builder ran out of memory)"}, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A refusal is remembered on the server and would silence every later case, so it is
        // cleared for each one.
        server->_tower_plan_refused = false;
        plan->closed = 0;
        Attachments attachments;
        TowerPlanFakes fakes = attachments.fakes();
        // The row edits the fakes before the scope below installs them.
        c.set_up(fakes, attachments);
        // Declared after the attachments, so the fakes are taken out before the object they point
        // to goes away.
        ScopedTowerPlanFakes scoped(fakes);
        const auto lines = server_lines([&] { server->_ensure_tower_plan(); });
        ASSERT_EQ(lines.size(), c.lines.size()) << (lines.empty() ? "" : lines[0]);
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (c.lines[i].back() == '*') EXPECT_TRUE(starts(lines[i], c.lines[i].substr(0, c.lines[i].size() - 1))) << lines[i];
            else EXPECT_EQ(lines[i], c.lines[i]);
        }
        EXPECT_EQ(server->_tower_plan_refused, c.refused);
        EXPECT_EQ(!attachments.plans.empty(), c.attached);
        if (!attachments.fits) {
            // Nobody else holds on to a plan that was not attached, so the server has to close it
            // itself.
            EXPECT_EQ(plan->closed, 1) << "a plan that does not fit is closed";
        }
        // A second call: nothing after a refusal or with the plan attached; "not prepared" again.
        const auto again = server_lines([&] { server->_ensure_tower_plan(); });
        EXPECT_EQ(again.size(), c.refused || c.attached ? 0u : 1u);
        if (c.attached) {
            // The drop detaches first, then closes.
            server_lines([&] { server->_drop_tower_plan(); });
            // There is one attach although the plan was ensured twice: an attached plan is found
            // and kept, not attached again.
            EXPECT_EQ(attachments.calls, (std::vector<std::string>{"attach", "detach"}));
            EXPECT_EQ(plan->closed, 1);
        }
    }
}

TEST_F(ResidencyFixture, TowerPlanWithoutPredictorCheckpointOrAWorkingClose) {
    // Counts the lookups on disk. It stays at 0 without a predictor, which shows that the call
    // returns before it looks for a plan.
    int asked = 0;
    Attachments attachments;
    TowerPlanFakes fakes = attachments.fakes();
    fakes.existing = [&](const std::string&, const std::string&, std::int64_t, const std::vector<int>&) {
        ++asked;
        // Each lookup makes a new plan whose close throws, so the drop and the park below both
        // have to get past a failing close.
        return std::make_shared<FakePlan>(true);
    };
    ScopedTowerPlanFakes scoped(fakes);
    EXPECT_TRUE(server_lines([&] { server->_ensure_tower_plan(); }).empty()) << "no predictor";
    EXPECT_TRUE(server_lines([&] { server->_drop_tower_plan(); }).empty());
    EXPECT_EQ(asked, 0);
    server_lines([&] { server->_ensure_model("video_track"); });

    // A close that fails at the drop: detached all the same, and said.
    server_lines([&] { server->_ensure_tower_plan(); });
    ASSERT_EQ(attachments.plans.size(), 1u);
    const auto lines = server_lines([&] { server->_drop_tower_plan(); });
    // The error from the close ends up in a line and is not thrown on. The model must be free of
    // the plan either way.
    EXPECT_EQ(lines, std::vector<std::string>{"SAM3 image tower: plan close failed: plan file locked"});
    EXPECT_TRUE(attachments.plans.empty());

    // The plan belongs to the card: a park drops it.
    server_lines([&] { server->_ensure_tower_plan(); });
    ASSERT_EQ(attachments.plans.size(), 1u);
    server_lines([&] { server->_park_on_cpu(); });
    EXPECT_TRUE(attachments.plans.empty());
    server_lines([&] { server->_ensure_model("video_track"); });  // resumed: no plan until asked again
    EXPECT_TRUE(attachments.plans.empty());

    // No checkpoint: refused without a word.
    fs::rename(checkpoint, checkpoint.string() + ".away");
    // The predictor is still loaded and the lookup would give a plan, so the missing file alone is
    // the cause.
    EXPECT_TRUE(server_lines([&] { server->_ensure_tower_plan(); }).empty());
    // The flag is set although no line was written, so the silence above is a refusal and not a
    // skipped call.
    EXPECT_TRUE(server->_tower_plan_refused);
    fs::rename(checkpoint.string() + ".away", checkpoint);
}

TEST_F(ResidencyFixture, LoadModelPreparesThePlanWithItsOwnProgress) {
    Attachments attachments;
    TowerPlanFakes fakes = attachments.fakes();
    // Building is allowed for any model, so the count of 0 after the first load comes from the
    // mode and not from a missing permission.
    fakes.may_build = [](const std::string&) { return true; };
    int builds = 0;
    fakes.built = [&](torch::nn::Module*, const std::string&, const PlanSay& say, std::int64_t,
                      const std::vector<int>&) -> std::shared_ptr<TowerPlan> {
        ++builds;
        // The builder reports through this function, and its text has to reach the client as
        // progress of the load request that asked for the plan.
        say("Building the tower plan", 0.5);
        return std::make_shared<FakePlan>();
    };
    ScopedTowerPlanFakes scoped(fakes);
    // The request names no mode, which loads the image model; the wish for a plan is then passed
    // over.
    server_lines([&] { server->handle_load_model(1, Json::parse(R"({"prepare_tower_plan": true})")); });
    EXPECT_EQ(builds, 0) << "the image mode has no tower plan";
    server_lines([&] { server->handle_load_model(2, Json::parse(R"({"mode": "video_track", "prepare_tower_plan": true})")); });
    EXPECT_EQ(builds, 1);
    bool said = false;
    // The id must be that of the second request, so that a client can tell which load the progress
    // belongs to.
    for (const Json& m : sent)
        if (m["id"] == 2 && m["type"] == "progress" && m["message"] == "Building the tower plan") said = true;
    EXPECT_TRUE(said);
    EXPECT_EQ(attachments.plans.size(), 1u);
    // Leaving the mode drops the plan first.
    server_lines([&] { server->_ensure_model("image_text"); });
    EXPECT_TRUE(attachments.plans.empty());
}

// ---------------------------------------------------------------------------------------
// Memory line and census

TEST(VramLog, OnlyWithACudaDevice) {
    auto probe = std::make_shared<tsy::device_probe::FakeProbe>();
    probe->cuda = false;
    {
        tsy::device_probe::ScopedProbe scoped(probe);
        EXPECT_TRUE(server_lines([] { log_vram("before propagation"); }).empty());
    }
    probe->cuda = true;
    // One and a half GiB prints as 1.50GB, so the line's GB is 1024-based. The reserved bytes are
    // not set and read 0.00.
    probe->allocated_bytes = 3 * tsy::device_probe::FakeProbe::GiB / 2;
    tsy::device_probe::ScopedProbe scoped(probe);
    EXPECT_EQ(server_lines([] { log_vram("after session close"); }),
              std::vector<std::string>{"[VRAM] after session close: allocated=1.50GB reserved=0.00GB"});
}

TEST(VramCensus, EachStorageOnceLargestOwnersFirst) {
    // A float takes 4 bytes, and 262144 of them make 1048576 bytes.
    const auto mib = [](std::int64_t n) { return torch::zeros({n * 262144}); };  // n MiB of floats
    // Held by two owners below, once through a view. The view has another shape but the same
    // storage, so the 3 MiB may be counted only once.
    const torch::Tensor shared = mib(3);
    std::vector<std::pair<std::string, torch::Tensor>> held = {
        {"ImageState", shared.view({-1, 2})},  // first met: counted with its size
        {"LRUCache", shared},                  // the same storage again: not counted
        {"unreferenced", mib(1)},
        {"Sam3VideoTrackingMultiplexDemo_with_a_long_class_name", mib(2)},
    };
    // Nine more owners of equal size bring the total to twelve, more than the census prints, and
    // give it ties to put in order.
    for (int i = 0; i < 9; ++i) held.emplace_back("Owner" + std::to_string(i), mib(1));
    const CensusWalk walk = [&](const CensusVisit& visit) {
        for (const auto& [owner, t] : held) visit(owner, t);
    };
    // The last argument decides which tensors count. These lie in ordinary memory, so the test
    // lets all of them through.
    const auto lines = census_lines("after loading video_track", walk, [](const at::Tensor&) { return true; });
    // One heading and eight owners: the other four of the twelve are left out of the list but not
    // out of the heading's sum, which is 3 + 1 + 2 + 9 = 15 MiB, or 0.01GB.
    ASSERT_EQ(lines.size(), 9u);
    EXPECT_TRUE(starts(lines[0], "[VRAM CENSUS] after loading video_track: 0.01GB live in 12 tensor(s), took "))
        << lines[0];
    EXPECT_EQ(lines[1], "[VRAM CENSUS]   ImageState                               3.0 MB  x1");
    // A name wider than its column is not cut; it pushes the figures to the right.
    EXPECT_EQ(lines[2], "[VRAM CENSUS]   Sam3VideoTrackingMultiplexDemo_with_a_long_class_name       2.0 MB  x1");
    EXPECT_EQ(lines[3], "[VRAM CENSUS]   unreferenced                             1.0 MB  x1");
    // The sizes run 3, 2, then ten times 1. Among the equal ones the order of the first visit
    // holds, so "unreferenced" is followed by Owner0 to Owner4 and the list ends there.
    EXPECT_EQ(lines[8], "[VRAM CENSUS]   Owner4                                   1.0 MB  x1") << "equal sums keep their order";

    const auto empty = census_lines("x", walk, [](const at::Tensor&) { return false; });
    // With nothing counted the heading is still written, so an empty census can be told from one
    // that was not taken.
    ASSERT_EQ(empty.size(), 1u);
    EXPECT_TRUE(starts(empty[0], "[VRAM CENSUS] x: 0.00GB live in 0 tensor(s), took ")) << empty[0];

    const CensusWalk failing = [](const CensusVisit&) { throw std::runtime_error("holder went away"); };
    // A walk that throws gives this single line, and the error does not reach the caller.
    EXPECT_EQ(census_lines("x", failing, [](const at::Tensor&) { return true; }),
              std::vector<std::string>{"[VRAM CENSUS] failed: holder went away"});
}

TEST_F(ResidencyFixture, TheSwitchTakesACensusWhenSwitchedOn) {
    auto probe = std::make_shared<tsy::device_probe::FakeProbe>();
    tsy::device_probe::ScopedProbe scoped(probe);
    Settings on = module_state().settings;
    on.VRAM_CENSUS = true;
    std::vector<std::string> lines;
    {
        // The switch is on only inside this block, so the second load below runs with the former
        // settings.
        ScopedSettings census(on);
        lines = server_lines([&] { server->_ensure_model("image_text"); });
    }
    std::vector<std::string> labels;
    // The heading's prefix is 14 characters long, and the label runs from there to the first
    // colon. Owner lines begin the same way and would be picked up too, so the exact list below
    // also shows that none were printed.
    for (const auto& l : lines)
        if (starts(l, "[VRAM CENSUS] ")) labels.push_back(l.substr(14, l.find(':') - 14));
    // "None" is the mode before the first load. The census is taken on both sides of the unloading
    // and again after the loading, which lets the lines show what each step gave back or took.
    EXPECT_EQ(labels, (std::vector<std::string>{"before unloading None", "after unloading None, before image_text",
                                                "after loading image_text"}));
    lines = server_lines([&] { server->_ensure_model("video_track"); });  // switched off again
    for (const auto& l : lines) EXPECT_FALSE(starts(l, "[VRAM CENSUS]")) << l;
}

TEST_F(ResidencyFixture, TheCensusWalksTheServersHolders) {
    // Walks the server afresh on each call, so it shows what is held at that moment. The set drops
    // repeats: only the presence of an owner is checked, not how many tensors it has.
    auto owners_of = [&] {
        std::set<std::string> owners;
        census_walk(*server)([&](const std::string& owner, const at::Tensor&) { owners.insert(owner); });
        return owners;
    };
    EXPECT_TRUE(owners_of().empty()) << "nothing built";
    server_lines([&] { server->_ensure_model("image_text"); });
    server->_encoder_cache.put("sf:none", std::any());  // a stored none is passed over
    // The file is there for the entry's key only; the picture that gets encoded is another one,
    // made in memory.
    const fs::path frame = dir.path() / "f.png";
    cv::imwrite(frame.string(), cv::Mat(16, 16, CV_8UC3, cv::Scalar(0, 0, 255)));
    server->_encoder_cache.put(
        "sf:f", EncoderEntry{tsy::file_identity::file_key(frame), server->processor->processor->set_image(cv::Mat(16, 16, CV_8UC3, cv::Scalar(1, 2, 3)))});
    auto owners = owners_of();
    EXPECT_TRUE(owners.count("ColourVocabulary"));
    EXPECT_TRUE(owners.count("ImageState"));
    // A shelved model is still counted, under its own modules.
    server_lines([&] { server->_ensure_model("video_track"); });
    owners = owners_of();
    EXPECT_TRUE(owners.count("ColourVocabulary"));
    EXPECT_TRUE(owners.count("Sam3VideoTrackingMultiplexDemo"));
}

// ---------------------------------------------------------------------------------------
// Keep rule and RAM originals

TEST_F(ResidencyFixture, KeepRule) {
    server_lines([&] { server->_ensure_model("video_track"); });
    // The budgets below are taken from the real weights, so the edge between fitting and not
    // fitting is exact to the byte whatever the model's size.
    const std::int64_t need = _weights_bytes(module_of(server->video_predictor));
    // With no weights the row that is one byte short would ask for a negative budget.
    ASSERT_GT(need, 0);
    const std::string need_mb = fmt::format("{:.0f}", static_cast<double>(need) / 1048576.0);
    struct Case {
        const char* what;
        bool keep_idle;
        std::optional<std::string> session;
        std::string mode;
        std::int64_t objects;
        std::int64_t budget;
        std::pair<bool, std::string> answer;
    };
    // The rows also fix the order of the checks: the first has a session open as well, yet the
    // answer names the switch. Up to the row with the exact budget the weights would fit, so the
    // budget is not the reason in any of them.
    const Case cases[] = {
        {"switched off", false, "s1", "video_track", 16, need, {false, "switched off"}},
        {"a session is open", true, "s1", "video_track", 16, need, {false, "a video session is open"}},
        {"nothing built", true, std::nullopt, "image_text", 16, need, {false, "nothing built"}},
        {"no such mode", true, std::nullopt, "sketch", 16, need, {false, "nothing built"}},
        {"other numbers", true, std::nullopt, "video_track", 4, need, {false, "built with other numbers"}},
        {"a budget exactly equal fits", true, std::nullopt, "video_track", 16, need, {true, need_mb + " MB"}},
        {"a byte short", true, std::nullopt, "video_track", 16, need - 1,
         {false, need_mb + " MB of weights against " + fmt::format("{:.0f}", (need - 1) / 1048576.0) +
                     " MB of free-RAM share"}},
    };
    for (const Case& c : cases) {
        // The scope of the row before has ended, so each row starts from the same settings and
        // changes just the one field.
        Settings s = module_state().settings;
        s.KEEP_IDLE_MODEL = c.keep_idle;
        ScopedSettings settings(s);
        ScopedBudget budget(c.budget);
        server->_active_session_id = c.session;
        // Only the server's number changes; the model stays as it was built, with 16. A 4
        // therefore stands for a request that the idle model cannot serve.
        server->max_num_objects = c.objects;
        EXPECT_EQ(server->_may_keep_idle_model(c.mode), c.answer) << c.what;
    }
    server->_active_session_id.reset();
    server->max_num_objects = 16;
}

// A module whose one parameter is registered in two sub-modules, and one of its own.
struct Half : seg::EngineModule {};
// The smallest model with a shared weight. Moving it parameter by parameter, without noticing the
// sharing, would leave two separate copies on the card.
struct Twin : seg::EngineModule {
    Twin() {
        left = register_module("left", std::make_shared<Half>());
        right = register_module("right", std::make_shared<Half>());
        shared = left->register_parameter("w", torch::ones({4, 4}), false);
        // Registers the very tensor that the left half holds, not a copy, so both names lead to
        // one parameter.
        right->register_parameter("w", shared, false);
        own = register_parameter("bias", torch::zeros({8}), false);
    }
    std::shared_ptr<Half> left, right;
    torch::Tensor shared, own;
};

TEST_F(ResidencyFixture, RamOriginalsOnArrivalAtTheCard) {
    const torch::Tensor host_w = torch::ones({4, 4});
    struct Case {
        const char* what;
        bool fits;  // the budget holds the model's weights
        bool originals_after;
        std::string line;
    };
    const Case cases[] = {
        {"fits: copies from the originals, which stay", true, true, ""},
        {"given up: a plain move", false, false, "twin: RAM original given up, 0 MB of free-RAM share"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto held = std::make_shared<Twin>();
        Twin& twin = *held;
        // Both rows use the name "twin", so a record from the row before would be taken for this
        // model's.
        server->_ram_weights.clear();
        server_lines([&] { server->_move_weights("twin", twin, "cpu"); });
        ASSERT_TRUE(server->_ram_weights.count("twin")) << "leaving the card records the originals";
        // The address of the values in RAM, noted before the move: the checks below tell a copy
        // from a return to the same memory by it.
        const void* original = twin.shared.data_ptr();
        // A budget equal to the weights still fits; a budget of 0 forces the record to be given
        // up.
        ScopedBudget budget(c.fits ? _weights_bytes(&twin) : 0);
        const auto lines = server_lines([&] { server->_move_weights("twin", twin, "cpu:0"); });
        EXPECT_NE(twin.left->named_parameters()["w"].data_ptr(), original) << "the card holds a copy";
        // The test is for the same tensor object, so two copies with equal values would fail it.
        EXPECT_TRUE(twin.left->named_parameters()["w"].is_same(twin.right->named_parameters()["w"]))
            << "a shared parameter is sent once and stays shared";
        // When the budget is too small the record is erased, and the RAM it kept alive can be
        // freed once the move is done.
        EXPECT_EQ(server->_ram_weights.count("twin") > 0, c.originals_after);
        // The front line is read only when the check fails, and then there is at least one line.
        if (c.line.empty()) EXPECT_TRUE(lines.empty()) << lines.front();
        else EXPECT_EQ(lines, std::vector<std::string>{c.line});
        if (c.originals_after) {
            // Leaving again points each parameter back at its original: no copy.
            server_lines([&] { server->_move_weights("twin", twin, "cpu"); });
            // The same address as before the trip to the card shows that the values were not
            // copied back.
            EXPECT_EQ(twin.left->named_parameters()["w"].data_ptr(), original);
        }
    }
}

TEST_F(ResidencyFixture, TrackerSetUpLines) {
    const auto lines = server_lines([&] { server->_ensure_model("video_track"); });
    std::vector<std::string> setup;
    bool after_build = false;
    for (const auto& l : lines) {
        // Collecting starts after this line, so what the load prints before the predictor is built
        // does not count, and the line itself is not kept.
        if (starts(l, "video predictor built in ")) after_build = true;
        else if (after_build && !starts(l, "Model loaded")) setup.push_back(l);
    }
    const std::vector<std::string> expected = {
        "SAM3 video runtime baseline: {'trim_past_non_cond_mem_for_eval': False, 'num_maskmem': 7, "
        "'max_obj_ptrs_in_encoder': 16}",
        "SAM3 backbone-only frame features installed=False",
        "SAM3 frame feed installed=True",
        "SAM3 shared memory installed=False",
        "SAM3 size gate installed=False",
        "SAM3 one-object overlap rule installed=False",
        "use_stateless_refinement=False (SAM3 has remove_object signature bug)",
    };
    ASSERT_GE(setup.size(), 1u);
    // The first line is compared only up to the memory count, since the numbers after that belong
    // to the model and are not fixed by this check.
    EXPECT_TRUE(starts(setup[0], "SAM3 video runtime baseline: {'trim_past_non_cond_mem_for_eval': False, "
                                 "'num_maskmem': "))
        << setup[0];
    // Keeps only the set-up's own lines. The filter does not change their order, so the comparison
    // below checks the order too.
    setup.erase(std::remove_if(setup.begin(), setup.end(),
                               [](const std::string& l) { return !starts(l, "SAM3 ") && !starts(l, "use_"); }),
                setup.end());
    ASSERT_EQ(setup.size(), expected.size());
    for (std::size_t i = 1; i < expected.size(); ++i) EXPECT_EQ(setup[i], expected[i]);
    // The lines are held against the real state: "installed=False" for the size gate means there
    // is no gate object on the server.
    EXPECT_EQ(server->_size_gate, nullptr);
    EXPECT_FALSE(server->video_predictor->predictor->model->tracker->model->use_stateless_refinement);
    const auto targets = sam3_model_settings::_video_model_targets(server->video_predictor);
    ASSERT_EQ(targets.size(), 1u);
    // The settings have to reach the innermost tracker model, through the same chain of wrappers
    // that is followed here by hand.
    EXPECT_EQ(targets[0], server->video_predictor->predictor->model->tracker->model);
    // Without a predictor there are no targets, and the call gives an empty list instead of
    // failing.
    EXPECT_TRUE(sam3_model_settings::_video_model_targets(nullptr).empty());
}

}  // namespace residency_test
