// Tracks of an edited two-layer project as farm tasks on the real job server, with the
// segmentation server and its CPU engine as its child: the task's result answers for every
// layer the track was asked for.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <map>
#include <regex>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/subprocess.h"
#include "backend/project/project_file.h"
#include "cli/renderhost/tests/real_servers.h"

namespace retrack_test {

using namespace renderhost_test;
namespace sp = tsy::subprocess;
using namespace std::chrono_literals;

constexpr int kFrames = 12, kCols = 96, kRows = 64, kRadius = 7;

// The man walks right along the top, the woman left along the bottom.
cv::Point centre(int k, int i) { return k == 0 ? cv::Point{14 + 5 * i, 18} : cv::Point{82 - 5 * i, 46}; }

class FarmRetrack : public RealJobServer {
protected:
    void SetUp() override {
        RealJobServer::SetUp();
        if (HasFatalFailure()) return;
        const fs::path seq = tmp / "plates" / "street";
        fs::create_directories(seq);
        const cv::Scalar colours[] = {cv::Scalar(0, 220, 240), cv::Scalar(230, 80, 30)};
        for (int i = 0; i < kFrames; ++i) {
            cv::Mat frame(kRows, kCols, CV_8UC3, cv::Scalar(90, 90, 90));
            for (int k = 0; k < 2; ++k) cv::circle(frame, centre(k, i), kRadius, colours[k], cv::FILLED);
            ASSERT_TRUE(cv::imwrite((seq / ("street." + std::to_string(1001 + i) + ".png")).string(), frame));
        }
    }

    // A project of the clip with a layer on each person: a box and a pin on frame `man_frame`
    // for the man, on the first frame for the woman.
    fs::path make_project(int man_frame = 0) {
        const sp::RunResult made = app({"create-project", (tmp / "plates" / "street").string(), "--quiet"});
        EXPECT_EQ(made.exit_code, 0) << made.err;
        const fs::path project = made.out.substr(0, made.out.find('\n'));
        const auto f = [](double v, int size) { return std::to_string(v / size); };
        for (int k = 0; k < 2; ++k) {
            const int frame = k == 0 ? man_frame : 0;
            const cv::Point c = centre(k, frame);
            const sp::RunResult layer =
                app({"add-layer", project.string(), "--frame", std::to_string(frame), "--name", k == 0 ? "Man" : "Woman", "--box",
                     f(c.x - kRadius - 3, kCols), f(c.y - kRadius - 3, kRows), f(c.x + kRadius + 3, kCols),
                     f(c.y + kRadius + 3, kRows), "--pin", f(c.x, kCols), f(c.y, kRows)});
            EXPECT_EQ(layer.exit_code, 0) << layer.err;
        }
        return project;
    }

    // One track task served to its end by a session; the task's result.
    Json serve_track(const std::string& id, const fs::path& project, const std::string& mode) {
        const fs::path job = drop(id, project, "sam3_track", Json{{"track_mode", mode}});
        const std::size_t at = servers.size();
        sp::Child& session = serve({"--idle-timeout", "1"});
        EXPECT_EQ(session.wait(180s), std::optional<int>(0)) << log_of(at);
        if (!fs::exists(job / "result.json")) {
            ADD_FAILURE() << "no result\n" << log_of(at);
            return Json::object();
        }
        return tsy::json::loads(read_file(job / "result.json"));
    }

    // A second keyframe on the man's layer (layer 1) at `frame`: his keyframe on `from` with
    // its box and pin moved along with him, and no prompt mask yet.
    static void add_man_keyframe(const fs::path& project, int frame, int from = 0) {
        const double dx = static_cast<double>(centre(0, frame).x - centre(0, from).x) / kCols;
        const auto moved = [&](Json& keyframes) {
            Json kf = keyframes.at(std::to_string(from));
            kf["frame_index"] = frame;
            Json& prompt = kf["prompt"];
            for (const char* key : {"mask_path", "mask_signature", "result_mask"}) prompt.erase(key);
            for (int i : {0, 2}) prompt["box"][i] = prompt["box"][i].get<double>() + dx;
            for (Json& pin : prompt["points"]) pin[0] = pin[0].get<double>() + dx;
            keyframes[std::to_string(frame)] = kf;
        };
        tsy::project::detail::_edit_project_json(project, [&](Json& doc) {
            Json& bench = doc["promptbench"];
            for (auto it = bench["objects"].begin(); it != bench["objects"].end(); ++it)
                if (it.value().value("parent_layer_id", Json()) == Json(1)) moved(it.value()["keyframes"]);
            for (Json& layer : bench["layers"])
                if (layer.value("object_id", Json()) == Json(1) && layer.contains("keyframes")) moved(layer["keyframes"]);
        });
    }

