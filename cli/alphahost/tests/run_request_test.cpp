// The reading of a run request: its refusals in check order, dry readings, the staging
// sweep, support mask paths and the engine's arguments.
#include <gtest/gtest.h>

#include <algorithm>

#include <filesystem>
#include <string>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"
#include "cli/alphahost/engines.h"
#include "cli/alphahost/run_request.h"
#include "cli/alphahost/vuro_vared_engine.h"

namespace run_request_test {

namespace fs = std::filesystem;
namespace ah = tsy::alphahost;
using tsy::Json;

// An engine that takes marks, for the checks only such an engine gets.
class MarksEngine final : public ah::Engine {
public:
    // The name is the one value here with content: load answers an empty object and loaded is
    // fixed at true. A changed string could therefore change which checks parse_run applies to
    // this engine.
    std::string name() const override { return "mematte"; }
    Json load(const Json&) override { return Json::object(); }
    bool loaded() const override { return true; }
    void unload() override {}
};

// GoogleTest builds a new fixture for each test, so a folder such as out made by one test is not
// there for the next. The tests start from base() and change the few keys they are about.
class RunRequestTest : public ::testing::Test {
protected:
    tsy::testing::TempDir tmp{"alphahost"};
    ah::FakeGradientEngine gradient;
    MarksEngine mematte;

