// The headless application tracking a two-layer project again after the project was
// edited between runs, as a rotoscoper edits it: each continue and re-track answers for
// every layer it was asked for.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/json.h"
#include "backend/base/core/json_bounds.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/tests/support.h"
#include "backend/project/project_file.h"

namespace app_retrack_test {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
using tsy::Json;
using namespace std::chrono_literals;

constexpr int FRAMES = 12, COLS = 96, ROWS = 64, FIRST = 1001, RADIUS = 7;

// The man walks right along the top, the woman left along the bottom.
cv::Point centre(int layer, int i) { return layer == 0 ? cv::Point{14 + 5 * i, 18} : cv::Point{82 - 5 * i, 46}; }
const cv::Scalar COLOURS[] = {cv::Scalar(0, 220, 240), cv::Scalar(230, 80, 30)};
const char* const NAMES[] = {"Man", "Woman"};

std::string text_of(const sp::RunResult& r) { return "exit " + std::to_string(r.exit_code) + "\n" + r.out + r.err; }

std::string fraction(double v, int size) { return std::to_string(v / size); }

struct RetrackWorld {
    tsy::testing::TempDir tmp{"tsy-app-retrack"};
    tsy::testing::ScopedEnv env{{"TESSALY_PROJECTS_PATH", (tmp / "Projects").string()},
                                {"TESSALY_HOME", (tmp / "home").string()},
                                {"TESSALY_MODELS_PATH", (tmp / "models").string()},
                                {"XDG_CONFIG_HOME", (tmp / "config").string()},
                                {"XDG_DATA_HOME", (tmp / "data").string()}};
    fs::path project;
    std::vector<std::int64_t> ids;
    std::vector<std::string> names;  // as the session made them unique

    RetrackWorld() {
        const sp::RunResult models = sp::run({.argv = {TSY_SETUP_MODELS, (tmp / "models").string()},
                                              .stdout_mode = sp::Stdio::pipe,
                                              .stderr_mode = sp::Stdio::pipe},
                                             tsy::testing::hang_guard());
        EXPECT_EQ(models.exit_code, 0) << text_of(models);
        const fs::path seq = tmp / "plates" / "street";
        fs::create_directories(seq);
        for (int i = 0; i < FRAMES; ++i) {
            cv::Mat frame(ROWS, COLS, CV_8UC3, cv::Scalar(90, 90, 90));
            for (int k = 0; k < 2; ++k) cv::circle(frame, centre(k, i), RADIUS, COLOURS[k], cv::FILLED);
            char file[64];
            std::snprintf(file, sizeof file, "street.%04d.png", FIRST + i);
            EXPECT_TRUE(cv::imwrite((seq / file).string(), frame));
        }
        const sp::RunResult made = app({"create-project", seq.string(), "--quiet"});
        EXPECT_EQ(made.exit_code, 0) << text_of(made);
        project = made.out.substr(0, made.out.find('\n'));
    }

    // A layer on person `k` with a box and a pin on frame `frame` of the clip.
    void add_layer(int k, int frame = 0) {
        const cv::Point c = centre(k, frame);
        const sp::RunResult layer = app(
            {"add-layer", project.string(), "--frame", std::to_string(frame), "--name", NAMES[k], "--box",
             fraction(c.x - RADIUS - 3, COLS), fraction(c.y - RADIUS - 3, ROWS), fraction(c.x + RADIUS + 3, COLS),
             fraction(c.y + RADIUS + 3, ROWS), "--pin", fraction(c.x, COLS), fraction(c.y, ROWS)});
        ASSERT_EQ(layer.exit_code, 0) << text_of(layer);
        const Json made = tsy::json::loads(layer.out);
        ids.push_back(made.at("layer_id").get<std::int64_t>());
        names.push_back(made.at("name").get<std::string>());
    }

    // Both people's layers, tracked once.
    void add_both_and_track() {
        add_layer(0);
        add_layer(1);
        const sp::RunResult made = track();
        ASSERT_EQ(made.exit_code, 0) << text_of(made);
    }

    static sp::RunResult app(std::vector<std::string> args) {
        args.insert(args.begin(), TESSALY_APP);
        return sp::run({.argv = std::move(args), .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe},
                       tsy::testing::hang_guard());
    }