    static std::map<std::string, std::string> masks(const fs::path& project, int layer) {
        return tsy::testing::files_by_name(project / "alpha/Hard" / ("layer_" + std::to_string(layer)), ".png");
    }
};

// The woman's kept prompt mask damaged between runs: the re-track or continue on the farm
// makes it again and ends with the masks of the first track.
TEST_F(FarmRetrack, ADamagedPromptMaskIsMadeAgainAndTheTaskSucceedsWithTheLayersMasks) {
    const char* const modes[] = {"retrack", "continue"};
    for (const std::string mode : modes) {
        SCOPED_TRACE(mode);
        const fs::path project = make_project();
        const Json first = serve_track("first-" + mode, project, "continue");
        ASSERT_EQ(first.value("success", false), true) << first.dump();
        const auto man = masks(project, 1), woman = masks(project, 2);
        ASSERT_EQ(woman.size(), static_cast<std::size_t>(kFrames));

        std::size_t damaged = 0;
        const std::regex name("layer_2_obj_[0-9]+\\.1001\\.png");
        for (const auto& entry : fs::recursive_directory_iterator(project / "alpha/Hard/prompts"))
            if (entry.is_regular_file() && std::regex_match(entry.path().filename().string(), name)) {
                write_file(entry.path(), "not a picture at all");
                ++damaged;
            }
        ASSERT_EQ(damaged, 1u);
        if (mode == "continue") fs::remove_all(project / "alpha/Hard/layer_2");

        const Json again = serve_track("again-" + mode, project, mode);
        EXPECT_EQ(again.value("success", false), true) << again.dump();
        tsy::testing::expect_same_files(masks(project, 2), woman, "the woman's first track");
        tsy::testing::expect_same_files(masks(project, 1), man, "the man's first track");
    }
}

// A layer that made nothing beside one that did: the task fails naming it, and the other
// layer's masks stay.
TEST_F(FarmRetrack, ALayerThatMadeNothingFailsTheTaskNamingIt) {
    const fs::path project = make_project();
    tsy::project::detail::_edit_project_json(project, [](Json& doc) {
        Json& objects = doc["promptbench"]["objects"];
        for (auto it = objects.begin(); it != objects.end(); ++it) {
            if (it.value().value("parent_layer_id", Json()) != Json(2)) continue;
            Json& keyframes = it.value()["keyframes"];
            Json kf = keyframes["0"];
            kf["frame_index"] = 40;
            keyframes.erase("0");
            keyframes["40"] = kf;
        }
    });
    const Json result = serve_track("past-the-end", project, "continue");
    EXPECT_EQ(result.value("success", true), false) << result.dump();
    const std::string error = result.value("error", Json("")).is_string() ? result["error"].get<std::string>() : "";
    EXPECT_NE(error.find("No masks for 'Woman"), std::string::npos) << result.dump();
    EXPECT_NE(error.find("(layer 2): no keyframe prompt in frames 1001-1012"), std::string::npos) << result.dump();
    EXPECT_EQ(masks(project, 1).size(), static_cast<std::size_t>(kFrames)) << "the man's masks stay";
    EXPECT_TRUE(masks(project, 2).empty());
}

// A keyframe added to the man's tracked layer: the continue on the farm ends with the masks
// a whole track with both keyframes makes on the frames the new keyframe governs (those
// between the keyframes on either side of it), the others and the woman's stay.
TEST_F(FarmRetrack, AKeyframeAddedMidClipContinuesAsAWholeTrackWithBothKeyframes) {
    struct Case {
        const char* name;
        int first;  // the man's first keyframe
        int added;  // and his second
    };
    const Case cases[] = {
        {"after a first keyframe on the first frame", 0, 6},
        {"after a first keyframe late in the clip", 8, 10},
        {"before a first keyframe mid-clip", 9, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string tag = std::to_string(c.first) + "-" + std::to_string(c.added);
        const fs::path whole = make_project(c.first);
        add_man_keyframe(whole, c.added, c.first);
        const Json tracked = serve_track("whole-" + tag, whole, "continue");
        ASSERT_EQ(tracked.value("success", false), true) << tracked.dump();
        const auto of_whole = masks(whole, 1);
        ASSERT_EQ(of_whole.size(), static_cast<std::size_t>(kFrames));

        const fs::path project = make_project(c.first);
        const Json first = serve_track("first-" + tag, project, "continue");
        ASSERT_EQ(first.value("success", false), true) << first.dump();
        const auto man = masks(project, 1), woman = masks(project, 2);
        add_man_keyframe(project, c.added, c.first);
        const Json again = serve_track("again-" + tag, project, "continue");
        EXPECT_EQ(again.value("success", false), true) << again.dump();

        const int lo = c.first < c.added ? c.first + 1 : 0, hi = c.first > c.added ? c.first - 1 : kFrames - 1;
        std::map<std::string, std::string> expected;
        for (int i = 0; i < kFrames; ++i) {
            const std::string name = "layer_1." + std::to_string(1001 + i) + ".png";
            expected[name] = (i >= lo && i <= hi ? of_whole : man).at(name);
        }
        tsy::testing::expect_same_files(masks(project, 1), expected,
                                        "the man's whole track with both keyframes where the new one reaches, else his "
                                        "first track");
        tsy::testing::expect_same_files(masks(project, 2), woman, "the woman's first track");
    }
}

}  // namespace retrack_test