    void SetUp() override {
        // The out folder is left unmade on purpose, because ADryReadingCreatesNothing checks
        // whether parse_run creates it.
        fs::create_directories(tmp / "frames");
        fs::create_directories(tmp / "masks");
        // A plain file at an existing path lets the frames_dir case show that the path must be a
        // folder, not merely exist.
        tsy::testing::write_file(tmp / "a_file", "x");
    }
    // Four frames is the number the count messages below refer to. The named images are never
    // written to disk, and a dry reading still accepts them, so it goes by the names and does not
    // open the frames.
    Json base() const {
        return Json{{"frames", Json::array({"f1.png", "f2.png", "f3.png", "f4.png"})},
                    {"frames_dir", (tmp / "frames").string()},
                    {"out_dir", (tmp / "out").string()}};
    }
    // Turns a reading into text, so that tables can hold the expected message or "accepted". The
    // exception's type is lost here, so a test that cares about the type has to call parse_run
    // itself. With dry left false the reading is a real one and may create out_dir.
    static std::string refusal(ah::Engine& engine, const Json& params, bool dry = false) {
        try {
            ah::parse_run(engine, params, {.dry = dry});
        } catch (const std::exception& e) {
            return e.what();
        }
        return "accepted";
    }
};

TEST_F(RunRequestTest, RefusesInCheckOrder) {
    const std::string frames = (tmp / "frames").string();
    const std::string masks = (tmp / "masks").string();
    const std::string file = (tmp / "a_file").string();
    struct Case {
        const char* label;
        bool marks_engine;
        Json change;
        std::string text;
    };
    // Two rows carry two faults each and so pin the order. The first has no frames and a missing
    // frames_dir, and the frames message wins. The crop count row also lacks a plate_size, and the
    // count is reported first. The rows with an escaping mask or marks name list four names, so
    // they pass the count check and reach the name check.
    const std::vector<Case> cases = {
        {"no frames before frames_dir", false, Json{{"frames", Json::array()}, {"frames_dir", "/nowhere"}},
         "run with no frames"},
        {"frames_dir is a file", false, Json{{"frames_dir", file}}, "frames_dir does not exist: " + file},
        {"masks_dir missing", false, Json{{"masks_dir", "/no/masks"}}, "masks_dir does not exist: /no/masks"},
        {"masks_dir without names", false, Json{{"masks_dir", masks}, {"masks", Json::array()}},
         "masks_dir given without a list of mask names"},
        {"mask count", false, Json{{"masks_dir", masks}, {"masks", Json::array({"a", "b", "c"})}},
         "3 mask names for 4 frames"},
        {"hint_dir", false, Json{{"hint_dir", "/no/hints"}}, "hint_dir does not exist: /no/hints"},
        {"marks_dir", true, Json{{"marks_dir", "/no/marks"}}, "marks_dir does not exist: /no/marks"},
        {"marks count", true, Json{{"marks_dir", masks}}, "0 trimap mark names for 4 frames"},
        {"kept trimaps", true, Json{{"trimap_bases", Json::array({nullptr})}}, "1 kept trimaps for 4 frames"},
        {"crop count", false, Json{{"crop_windows", Json::array()}}, "0 crop windows for 4 frames"},
        {"plate size", false,
         Json{{"crop_windows", Json::array({nullptr, nullptr, nullptr, nullptr})}, {"plate_size", Json::array({1, 2, 3})}},
         "crop windows without a plate size"},
        {"lower to fit", false, Json{{"lower_to_fit", true}}, "fake_gradient has no lower resolution to run at"},
        {"frame name escapes", false, Json{{"frames", Json::array({"../f1.png"})}},
         "frame name leaves its folder: '../f1.png'"},
        {"mask name escapes", false,
         Json{{"masks_dir", masks}, {"masks", Json::array({"a", "/etc/passwd", "c", "d"})}},
         "mask name leaves its folder: '/etc/passwd'"},
        {"marks name escapes", true,
         Json{{"marks_dir", masks}, {"marks", Json::array({"a", "b", "..", "d"})}},
         "marks name leaves its folder: '..'"},
    };
    for (const auto& c : cases) {
        Json params = base();
        // Each changed key replaces the whole value from base() and is not merged into it. The row
        // with "../f1.png" therefore asks for one frame, not five.
        for (const auto& [k, v] : c.change.items()) params[k] = v;
        // The two engines are unrelated classes, so one side of the conditional is cast to the
        // shared base to give both a common type.
        EXPECT_EQ(refusal(c.marks_engine ? static_cast<ah::Engine&>(mematte) : gradient, params), c.text)
            << c.label;
    }
    // Here out_dir is the key left out, while frames_dir exists. parse_run is called directly
    // because refusal() would hide that the error is a KeyError.
    EXPECT_THROW(ah::parse_run(gradient, Json{{"frames", Json::array({"a"})}, {"frames_dir", frames}}),
                 tsy::KeyError);
}

TEST_F(RunRequestTest, ADryReadingCreatesNothing) {
    Json params = base();
    params["masks_dir"] = (tmp / "masks").string();
    params["masks"] = Json::array({"a", "b", "c"});
    // The dry reading has to come first: the real one below creates out, after which its absence
    // could no longer be checked.
    EXPECT_EQ(refusal(gradient, params, true), "3 mask names for 4 frames");
    EXPECT_FALSE(fs::exists(tmp / "out"));
    // The real reading has made (and swept) the folder before the mask check refused.
    EXPECT_EQ(refusal(gradient, params), "3 mask names for 4 frames");
    EXPECT_TRUE(fs::is_directory(tmp / "out"));
}

TEST_F(RunRequestTest, SweepRemovesStagingFilesOnly) {
    fs::create_directories(tmp / "out");
    // The finished frame shares its number with the staging file below, so the sweep has to tell
    // them apart by the .tmp part of the name.
    tsy::testing::write_file(tmp / "out" / "frame_000003.png", "done");
    tsy::testing::write_file(tmp / "out" / "frame_000003.tmp.png", "half");
    // A killed host's staging frame, in today's hidden form (no process runs under its pid).
    tsy::testing::write_file(tmp / "out" / ".frame_000004.png.999999999-7.tmp.png", "half");
    std::vector<std::string> lines;
    ah::sweep_staging(tmp / "out", [&](const std::string& l) { lines.push_back(l); });
    EXPECT_EQ(tsy::testing::names_in(tmp / "out"), (std::vector<std::string>{"frame_000003.png"}));
    // Sorting frees the check from the order in which the sweep reports its files. The hidden name
    // comes first because '.' sorts before 'f'.
    std::sort(lines.begin(), lines.end());
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "removed staging file from an interrupted run: .frame_000004.png.999999999-7.tmp.png",
                         "removed staging file from an interrupted run: frame_000003.tmp.png"}));
}