    sp::RunResult track(const std::string& mode = "continue") const {
        return app({"run-job", project.string(), "--params", Json{{"track_mode", mode}}.dump()});
    }

    fs::path layer_dir(int k) const { return project / "alpha/Hard" / ("layer_" + std::to_string(ids.at(k))); }
    std::map<std::string, std::string> masks(int k) const { return tsy::testing::files_by_name(layer_dir(k), ".png"); }

    // Changes every stored keyframe of layer `k` (on its objects and on the layer record):
    // `edit` gets the keyframes' map by frame index.
    void edit_keyframes(int k, const std::function<void(Json&)>& edit) const {
        const Json id = ids.at(k);
        tsy::project::detail::_edit_project_json(project, [&](Json& doc) {
            Json& bench = doc["promptbench"];
            for (auto it = bench["objects"].begin(); it != bench["objects"].end(); ++it)
                if (it.value().value("parent_layer_id", Json()) == id && it.value().contains("keyframes"))
                    edit(it.value()["keyframes"]);
            for (Json& layer : bench["layers"])
                if (layer.value("object_id", Json()) == id && layer.contains("keyframes")) edit(layer["keyframes"]);
        });
    }

    // A second keyframe on layer `k` at `frame`: the layer's keyframe on `from` with its box
    // and pins moved along with the person, and no prompt mask yet.
    void add_keyframe(int k, int from, int frame) const {
        const cv::Point shift = centre(k, frame) - centre(k, from);
        const double dx = static_cast<double>(shift.x) / COLS, dy = static_cast<double>(shift.y) / ROWS;
        edit_keyframes(k, [&](Json& keyframes) {
            Json kf = keyframes.at(std::to_string(from));
            kf["frame_index"] = frame;
            Json& prompt = kf["prompt"];
            for (const char* key : {"mask_path", "mask_signature", "result_mask"}) prompt.erase(key);
            Json& box = prompt.at("box");
            box = Json::array({box[0].get<double>() + dx, box[1].get<double>() + dy, box[2].get<double>() + dx,
                               box[3].get<double>() + dy});
            for (Json& pin : prompt.at("points"))
                pin = Json::array({pin[0].get<double>() + dx, pin[1].get<double>() + dy});
            keyframes[std::to_string(frame)] = kf;
        });
    }

    // The prompt masks the tracks kept for layer `k` on the clip's first frame, in every run
    // folder.
    std::vector<fs::path> prompt_masks(int k) const {
        std::vector<fs::path> out;
        const std::regex name("layer_" + std::to_string(ids.at(k)) + "_obj_[0-9]+\\.1001\\.png");
        std::error_code ec;
        for (fs::recursive_directory_iterator it(project / "alpha/Hard/prompts", ec), end; !ec && it != end;
             it.increment(ec))
            if (it->is_regular_file() && std::regex_match(it->path().filename().string(), name))
                out.push_back(it->path());
        return out;
    }
};

// A kept prompt mask that no longer reads as an image is a missing one: the re-track or
// continue makes the layer's anchor again from its box and pin, says which file it passed
// over, and the layer ends with the masks of the first track; the other layer is as it was.
TEST(RetrackEdited, ADamagedPromptMaskIsMadeAgainFromTheBoxAndPins) {
    struct Case {
        const char* name;
        std::string mode;
        std::string bytes;  // what the prompt mask becomes
        bool cut_short;     // else: its first half only
        bool drop_masks;    // the woman's masks deleted too, so a continue has work to do
    };
    const Case cases[] = {
        {"re-track, garbage bytes", "retrack", "not a picture at all", false, false},
        {"re-track, a PNG cut short", "retrack", "", true, false},
        {"re-track, an empty file", "retrack", "", false, false},
        {"continue, garbage bytes", "continue", "not a picture at all", false, true},
    };
    RetrackWorld reference;
    reference.add_both_and_track();
    if (::testing::Test::HasFatalFailure()) return;
    const auto man = reference.masks(0), woman = reference.masks(1);
    ASSERT_EQ(man.size(), static_cast<std::size_t>(FRAMES));
    ASSERT_EQ(woman.size(), static_cast<std::size_t>(FRAMES));

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RetrackWorld w;
        w.add_both_and_track();
        if (::testing::Test::HasFatalFailure()) return;
        const std::vector<fs::path> prompts = w.prompt_masks(1);
        ASSERT_EQ(prompts.size(), 1u) << "the track keeps the woman's prompt mask";
        const fs::path damaged = prompts.front();
        std::string bytes = c.bytes;
        if (c.cut_short) {
            bytes = tsy::testing::read_file(damaged);
            bytes.resize(bytes.size() / 2);
        }
        tsy::testing::write_file(damaged, bytes);
        if (c.drop_masks) fs::remove_all(w.layer_dir(1));

        const sp::RunResult again = w.track(c.mode);
        EXPECT_EQ(again.exit_code, 0) << text_of(again);
        EXPECT_NE(again.out.find(": completed\n"), std::string::npos) << text_of(again);
        EXPECT_NE(again.err.find(damaged.filename().string()), std::string::npos)
            << "the warning names the damaged file\n"
            << text_of(again);
        tsy::testing::expect_same_files(w.masks(1), woman, "the woman's first track");
        tsy::testing::expect_same_files(w.masks(0), man, "the man's first track");
    }
}