TEST_F(RunRequestTest, EngineArgumentsFollowTheEngine) {
    Json params = base();
    params["masks"] = Json::array({"m1", "m2", "m3", "m4"});  // unchecked without masks_dir
    params["local_margin"] = -2;
    params["marks_dir"] = "/not/there";  // dropped for an engine without marks
    params["plate_size"] = Json::array({4, 100});  // ignored without crop windows
    // The gradient engine gets no arguments at all, although local_margin and masks are in the
    // request. The mask names are still kept on the request itself.
    const ah::RunRequest g = ah::parse_run(gradient, params, {.dry = true});
    EXPECT_EQ(g.total, 4);
    EXPECT_EQ(g.engine_kwargs, Json::object());
    EXPECT_EQ(g.crop_kwargs, Json::object());
    EXPECT_EQ(g.mask_names, params["masks"]);

    // This engine does check marks_dir, so the missing folder would make the next reading refuse.
    params.erase("marks_dir");
    // Entries may be null beside a real window, but there must be one entry per frame, here four.
    params["crop_windows"] = Json::array({nullptr, Json{{"x", 0}}, nullptr, nullptr});
    // Numbers may arrive as floats or as text: 4.0 and "100" come out as 4 and 100.
    params["plate_size"] = Json::array({4.0, "100"});
    const ah::RunRequest m = ah::parse_run(mematte, params, {.dry = true});
    // A negative margin is raised to zero, so -2 gives 0.0, while the 1.5 set below passes through
    // unchanged.
    EXPECT_EQ(m.engine_kwargs["local_margin"], 0.0);
    EXPECT_EQ(m.engine_kwargs["support_mask_names"], params["masks"]);
    EXPECT_EQ(m.crop_kwargs["plate_size"], Json::array({4, 100}));
    params["local_margin"] = 1.5;
    EXPECT_EQ(ah::parse_run(mematte, params, {.dry = true}).engine_kwargs["local_margin"], 1.5);
}

// Frames a request names as computed but not written reach only the engine that leaves
// them out of what it writes, and only when each names a frame of the request.
TEST_F(RunRequestTest, KeptPositionsReachOnlyTheVuroVaredEngine) {
    ah::VuroVaredEngine vuro;
    struct Case {
        const char* label;
        bool vuro_engine;
        Json kept;
        std::string text;
    };
    // Positions count from zero, so four frames allow 0 to 3. That makes 3 the last one accepted
    // and 4 the first one past the end.
    const std::vector<Case> cases = {
        {"kept frames", true, Json::array({0, 1, 3}), "accepted"},
        {"an engine that writes every frame", false, Json::array({0}), "fake_gradient cannot keep frames of a request"},
        {"past the last frame", true, Json::array({0, 4}), "kept position 4 is not one of the 4 frames"},
        {"before the first", true, Json::array({-1}), "kept position -1 is not one of the 4 frames"},
        {"not a whole number", true, Json::array({1.5}), "kept position 1.5 is not one of the 4 frames"},
        {"not a list", true, Json(2), "kept_positions must be a list of positions"},
    };
    for (const auto& c : cases) {
        Json params = base();
        params["kept_positions"] = c.kept;
        ah::Engine& engine = c.vuro_engine ? static_cast<ah::Engine&>(vuro) : gradient;
        EXPECT_EQ(refusal(engine, params, true), c.text) << c.label;
        // refusal() throws the parsed request away, so the accepted row is read a second time to
        // look at its arguments.
        if (c.text == "accepted") {
            EXPECT_EQ(ah::parse_run(engine, params, {.dry = true}).engine_kwargs["kept_positions"], c.kept) << c.label;
        }
    }
    // Without kept_positions in the request the key is left out altogether, not passed as an empty
    // list.
    EXPECT_FALSE(ah::parse_run(vuro, base(), {.dry = true}).engine_kwargs.contains("kept_positions"));
}

TEST_F(RunRequestTest, SupportMaskPaths) {
    // The entries cover a real name, an empty one and a null. Index 3 below is past the end, and
    // like the empty and null entries it gives no path instead of an error.
    const Json names = Json::array({"a.png", "", nullptr});
    EXPECT_EQ(ah::support_mask_path(fs::path("/m"), names, 0), fs::path("/m/a.png"));
    EXPECT_EQ(ah::support_mask_path(fs::path("/m"), names, 1), std::nullopt);
    EXPECT_EQ(ah::support_mask_path(fs::path("/m"), names, 2), std::nullopt);
    EXPECT_EQ(ah::support_mask_path(fs::path("/m"), names, 3), std::nullopt);
    EXPECT_EQ(ah::support_mask_path(std::nullopt, names, 0), std::nullopt);
}

// An engine that lowers its windows to fit, as the Vuro Vared engine does.
class LoweringEngine final : public ah::Engine {
public:
    std::string name() const override { return "lowering"; }
    Json load(const Json&) override { return Json::object(); }
    bool loaded() const override { return true; }
    void unload() override {}
    bool offers_lowered_windows() const override { return true; }
    std::pair<Json, std::optional<Json>> lowered_windows(const Json& windows, std::int64_t total) override {
        // Thrown before asked is set, so a refused call leaves the record of the previous one.
        if (refuse) throw tsy::EngineError("a lower resolution is worked out once the weights are in");
        asked = {windows, total};
        Json lowered = Json::array();
        // Each window is replaced by its own index, which lets the test follow window 3 into
        // crop_kwargs.
        for (std::size_t i = 0; i < windows.size(); ++i) lowered.push_back(Json{{"lowered", i}});
        // The empty second value says that nothing was lowered, though the list of windows is
        // handed back either way.
        return {lowered, lower ? std::optional<Json>(Json::array({640, 360})) : std::nullopt};
    }
    bool refuse = false;
    bool lower = true;
    Json asked;
};

TEST_F(RunRequestTest, LowerToFitAsksTheEngineForItsWindows) {
    LoweringEngine engine;
    Json params = base();
    params["crop_windows"] = Json::array({nullptr, nullptr, nullptr, nullptr});
    params["plate_size"] = Json::array({1080, 1920.0});
    params["lower_to_fit"] = true;
    const ah::RunRequest dry = ah::parse_run(engine, params, {.dry = true});  // the read-ahead lowers too
    EXPECT_EQ(dry.lowered, std::optional<Json>(Json::array({640, 360})));
    // The engine is given the windows as they stood in the request, together with the frame count.
    EXPECT_EQ(engine.asked, Json::array({params["crop_windows"], 4}));
    EXPECT_EQ(dry.crop_kwargs["crop_windows"][3], (Json{{"lowered", 3}}));
    EXPECT_EQ(dry.crop_kwargs["plate_size"], Json::array({1080, 1920}));
    engine.lower = false;  // windows given back unlowered: no lowered size
    EXPECT_FALSE(ah::parse_run(engine, params, {.dry = true}).lowered);
    engine.refuse = true;
    EXPECT_EQ(refusal(engine, params, true), "a lower resolution is worked out once the weights are in");
    // The engine is still set to refuse, yet the message is now a different one. So parse_run
    // turns down a request without crop windows before it asks the engine.
    params.erase("crop_windows");
    EXPECT_EQ(refusal(engine, params, true), "lowering has no lower resolution to run at");
}

}  // namespace run_request_test