// A layer asked for that made nothing beside one that did fails the job naming it; the
// other layer's masks stay.
TEST(RetrackEdited, ALayerThatMadeNothingBesideOneThatDidFailsTheJobNamingIt) {
    struct Case {
        const char* name;
        std::function<void(Json&)> edit;  // of the woman's keyframes
        std::string why;
    };
    const Case cases[] = {
        {"her keyframe past the clip's end",
         [](Json& keyframes) {
             Json kf = keyframes["0"];
             kf["frame_index"] = 40;
             keyframes.erase("0");
             keyframes["40"] = kf;
         },
         "no keyframe prompt in frames 1001-1012 that the tracker can start from"},
        {"her box wholly right of the frame",
         [](Json& keyframes) {
             keyframes["0"]["prompt"]["box"] = Json::array({1.2, 0.5, 1.5, 0.9});
             keyframes["0"]["prompt"].erase("points");
             keyframes["0"]["prompt"].erase("labels");
         },
         "it has no prompt"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RetrackWorld w;
        w.add_layer(0);
        w.add_layer(1);
        w.edit_keyframes(1, c.edit);
        const sp::RunResult job = w.track();
        EXPECT_EQ(job.exit_code, 1) << text_of(job);
        EXPECT_NE(job.out.find(": failed\n"), std::string::npos) << text_of(job);
        EXPECT_NE(job.out.find("No masks for '" + w.names[1] + "' (layer " + std::to_string(w.ids[1]) + "): " + c.why),
                  std::string::npos)
            << text_of(job);
        EXPECT_EQ(job.out.find("'" + w.names[0] + "'"), std::string::npos) << "only the layer that made nothing is named\n"
                                                             << text_of(job);
        EXPECT_EQ(w.masks(0).size(), static_cast<std::size_t>(FRAMES)) << "the man's masks stay";
        EXPECT_TRUE(w.masks(1).empty());
    }
}

// A matte is current only for the mask it was made from: masks painted over, matted, then
// put back from a copy that kept their file times, are matted again by the next continue,
// which ends as a regenerate of the masks on disk does.
TEST(RetrackEdited, AContinueMattesAgainTheMasksPutBackFromACopy) {
    struct Case {
        const char* name;
        bool whole_layer;  // else one frame
    };
    const Case cases[] = {{"the whole layer put back", true}, {"one frame put back", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RetrackWorld w;
        w.add_both_and_track();
        if (::testing::Test::HasFatalFailure()) return;
        const auto matte = [&](const std::string& mode) {
            return w.app({"run-job", w.project.string(), "--kind", "mematte_alpha", "--per-object", "--layers",
                          std::to_string(w.ids[0]), "--matte-mode", mode});
        };
        const fs::path hard = w.layer_dir(0);
        const fs::path soft = w.project / "alpha/Soft" / hard.filename();
        const sp::RunResult first = matte("regenerate");
        ASSERT_EQ(first.exit_code, 0) << text_of(first);

        // The masks as they were, with their times, as `cp -p` keeps them.
        std::map<fs::path, std::pair<std::string, fs::file_time_type>> kept;
        for (const auto& [name, bytes] : w.masks(0))
            if (c.whole_layer || kept.empty()) kept[hard / name] = {bytes, fs::last_write_time(hard / name)};
        // Painted over: each mask grown, then matted.
        for (const auto& [name, bytes] : w.masks(0)) {
            cv::Mat mask = cv::imread((hard / name).string(), cv::IMREAD_GRAYSCALE);
            cv::dilate(mask, mask, cv::getStructuringElement(cv::MORPH_ELLIPSE, {7, 7}));
            ASSERT_TRUE(cv::imwrite((hard / name).string(), mask));
        }
        const sp::RunResult painted = matte("continue");
        ASSERT_EQ(painted.exit_code, 0) << text_of(painted);
        const auto of_painted = tsy::testing::files_by_name(soft, ".png");

        for (const auto& [path, was] : kept) {
            tsy::testing::write_file(path, was.first);
            fs::last_write_time(path, was.second);
        }
        const sp::RunResult again = matte("continue");
        ASSERT_EQ(again.exit_code, 0) << text_of(again);
        const auto continued = tsy::testing::files_by_name(soft, ".png");
        const sp::RunResult remade = matte("regenerate");
        ASSERT_EQ(remade.exit_code, 0) << text_of(remade);
        tsy::testing::expect_same_files(continued, tsy::testing::files_by_name(soft, ".png"),
                                        "a regenerate of the masks on disk");
        std::size_t changed = 0;
        for (const auto& [name, bytes] : continued) changed += of_painted.at(name) != bytes;
        EXPECT_EQ(changed, kept.size()) << "only the frames whose masks were put back are matted again";
    }
}

// A keyframe added to a tracked layer: the continue makes every frame the new keyframe
// governs (those between the keyframes on either side of it) as a whole track with both
// keyframes makes it, byte for byte, the frames between two keyframes from both; the
// frames it does not reach keep their masks, and so does the other layer.
TEST(RetrackEdited, AKeyframeAddedMidClipContinuesAsAWholeTrackWithBothKeyframes) {
    struct Case {
        const char* name;
        int first;  // the man's first keyframe
        int added;  // and his second
    };
    const Case cases[] = {
        {"a keyframe added mid-clip", 0, 6},
        {"a keyframe added next to the first", 0, 2},
        {"a keyframe added on the last frame", 0, FRAMES - 1},
        {"a keyframe added after a first one mid-clip", 2, 10},
        {"a keyframe added next to a first one mid-clip", 3, 4},
        {"a keyframe added before a first one mid-clip", 9, 1},
        {"a keyframe added after a first one late in the clip", 8, 10},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RetrackWorld whole;
        whole.add_layer(0, c.first);
        whole.add_layer(1);
        whole.add_keyframe(0, c.first, c.added);
        const sp::RunResult tracked = whole.track();
        ASSERT_EQ(tracked.exit_code, 0) << text_of(tracked);

        RetrackWorld w;
        w.add_layer(0, c.first);
        w.add_layer(1);
        const sp::RunResult first = w.track();
        ASSERT_EQ(first.exit_code, 0) << text_of(first);
        const auto man = w.masks(0), woman = w.masks(1);
        w.add_keyframe(0, c.first, c.added);
        const sp::RunResult again = w.track();
        EXPECT_EQ(again.exit_code, 0) << text_of(again);
        EXPECT_NE(again.out.find(": completed\n"), std::string::npos) << text_of(again);

        // The frames strictly between the keyframes before and after the new one.
        const int lo = c.first < c.added ? c.first + 1 : 0, hi = c.first > c.added ? c.first - 1 : FRAMES - 1;
        std::map<std::string, std::string> reached, kept;
        const auto of_whole = whole.masks(0);
        ASSERT_EQ(of_whole.size(), static_cast<std::size_t>(FRAMES));
        for (int i = 0; i < FRAMES; ++i) {
            const std::string name = w.layer_dir(0).filename().string() + "." + std::to_string(FIRST + i) + ".png";
            if (i >= lo && i <= hi)
                reached[name] = of_whole.at(name);
            else
                kept[name] = man.at(name);
        }
        std::map<std::string, std::string> now_reached, now_kept;
        for (const auto& [name, bytes] : w.masks(0)) (reached.count(name) ? now_reached : now_kept)[name] = bytes;
        tsy::testing::expect_same_files(now_reached, reached, "the man's whole track with both keyframes");
        tsy::testing::expect_same_files(now_kept, kept, "the man's first track, where the new keyframe does not reach");
        tsy::testing::expect_same_files(w.masks(1), woman, "the woman's first track");
    }
}

// The in and out points as a user or a received project sets them: a back-to-front range,
// of the session or of the clip, fails the job naming both ends and makes no mask (never a
// "completed" track that found nothing to do); one reaching past the clip keeps to it.
TEST(RetrackEdited, ARangeThatNamesNoFrameFailsTheJobAndOneOutsideTheClipKeepsToIt) {
    struct Case {
        const char* name;
        Json session_in, session_out;  // null: not set
        Json clip_range;                // null: none
        std::vector<std::string> refusal;  // empty: the job completes
        int first, last;                    // the frames masked then
    };
    const Case cases[] = {
        {"reversed", 10, 5, nullptr, {"in point 10", "out point 5"}, 0, -1},
        {"reversed across the start", 3, -1, nullptr, {"in point 3", "out point -1"}, 0, -1},
        {"the clip's range reversed", nullptr, nullptr, Json{{"in_point", 9}, {"out_point", 2}},
         {"in point 9", "out point 2"}, 0, -1},
        {"from before the start", -5, 3, nullptr, {}, 0, 3},
    };
    RetrackWorld w;
    w.add_layer(0);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        tsy::project::detail::_edit_project_json(w.project, [&](Json& doc) {
            doc["promptbench"]["in_point"] = c.session_in;
            doc["promptbench"]["out_point"] = c.session_out;
            if (c.clip_range.is_null())
                doc["clip"].erase("in_out_range");
            else
                doc["clip"]["in_out_range"] = c.clip_range;
        });
        const sp::RunResult run = w.track();
        const std::string text = text_of(run);
        EXPECT_EQ(text.find("Nothing to continue"), std::string::npos) << text;
        if (!c.refusal.empty()) {
            EXPECT_NE(run.exit_code, 0) << text;
            EXPECT_EQ(run.out.find(": completed\n"), std::string::npos) << text;
            for (const std::string& words : c.refusal) EXPECT_NE(text.find(words), std::string::npos) << text;
            EXPECT_TRUE(w.masks(0).empty()) << text;
            continue;
        }
        EXPECT_EQ(run.exit_code, 0) << text;
        std::vector<std::string> made, meant;
        for (const auto& [name, bytes] : w.masks(0)) made.push_back(name);
        for (int i = c.first; i <= c.last; ++i)
            meant.push_back(w.layer_dir(0).filename().string() + "." + std::to_string(FIRST + i) + ".png");
        EXPECT_EQ(made, meant) << text;
    }
}

// Every mask file of the project's mask tree (composites and raw members), by path.
std::map<std::string, std::string> mask_tree(const fs::path& project) {
    std::map<std::string, std::string> out;
    const fs::path root = project / "alpha/Hard";
    for (const auto& entry : fs::recursive_directory_iterator(root))
        if (entry.is_regular_file() && entry.path().extension() == ".png" &&
            entry.path().string().find("/prompts/") == std::string::npos)
            out[fs::relative(entry.path(), root).string()] = tsy::testing::read_file(entry.path());
    return out;
}

std::string project_file_of(const fs::path& project) { return tsy::project::project_file(project)->string(); }

// A damage done to a project file's document, and what it is.
struct Mutation {
    const char* what;
    std::function<void(Json&)> change;
};

// A start frame off the plate's frame numbers (the plate is numbered 1001-1012) is refused
// by every command that reads the clip, naming the project file and the member, before a
// track places a mask by it; none of the layer's masks is touched, and the project tracks
// again once the number agrees.
TEST(RecordMutations, AStartFrameOffThePlateIsRefusedBeforeAnyMaskIsTouched) {
    RetrackWorld w;
    w.add_layer(0);
    ASSERT_EQ(w.track().exit_code, 0);
    const auto masks = mask_tree(w.project);
    ASSERT_GE(masks.size(), 2u * FRAMES);
    for (const Json& value : {Json(1), Json(1000), Json(1002), Json(1.5), Json(-1), Json("x"), Json(true)}) {
        SCOPED_TRACE(value.dump());
        tsy::project::detail::_edit_project_json(w.project, [&](Json& doc) { doc["clip"]["start_frame"] = value; });
        for (const std::vector<std::string>& args :
             {std::vector<std::string>{"clip", w.project.string()},
              {"run-job", w.project.string(), "--params", Json{{"track_mode", "continue"}}.dump()},
              {"run-job", w.project.string(), "--params", Json{{"track_mode", "retrack"}}.dump()}}) {
            const sp::RunResult r = RetrackWorld::app(args);
            SCOPED_TRACE(args[0] + " " + args.back());
            EXPECT_NE(r.exit_code, 0) << text_of(r);
            EXPECT_NE((r.out + r.err).find(project_file_of(w.project)), std::string::npos) << text_of(r);
            EXPECT_NE((r.out + r.err).find("\"start_frame\""), std::string::npos) << text_of(r);
            EXPECT_EQ((r.out + r.err).find("int()"), std::string::npos) << text_of(r);
        }
        const sp::RunResult shown = RetrackWorld::app({"show-project", w.project.string()});
        EXPECT_EQ(shown.exit_code, 0) << text_of(shown);
        EXPECT_NE(shown.err.find("\"start_frame\""), std::string::npos) << text_of(shown);
        tsy::testing::expect_same_files(mask_tree(w.project), masks, "the masks after the refusals");
    }
    tsy::project::detail::_edit_project_json(w.project, [&](Json& doc) { doc["clip"]["start_frame"] = FIRST; });
    const sp::RunResult again = w.track();
    EXPECT_EQ(again.exit_code, 0) << text_of(again);
    EXPECT_EQ(w.masks(0).size(), static_cast<std::size_t>(FRAMES));
}

// A session that lost its counters (or the whole record) never hands a new layer an id
// whose masks lie on disk: the new layer gets a fresh id, and the next track leaves the
// old layer's masks as they were.
TEST(RecordMutations, ASessionThatLostItsCountersNeverReusesALayersId) {
    const std::vector<Mutation> cases = {
        {"the session null", [](Json& doc) { doc["promptbench"] = nullptr; }},
        {"the session removed", [](Json& doc) { doc.erase("promptbench"); }},
        {"the counters removed, the layers too",
         [](Json& doc) {
             Json& bench = doc["promptbench"];
             for (const char* key : {"next_object_id", "next_sam3_obj_id", "layers", "objects"}) bench.erase(key);
         }},
    };
    for (const Mutation& c : cases) {
        SCOPED_TRACE(c.what);
        RetrackWorld w;
        w.add_layer(0);
        ASSERT_EQ(w.track().exit_code, 0);
        const auto masks = mask_tree(w.project);
        tsy::project::detail::_edit_project_json(w.project, c.change);
        w.add_layer(1);
        ASSERT_EQ(w.ids.size(), 2u);
        EXPECT_GT(w.ids[1], w.ids[0]);
        const sp::RunResult made = w.track();
        EXPECT_EQ(made.exit_code, 0) << text_of(made);
        std::map<std::string, std::string> kept;
        for (const auto& [name, bytes] : mask_tree(w.project))
            if (masks.count(name)) kept[name] = bytes;
        tsy::testing::expect_same_files(kept, masks, "the first layer's masks");
        EXPECT_EQ(w.masks(1).size(), static_cast<std::size_t>(FRAMES));
    }
}

// A session whose run id is gone (a release that wrote none) or changed, while its
// keyframes still name prompt masks under the earlier run's folder: the keyframes' box and
// pins stay in use, so a re-track and a continue over deleted masks track every layer.
TEST(RecordMutations, AChangedOrMissingRunIdKeepsTheKeyframesBoxAndPins) {
    struct Case {
        Mutation mutation;
        bool prompts_gone;  // the prompt masks the keyframes name are gone too
    };
    const std::vector<Case> cases = {
        {{"run id removed", [](Json& doc) { doc["promptbench"].erase("run_id"); }}, false},
        {{"run id changed", [](Json& doc) { doc["promptbench"]["run_id"] = "20200101-000000-abcdef"; }}, false},
        {{"run id changed, its prompt masks gone",
          [](Json& doc) { doc["promptbench"]["run_id"] = "20200101-000000-abcdef"; }},
         true},
        {{"run id kept, its prompt masks gone", [](Json&) {}}, true},
    };
    for (const Case& m : cases) {
        const Mutation& c = m.mutation;
        SCOPED_TRACE(c.what);
        RetrackWorld w;
        w.add_both_and_track();
        const auto drop_prompts = [&] {
            if (!m.prompts_gone) return;
            EXPECT_TRUE(fs::is_directory(w.project / "alpha/Hard/prompts"));
            fs::remove_all(w.project / "alpha/Hard/prompts");
        };
        tsy::project::detail::_edit_project_json(w.project, c.change);
        drop_prompts();
        const sp::RunResult again = w.track("retrack");
        EXPECT_EQ(again.exit_code, 0) << text_of(again);
        for (int k = 0; k < 2; ++k) EXPECT_EQ(w.masks(k).size(), static_cast<std::size_t>(FRAMES)) << k;

        tsy::project::detail::_edit_project_json(w.project, c.change);
        drop_prompts();
        for (int k = 0; k < 2; ++k) {
            const auto masks = w.masks(k);
            for (auto it = masks.begin(); std::distance(masks.begin(), it) < 2; ++it) fs::remove(w.layer_dir(k) / it->first);
        }
        const sp::RunResult cont = w.track();
        EXPECT_EQ(cont.exit_code, 0) << text_of(cont);
        EXPECT_EQ(cont.out.find("Not tracked"), std::string::npos) << text_of(cont);
        for (int k = 0; k < 2; ++k) EXPECT_EQ(w.masks(k).size(), static_cast<std::size_t>(FRAMES)) << k;
    }
}

// Words of another language's runtime that a refusal must never carry: its parser's and
// conversions' exception texts and its quoting of a missing value.
const char* const FOREIGN_WORDS[] = {"utf-8-sig", "not None", "NoneType", "invalid literal", "int()", "float()",
                                     "json.exception", "type_error", "parse_error", "stoll", "stoi", "stod",
                                     "basic_string", "std::", "what():"};

// Members of the project file (the clip's record, the session's, a layer's keyframe) made
// values of another kind, and the whole file damaged, each through every command that
// reads it: whatever it answers, it answers in the program's own words, naming the file
// when it refuses, and it never dies by a signal.
TEST(RecordMutations, NoAnswerSpeaksAnotherLanguage) {
    RetrackWorld w;
    w.add_layer(0);
    ASSERT_EQ(w.track().exit_code, 0);
    const fs::path file = project_file_of(w.project);
    const std::string original = tsy::testing::read_file(file);
    const Json doc = tsy::json::loads(original);
    const std::string layer = std::to_string(w.ids[0]);
    struct Damage {
        std::string what;
        std::function<std::string()> bytes;  // the file's new content
        bool may_read_as_absent = false;     // a null member, which reads as one left out
    };
    std::vector<Damage> damages;
    const auto member = [&](const std::string& what, std::function<void(Json&)> change) {
        damages.push_back({what,
                           [doc, change] {
                               Json d = doc;
                               change(d);
                               return tsy::json::dumps(d, {.indent = 2});
                           },
                           what.ends_with(" null")});
    };
    for (const Json& value : {Json("x"), Json(nullptr), Json(1e30), Json::array({1})}) {
        const std::string v = value.dump();
        member("clip.start_frame " + v, [value](Json& d) { d["clip"]["start_frame"] = value; });
        member("promptbench.next_object_id " + v, [value](Json& d) { d["promptbench"]["next_object_id"] = value; });
        member("promptbench.run_id " + v, [value](Json& d) { d["promptbench"]["run_id"] = value; });
        member("clip.source.copied " + v, [value](Json& d) { d["clip"]["source"]["copied"] = value; });
        member("clip.source " + v, [value](Json& d) { d["clip"]["source"] = value; });
        member("promptbench.layers " + v, [value](Json& d) { d["promptbench"]["layers"] = value; });
        member("a layer's keyframes " + v, [value](Json& d) {
            for (Json& l : d["promptbench"]["layers"]) l["keyframes"] = value;
        });
        member("a keyframe's frame_index " + v, [value](Json& d) {
            for (Json& l : d["promptbench"]["layers"])
                for (auto& [key, kf] : l["keyframes"].items()) kf["frame_index"] = value;
        });
    }
    damages.push_back({"empty", [] { return std::string(); }});
    damages.push_back({"a byte-order mark", [&] { return "\xEF\xBB\xBF" + original; }});
    damages.push_back({"cut short", [&] { return original.substr(0, original.size() / 2); }});
    damages.push_back({"not JSON", [] { return std::string("project, v2\n"); }});
    damages.push_back({"invalid UTF-8", [&] { return "{\"display_name\": \"\xff\xfe\", " + original.substr(1); }});
    const std::vector<std::vector<std::string>> commands = {
        {"show-project", w.project.string()},
        {"clip", w.project.string()},
        {"add-layer", w.project.string(), "--frame", "0", "--text", "man"},
        {"run-job", w.project.string(), "--params", Json{{"track_mode", "continue"}}.dump()},
    };
    for (const Damage& d : damages) {
        SCOPED_TRACE(d.what);
        for (const std::vector<std::string>& args : commands) {
            SCOPED_TRACE(args[0]);
            tsy::testing::write_file(file, d.bytes());
            const sp::RunResult r = RetrackWorld::app(args);
            const std::string said = r.out + r.err;
            EXPECT_GE(r.exit_code, 0) << "died by a signal\n" << text_of(r);
            EXPECT_FALSE(r.timed_out) << text_of(r);
            for (const char* word : FOREIGN_WORDS) EXPECT_EQ(said.find(word), std::string::npos) << word << "\n" << text_of(r);
            if (r.exit_code != 0 && !d.may_read_as_absent) {
                EXPECT_NE(said.find(file.string()), std::string::npos) << text_of(r);
            }
        }
    }
    tsy::testing::write_file(file, original);
}

// A garbage lock record left beside the project (a crash, a hand) is said while it is
// waited out, naming it, and one that can never be an owner's costs no lease's wait: the
// edit goes through and the record is the edit's own until it ends.
TEST(RecordMutations, AGarbageLockRecordIsSaidAndWaitedOutBriefly) {
    RetrackWorld w;
    const fs::path record = w.project / ".tessaly" / "project.lock.owner";
    for (const char* garbage : {"garbage", "{}", "[1, 2]"}) {
        SCOPED_TRACE(garbage);
        tsy::testing::write_file(record, garbage);
        const sp::RunResult edit =
            RetrackWorld::app({"add-layer", w.project.string(), "--frame", "0", "--text", "man"});
        EXPECT_EQ(edit.exit_code, 0) << text_of(edit);
        const sp::RunResult shown = RetrackWorld::app({"show-project", w.project.string()});
        EXPECT_EQ(shown.exit_code, 0) << text_of(shown);
        EXPECT_FALSE(fs::exists(record)) << "the edit's own record goes with it";
        // Short of the lease a record that might be a live holder's waits out: the wait it
        // says is the short one. (How long the edit took says nothing beside a loaded
        // machine; the lock's own tests time the wait.)
        EXPECT_NE(edit.err.find("once it has stood unchanged for 2 s"), std::string::npos) << text_of(edit);
        EXPECT_EQ(edit.err.find("unchanged for 6 s"), std::string::npos) << text_of(edit);
    }
    // Said, naming the record.
    tsy::testing::write_file(record, "garbage");
    const sp::RunResult edit = RetrackWorld::app({"add-layer", w.project.string(), "--frame", "0", "--text", "man"});
    EXPECT_EQ(edit.exit_code, 0) << text_of(edit);
    EXPECT_NE(edit.err.find("the lock record " + record.string() + " names no owner"), std::string::npos) << text_of(edit);
}

// A received project holding values nested hundreds deep, near the deepest a JSON file
// is read at, is edited and read back within a fixed multiple of its one-line size: an
// indent that grew every level rewrote it many times over.
TEST(RecordMutations, ADeepNestIsEditedAndReadBackWithinItsOneLineSize) {
    RetrackWorld w;
    Json deep = 1;
    // The project's own object holds it, one level more.
    for (std::size_t i = 0; i + 1 < tsy::json::MAX_DEPTH; ++i) deep = Json::array({std::move(deep)});
    tsy::project::detail::_edit_project_json(w.project, [&](Json& doc) { doc["received"] = deep; });
    const std::uintmax_t one_line = tsy::json::dumps(*tsy::project::read_project_json(w.project)).size();
    w.add_layer(0);
    EXPECT_LE(fs::file_size(project_file_of(w.project)), 4 * one_line + 8192);
    const sp::RunResult shown = RetrackWorld::app({"show-project", w.project.string()});
    EXPECT_EQ(shown.exit_code, 0) << text_of(shown).substr(0, 2000);
    EXPECT_EQ(tsy::project::read_project_json(w.project)->at("received"), deep);
}

}  // namespace app_retrack_test
