// The segmentation server over real pipes on real footage: frames of the street clip of
// Debian's opencv-doc package (people walking past a fixed camera), cut by ffmpeg. Clicks
// repeated among other requests, minus pins on one of two people, pins far outside the
// frame; corrections of a layer that holds two walkers, minus pins on stray blobs beside
// them, minus pins over a phrase's every match and unreadable reference masks; video
// passes from an anchor without a prompt, one-way passes with keyframes on both sides,
// prompts that find nothing, the same prompts in two sessions, and the frame index and
// size of a mask prompt.
#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <thread>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/tests/support.h"
#include "cli/maskserver/publishing.h"
#include "cli/maskserver/tests/server_process.h"
#include "engines/segmentation/model_folder.h"

namespace street_clip_pipes_test {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
using tsy::Json;
using namespace std::chrono_literals;

const fs::path STREET = "/usr/share/doc/opencv-doc/examples/data/vtest.avi";

// Frames first..first+count-1 of the clip, scaled to `width` x `height` and cut to `crop`
// (w:h:x:y in the scaled frame) when one is given, as frame.0000.png on in `folder`.
void cut_frames(const fs::path& folder, int first, int count, const std::string& scale, const std::string& crop = "") {
    fs::create_directories(folder);
    std::string filter = fmt::format("select='between(n\\,{}\\,{})',scale={}", first, first + count - 1, scale);
    if (!crop.empty()) filter += ",crop=" + crop;
    const auto r = sp::run({.argv = {"ffmpeg", "-nostdin", "-v", "error", "-i", STREET.string(), "-vf", filter, "-vsync",
                                     "0", "-start_number", "0", (folder / "frame.%04d.png").string()},
                            .stdin_mode = sp::Stdio::null,
                            .stdout_mode = sp::Stdio::pipe,
                            .stderr_mode = sp::Stdio::pipe,
                            .search_path = true},
                           tsy::testing::hang_guard());
    ASSERT_EQ(r.exit_code, 0) << r.err;
}

cv::Mat on(const fs::path& mask) {
    const cv::Mat m = cv::imread(mask.string(), cv::IMREAD_GRAYSCALE);
    EXPECT_FALSE(m.empty()) << mask;
    return m > 127;
}

// The 8-connected piece of a mask that holds `at`.
cv::Mat piece_at(const cv::Mat& mask, cv::Point at) {
    cv::Mat labels;
    cv::connectedComponents(mask, labels, 8, CV_32S);
    const int l = labels.at<int>(at);
    if (l == 0) return cv::Mat::zeros(mask.size(), CV_8U);
    return labels == l;
}

bool same(const cv::Mat& a, const cv::Mat& b) { return a.size() == b.size() && cv::countNonZero(a != b) == 0; }

// The server on the CPU engine's model folder, its diagnostics in a file.
class Street : public ::testing::Test {
protected:
    void SetUp() override {
        std::error_code ec;
        if (!fs::is_regular_file(STREET, ec)) GTEST_SKIP() << "the street clip of opencv-doc is not installed";
        checkpoint = tsy::segmentation::write_model_folder(tmp.path() / "models");
    }
    void start_server() {
        server = std::make_unique<tsy::testing::ServerProcess>(
            tmp.path(), std::vector<std::string>{"--checkpoint-dir", checkpoint.parent_path().string()});
        ASSERT_EQ(server->answer(), R"({"type": "server_ready"})");
        // The diagnostics are drained as they come, so that the pipe never fills.
        drain = std::thread([err = server->err.get()] {
            while (err->line(120s)) {
            }
        });
    }
    // Ends the server, then the drain of its diagnostics (which reads them to their end),
    // and only then lets go of the server's pipes.
    void stop_server() {
        if (server && server->child.running()) server->child.kill();
        if (server) server->child.wait(5000ms);
        if (drain.joinable()) drain.join();
        server.reset();
    }
    void TearDown() override { stop_server(); }
    // One request's response (progress and published masks passed over).
    Json call(const std::string& command, const Json& params) {
        ++id;
        server->send(tsy::json::dumps(Json{{"id", id}, {"command", command}, {"params", params}}) + "\n");
        while (true) {
            const auto line = server->out->line(120s);
            if (!line) return Json{{"no", "answer"}};
            Json m = tsy::json::loads(*line);
            const std::string type = m.value("type", "");
            if (type == "progress" || type == "frame_mask") continue;
            return m;
        }
    }
    Json ok(const std::string& command, const Json& params) {
        Json r = call(command, params);
        EXPECT_TRUE(r.value("success", false)) << command << ": " << tsy::json::dumps(r);
        return r.value("data", Json::object());
    }
    Json click(const fs::path& frame, const fs::path& out, Json params) {
        params["image_path"] = frame.string();
        params["output_path"] = out.string();
        return ok("segment_frame_interactive", params);
    }
    // The roads by which pins edit a stored mask of `frame`: the mask edit, the mask as the
    // prompt mask, and a correction against it as the layer's mask. Each writes to `out` and
    // gives the answer's data; the mask edit's answer has no notice.
    struct Road {
        const char* name;
        std::function<Json(const Json& pins, const fs::path& out)> run;
        bool notices;
    };
    std::vector<Road> mask_roads(const fs::path& frame, const fs::path& base) {
        return {
            {"a mask edit",
             [this, frame, base](const Json& pins, const fs::path& out) {
                 Json p = pins;
                 p["image_path"] = frame.string();
                 p["output_path"] = out.string();
                 p["base_mask_path"] = base.string();
                 const Json data = ok("edit_frame_mask", p);
                 EXPECT_EQ(data["applied"], Json::array({true}));
                 return data;
             },
             false},
            {"the mask as the prompt mask",
             [this, frame, base](const Json& pins, const fs::path& out) {
                 Json p = pins;
                 p["mask_path"] = base.string();
                 return click(frame, out, p);
             },
             true},
            {"a correction against the layer's mask",
             [this, frame, base](const Json& pins, const fs::path& out) {
                 Json p = pins;
                 p["correction"] = true;
                 p["reference_mask_path"] = base.string();
                 return click(frame, out, p);
             },
             true},
        };
    }

    tsy::testing::TempDir tmp;
    fs::path checkpoint;
    std::unique_ptr<tsy::testing::ServerProcess> server;
    std::thread drain;
    int id = 0;
};

// Frame 540 halved to 384x288: a man on the road, another behind him, a van by the building.
const cv::Point ROAD_MAN(329, 165), BACK_MAN(312, 108), VAN(342, 35);

TEST_F(Street, TheSameClicksGiveTheSameMaskWhateverCameBefore) {
    cut_frames(tmp.path() / "f", 540, 1, "384:288");
    const fs::path frame = tmp.path() / "f" / "frame.0000.png";
    start_server();
    struct Click {
        const char* name;
        Json params;
    };
    const std::vector<Click> clicks = {
        {"plus and minus pins", {{"points", {{ROAD_MAN.x, ROAD_MAN.y}, {ROAD_MAN.x, ROAD_MAN.y - 40}}}, {"point_labels", {1, 0}}}},
        {"a pin on the van", {{"points", {{VAN.x, VAN.y}}}, {"point_labels", {1}}}},
        {"a rectangle", {{"box", {300, 130, 360, 200}}}},
    };
    // Each click first, then all of them again in another order, twice.
    std::vector<cv::Mat> first;
    for (size_t i = 0; i < clicks.size(); ++i) {
        click(frame, tmp.path() / fmt::format("a{}.png", i), clicks[i].params);
        first.push_back(on(tmp.path() / fmt::format("a{}.png", i)));
        EXPECT_GT(cv::countNonZero(first.back()), 100) << clicks[i].name;
    }
    for (int round = 0; round < 2; ++round)
        for (size_t k = clicks.size(); k-- > 0;) {
            const fs::path again = tmp.path() / fmt::format("b{}_{}.png", round, k);
            click(frame, again, clicks[k].params);
            EXPECT_TRUE(same(on(again), first[k])) << clicks[k].name << ", round " << round;
        }
    // A fresh server answers the last click alone as this one did after the others.
    stop_server();
    start_server();
    click(frame, tmp.path() / "fresh.png", clicks.back().params);
    EXPECT_TRUE(same(on(tmp.path() / "fresh.png"), first.back()));
}

TEST_F(Street, AMinusPinTakesOneOfTwoPeopleWhole) {
    cut_frames(tmp.path() / "f", 540, 1, "384:288");
    const fs::path frame = tmp.path() / "f" / "frame.0000.png";
    start_server();
    const fs::path two = tmp.path() / "two.png";
    click(frame, two, {{"points", {{ROAD_MAN.x, ROAD_MAN.y}, {BACK_MAN.x, BACK_MAN.y}}}, {"point_labels", {1, 1}}});
    const cv::Mat both = on(two);
    const cv::Mat road_man = piece_at(both, ROAD_MAN), back_man = piece_at(both, BACK_MAN);
    ASSERT_GT(cv::countNonZero(road_man), 200);
    ASSERT_GT(cv::countNonZero(back_man), 100);
    ASSERT_EQ(cv::countNonZero(road_man & back_man), 0) << "two people apart";

    const Json minus = {{"points", {{ROAD_MAN.x, ROAD_MAN.y}}}, {"point_labels", {0}}};
    for (const Road& road : mask_roads(frame, two)) {
        const fs::path out = tmp.path() / (std::string(road.name) + ".png");
        const Json data = road.run(minus, out);
        const cv::Mat after = on(out);
        if (road.notices) {
            EXPECT_TRUE(data["notice"].is_null()) << road.name << ": " << data["notice"];
        }
        EXPECT_EQ(cv::countNonZero(after & road_man), 0) << road.name << ": what is left of the man on the road";
        EXPECT_TRUE(same(after & back_man, back_man)) << road.name << ": the other man stays whole";
        EXPECT_EQ(cv::countNonZero(after & ~(road_man | back_man)), 0) << road.name << ": nothing else";
    }
}

TEST_F(Street, AMinusPinOnOneMatchOfAPhraseTakesThatPersonWhole) {
    // At full size, where the people detector finds the couple on the lawn.
    cut_frames(tmp.path() / "f", 540, 1, "768:576");
    const fs::path frame = tmp.path() / "f" / "frame.0000.png";
    start_server();
    const fs::path all = tmp.path() / "person.png";
    const Json found = click(frame, all, {{"text", "person"}, {"want_instances", true}});
    ASSERT_GE(found["objects"].get<int>(), 2) << tsy::json::dumps(found);
    std::vector<cv::Mat> people;
    for (const Json& inst : found["instances"]) people.push_back(on(inst["mask_path"].get<std::string>()));
    // A pin on the inside of the first match, away from every other.
    cv::Mat own = people[0].clone();
    for (size_t k = 1; k < people.size(); ++k) own &= ~people[k];
    cv::Mat dist;
    cv::distanceTransform(own, dist, cv::DIST_L2, 3);
    cv::Point inside;
    cv::minMaxLoc(dist, nullptr, nullptr, nullptr, &inside);
    const fs::path out = tmp.path() / "minus.png";
    click(frame, out, {{"text", "person"}, {"points", {{inside.x, inside.y}}}, {"point_labels", {0}}});
    const cv::Mat after = on(out);
    EXPECT_LE(cv::countNonZero(after & own), cv::countNonZero(own) / 100) << "what is left of the person";
    for (size_t k = 1; k < people.size(); ++k) {
        const cv::Mat others_own = people[k] & ~people[0];
        EXPECT_TRUE(same(after & others_own, others_own)) << "match " << k << " stays whole";
    }
}

TEST_F(Street, APinFarOutsideTheFrameSelectsNothing) {
    cut_frames(tmp.path() / "f", 540, 1, "384:288");
    const fs::path frame = tmp.path() / "f" / "frame.0000.png";
    start_server();
    const fs::path base = tmp.path() / "base.png";
    click(frame, base, {{"points", {{ROAD_MAN.x, ROAD_MAN.y}}}, {"point_labels", {1}}});
    const std::vector<std::pair<double, double>> far = {{5000, 100}, {1e19, 100}, {-1e19, 100},
                                                         {100, 1e19}, {1e308, 1e308}, {-1e308, 50}};
    for (const auto& [x, y] : far) {
        const std::string name = fmt::format("{}, {}", x, y);
        const fs::path out = tmp.path() / "far.png";
        const Json data = click(frame, out, {{"points", {{x, y}}}, {"point_labels", {1}}});
        EXPECT_EQ(data["notice"], "Nothing could be segmented there.") << name;
        EXPECT_EQ(cv::countNonZero(on(out)), 0) << name;
        const Json edit = ok("edit_frame_mask", {{"image_path", frame.string()},
                                                 {"output_path", out.string()},
                                                 {"base_mask_path", base.string()},
                                                 {"points", {{x, y}}},
                                                 {"point_labels", {1}}});
        EXPECT_EQ(edit["applied"], Json::array({false})) << name;
    }
}

// ---- corrections and minus pins on two walkers ----------------------------------------------

// Frame 540 at full size cut to 512x160 (x 150, y 110): a man by the sign and another on the
// right, both found by the phrase "person", with bare pavement, gravel and road around them.
const char* const WALKERS_CROP = "512:160:150:110";
const cv::Point PAVEMENT(150, 125), GRAVEL(225, 100), ROAD(375, 60);

class StreetWalkers : public Street {
protected:
    void SetUp() override {
        Street::SetUp();
        if (IsSkipped()) return;
        cut_frames(tmp.path() / "f", 540, 1, "768:576", WALKERS_CROP);
        frame = tmp.path() / "f" / "frame.0000.png";
        start_server();
        layer = tmp.path() / "layer.png";
        const Json found = click(frame, layer, {{"text", "person"}, {"want_instances", true}});
        ASSERT_EQ(found["objects"], 2) << tsy::json::dumps(found);
        for (const Json& inst : found["instances"]) walkers.push_back(on(inst["mask_path"].get<std::string>()));
        ASSERT_EQ(cv::countNonZero(walkers[0] & walkers[1]), 0) << "two walkers apart";
        both = on(layer);
        ASSERT_TRUE(same(both, walkers[0] | walkers[1]));
    }
    fs::path saved(const cv::Mat& mask, const std::string& name) {
        const fs::path path = tmp.path() / name;
        cv::imwrite(path.string(), mask);
        return path;
    }
    Json refused(const std::string& command, Json params) {
        params["image_path"] = frame.string();
        const Json r = call(command, params);
        EXPECT_EQ(r.value("success", true), false) << tsy::json::dumps(r);
        return r.value("data", Json::object());
    }

    fs::path frame, layer;
    std::vector<cv::Mat> walkers;
    cv::Mat both;
};

TEST_F(StreetWalkers, ACorrectionKeepsEveryWalkerTheLayerHolds) {
    const cv::Point road = PAVEMENT;
    const fs::path one = saved(walkers[0], "one.png");
    struct Case {
        const char* name;
        Json params;
        cv::Mat expected;
        int objects;
    };
    const std::vector<Case> cases = {
        {"the same phrase", {{"text", "person"}, {"reference_mask_path", layer.string()}}, both, 2},
        {"the phrase with a minus pin on bare road",
         {{"text", "person"}, {"reference_mask_path", layer.string()}, {"points", {{road.x, road.y}}}, {"point_labels", {0}}},
         both, 2},
        {"the phrase on a layer of one walker: the other is not added",
         {{"text", "person"}, {"reference_mask_path", one.string()}}, walkers[0], 1},
    };
    for (const Case& c : cases) {
        Json params = c.params;
        params["correction"] = true;
        const fs::path out = tmp.path() / "corrected.png";
        const Json data = click(frame, out, params);
        EXPECT_TRUE(same(on(out), c.expected)) << c.name;
        EXPECT_EQ(data["objects"], c.objects) << c.name;
        EXPECT_TRUE(data["notice"].is_null()) << c.name << ": " << data["notice"];
    }
}

TEST_F(StreetWalkers, AMinusPinOnAStrayBlobTakesTheBlobWholeOrSaysItTookLittle) {
    // 80x30 blobs beside the walkers, as a drifting track leaves them: on the gravel by the
    // pavement and on the road, where the pin's region says nothing of the blob and the blob
    // leaves whole; and alone across an edge of the picture, where the region follows the
    // edge and takes only part. Where a pin leaves more than 60 % of its blob, the roads that
    // answer with a notice say so, and only there.
    struct Layer {
        const char* name;
        std::vector<cv::Point> centres;
        std::vector<cv::Point> offsets;  // the pins, from each blob's centre
        bool goes_whole;
    };
    const std::vector<cv::Point> three = {{0, 0}, {-25, 4}, {25, -6}};
    const std::vector<Layer> layers = {
        {"blobs on the gravel and the road", {GRAVEL, ROAD}, three, true},
        {"a blob across the edge above the sign", {{290, 40}}, {{0, 0}}, false},
        {"a blob across the edge on the right", {{410, 60}}, {{0, 0}}, false},
    };
    const std::string took_little =
        "A minus pin took away only a small part of the piece of the mask it sits on. Add minus pins on the rest of it.";
    for (const Layer& layer : layers) {
        std::vector<cv::Mat> blobs;
        cv::Mat all_blobs = cv::Mat::zeros(both.size(), CV_8U);
        for (const cv::Point& c : layer.centres) {
            cv::Mat blob = cv::Mat::zeros(both.size(), CV_8U);
            blob(cv::Rect(c.x - 40, c.y - 15, 80, 30)).setTo(255);
            ASSERT_EQ(cv::countNonZero(blob & (both | all_blobs)), 0) << layer.name;
            blobs.push_back(blob);
            all_blobs |= blob;
        }
        const std::vector<Road> roads = mask_roads(frame, saved(both | all_blobs, "drifted.png"));
        for (size_t b = 0; b < blobs.size(); ++b)
            for (const cv::Point& offset : layer.offsets) {
                const cv::Point pin = layer.centres[b] + offset;
                const Json minus = {{"points", {{pin.x, pin.y}}}, {"point_labels", {0}}};
                const cv::Mat others = all_blobs & ~blobs[b];
                for (const Road& road : roads) {
                    const std::string name = fmt::format("{}, {}, pin at ({}, {})", road.name, layer.name, pin.x, pin.y);
                    const fs::path out = tmp.path() / "after.png";
                    const Json data = road.run(minus, out);
                    const cv::Mat after = on(out);
                    const int left = cv::countNonZero(after & blobs[b]);
                    if (layer.goes_whole) {
                        EXPECT_EQ(left, 0) << name << ": what is left of the blob";
                    }
                    if (road.notices) {
                        EXPECT_EQ(data["notice"], 10 * left > 6 * cv::countNonZero(blobs[b]) ? Json(took_little) : Json())
                            << name << ": " << left << " px of the blob left";
                    }
                    EXPECT_TRUE(same(after & both, both)) << name << ": the walkers stay whole";
                    EXPECT_TRUE(same(after & others, others)) << name << ": the other blobs stay";
                }
            }
    }
}

TEST_F(StreetWalkers, WordsAndUnreadableReferences) {
    // A pin on each walker's inside, away from its outline.
    auto inside = [](const cv::Mat& m) {
        cv::Mat dist;
        cv::distanceTransform(m, dist, cv::DIST_L2, 3);
        cv::Point p;
        cv::minMaxLoc(dist, nullptr, nullptr, nullptr, &p);
        return p;
    };
    const cv::Point a = inside(walkers[0]), b = inside(walkers[1]);
    const fs::path out = tmp.path() / "out.png";
    const Json answer = click(frame, out, {{"text", "person"}, {"points", {{a.x, a.y}, {b.x, b.y}}}, {"point_labels", {0, 0}}});
    EXPECT_EQ(answer["notice"], "The minus pins took away every match of the phrase. Add a plus pin on the object you mean.");
    EXPECT_EQ(cv::countNonZero(on(out)), 0);

    const fs::path garbage = tmp.path() / "garbage.png";
    std::ofstream(garbage) << "not an image at all";
    const fs::path folder = tmp.path() / "a_folder.png";
    fs::create_directories(folder);
    const cv::Point road = PAVEMENT;
    struct Case {
        const char* name;
        Json params;
        fs::path reference;
    };
    const std::vector<Case> cases = {
        {"a minus pin against garbage bytes", {{"points", {{a.x, a.y}}}, {"point_labels", {0}}}, garbage},
        {"a minus pin against a folder", {{"points", {{road.x, road.y}}}, {"point_labels", {0}}}, folder},
        {"a phrase against garbage bytes", {{"text", "person"}}, garbage},
        {"a phrase against a folder", {{"text", "person"}}, folder},
    };
    for (const Case& c : cases) {
        Json params = c.params;
        params["correction"] = true;
        params["reference_mask_path"] = c.reference.string();
        params["output_path"] = (tmp.path() / (std::string(c.name) + ".png")).string();
        EXPECT_EQ(refused("segment_frame_interactive", params)["error"], "cannot read the reference mask " + c.reference.string())
            << c.name;
        EXPECT_FALSE(fs::exists(params["output_path"].get<std::string>())) << c.name << ": no mask is written";
    }
    // The edit road refuses such a base mask the same way.
    EXPECT_EQ(refused("edit_frame_mask", {{"output_path", out.string()}, {"base_mask_path", garbage.string()},
                                          {"points", {{a.x, a.y}}}, {"point_labels", {0}}})["error"],
              "cannot read the base mask " + garbage.string());
}

// ---- video sessions on twelve frames of the couple on the lawn ------------------------------

// Frames 540-551 halved and cut to 192x144 around the couple; the man at about (71, 71).
const Json MAN_PIN = Json::array({Json::array({71.0 / 192, 71.0 / 144})});
constexpr int FRAMES = 12;

class StreetVideo : public Street {
protected:
    void SetUp() override {
        Street::SetUp();
        if (IsSkipped()) return;
        plates = tmp.path() / "plates";
        cut_frames(plates, 540, FRAMES, "384:288", "192:144:60:144");
        start_server();
    }
    Json open() {
        const Json d = ok("start_video_session", {{"input_dir", plates.string()}});
        EXPECT_EQ(d["frame_count"], FRAMES);
        return d["session_id"];
    }
    Json pin(int frame, const fs::path& out, Json points = MAN_PIN, Json labels = Json::array({1})) {
        return call("add_prompt", {{"frame_index", frame}, {"obj_id", 1}, {"points", points},
                                   {"point_labels", labels}, {"output_path", out.string()}});
    }
    std::vector<cv::Mat> masks(const fs::path& dir) {
        std::vector<cv::Mat> out;
        for (int f = 0; f < FRAMES; ++f) {
            const fs::path p = dir / tsy::maskserver::detail::published_mask_name(1, f);
            std::error_code ec;
            out.push_back(fs::exists(p, ec) ? on(p) : cv::Mat());
        }
        return out;
    }
    fs::path plates;
};

TEST_F(StreetVideo, APassFromAFrameWithoutAPromptTracksFromTheNearestOne) {
    open();
    ASSERT_TRUE(pin(0, tmp.path() / "key.png")["success"]);
    // A full track first, then a pass from frame 6 into the same folder.
    const fs::path dir = tmp.path() / "track";
    const Json full = ok("propagate", {{"output_dir", dir.string()}});
    EXPECT_EQ(full["partial"], false);
    const std::vector<cv::Mat> tracked = masks(dir);
    for (int f = 0; f < FRAMES; ++f) ASSERT_GT(tracked[f].empty() ? 0 : cv::countNonZero(tracked[f]), 100) << f;

    const Json again = ok("propagate", {{"output_dir", dir.string()}, {"start_frame_index", 6}});
    EXPECT_EQ(again["partial"], false);
    const std::vector<cv::Mat> anchored = masks(dir);
    for (int f = 0; f < FRAMES; ++f) {
        ASSERT_FALSE(anchored[f].empty()) << f;
        EXPECT_GT(cv::countNonZero(anchored[f]), cv::countNonZero(tracked[f]) / 2) << "frame " << f << " is not emptied";
    }
    // A one-way pass from an anchor that no prompt reaches is refused, naming the keyframes.
    const Json refused = call("propagate", {{"output_dir", dir.string()}, {"start_frame_index", 6}, {"backward_only", true}});
    EXPECT_FALSE(refused.value("success", true)) << tsy::json::dumps(refused);
    EXPECT_EQ(refused["data"]["error"], "no prompt reaches anchor frame 6 going backward: object 1 (keyframes 0)");
}

TEST_F(StreetVideo, AOneWayPassWithKeyframesOnBothSidesKeepsToItsSide) {
    open();
    ASSERT_TRUE(pin(0, tmp.path() / "k0.png")["success"]);
    ASSERT_TRUE(pin(4, tmp.path() / "k4.png")["success"]);
    ASSERT_TRUE(pin(9, tmp.path() / "k9.png")["success"]);
    struct Case {
        const char* name;
        Json params;
        int first, last;
    };
    const std::vector<Case> cases = {
        {"forward from 4", {{"start_frame_index", 4}, {"forward_only", true}}, 4, FRAMES - 1},
        {"backward from 4", {{"start_frame_index", 4}, {"backward_only", true}}, 0, 4},
    };
    for (const Case& c : cases) {
        const fs::path dir = tmp.path() / c.name;
        Json params = c.params;
        params["output_dir"] = dir.string();
        const Json d = ok("propagate", params);
        EXPECT_EQ(d["partial"], false) << c.name;
        EXPECT_EQ(d["walked"], Json::array({c.first, c.last})) << c.name;
        const std::vector<cv::Mat> got = masks(dir);
        for (int f = 0; f < FRAMES; ++f)
            EXPECT_EQ(!got[f].empty(), f >= c.first && f <= c.last) << c.name << ": frame " << f;
    }
}

TEST_F(StreetVideo, APromptThatFoundNothingSaysSo) {
    open();
    struct Case {
        const char* name;
        Json points;
        Json labels;
        std::string error;  // empty: answered, with nothing detected
    };
    const std::vector<Case> cases = {
        {"pixels where fractions belong", {{96, 72}}, {1}, "pin(s) [96, 72] lie outside the frame"},
        {"beyond the right edge", {{1.5, 0.5}}, {1}, "pin(s) [1.5, 0.5] lie outside the frame"},
        {"above the top", {{0.5, -0.25}}, {1}, "pin(s) [0.5, -0.25] lie outside the frame"},
        {"one of two", {{0.4, 0.5}, {2.0, 0.5}}, {1, 0}, "pin(s) [2.0, 0.5] lie outside the frame"},
        {"one minus pin alone", {{0.4, 0.5}}, {0}, ""},
    };
    for (const Case& c : cases) {
        const Json r = pin(3, tmp.path() / "nothing.png", c.points, c.labels);
        if (c.error.empty()) {
            EXPECT_TRUE(r.value("success", false)) << c.name << ": " << tsy::json::dumps(r);
            EXPECT_EQ(r["data"]["detected"], false) << c.name;
        } else {
            EXPECT_FALSE(r.value("success", true)) << c.name;
            EXPECT_EQ(r["data"]["error"].get<std::string>().rfind(c.error, 0), 0u) << c.name << ": " << r["data"]["error"];
        }
    }
    // Nothing found is nothing to track.
    const fs::path dir = tmp.path() / "track";
    call("propagate", {{"output_dir", dir.string()}});
    for (const cv::Mat& m : masks(dir)) EXPECT_TRUE(m.empty() || cv::countNonZero(m) == 0);
}

TEST_F(StreetVideo, TheSamePromptsGiveTheSameMasksInEverySession) {
    std::vector<std::vector<cv::Mat>> runs;
    std::vector<cv::Mat> keys;
    for (int session = 0; session < 2; ++session) {
        open();
        const fs::path key = tmp.path() / fmt::format("key{}.png", session);
        ASSERT_TRUE(pin(2, key)["success"]);
        keys.push_back(on(key));
        const fs::path dir = tmp.path() / fmt::format("run{}", session);
        ok("propagate", {{"output_dir", dir.string()}});
        runs.push_back(masks(dir));
        ok("close_video_session", Json::object());
    }
    EXPECT_TRUE(same(keys[0], keys[1])) << "the prompt's mask";
    for (int f = 0; f < FRAMES; ++f) {
        ASSERT_FALSE(runs[0][f].empty()) << f;
        EXPECT_TRUE(same(runs[0][f], runs[1][f])) << "frame " << f;
    }
}


TEST_F(StreetVideo, AMaskPromptNamesAFrameOfTheSessionAndKeepsItsSize) {
    // The man's mask from a click (before the session: the image model takes the card),
    // and at half the frames' size on disk.
    const fs::path man = tmp.path() / "man.png";
    click(plates / "frame.0000.png", man, {{"points", {{71, 71}}}, {"point_labels", {1}}});
    open();
    const cv::Mat man_mask = on(man);
    ASSERT_GT(cv::countNonZero(man_mask), 200);
    cv::Mat half;
    cv::resize(man_mask, half, cv::Size(96, 72), 0, 0, cv::INTER_NEAREST);
    const fs::path small = tmp.path() / "man_half.png";
    cv::imwrite(small.string(), half);
    const std::string whole = "frame_index must be a whole number, not ";
    struct Case {
        const char* name;
        Json params;
        std::string error;  // empty: accepted
    };
    const std::vector<Case> cases = {
        {"a fraction", {{"frame_index", 1.5}, {"mask_path", man.string()}}, whole + "1.5"},
        {"a text", {{"frame_index", "3"}, {"mask_path", man.string()}}, whole + "\"3\""},
        {"a truth value", {{"frame_index", true}, {"mask_path", man.string()}}, whole + "true"},
        {"a fraction with pins", {{"frame_index", 1.5}, {"points", MAN_PIN}, {"point_labels", {1}}}, whole + "1.5"},
        {"past the last frame", {{"frame_index", FRAMES}, {"mask_path", man.string()}},
         "frame 12 is outside the session's 12 frames (0 to 11)"},
        {"before the first", {{"frame_index", -1}, {"mask_path", man.string()}},
         "frame -1 is outside the session's 12 frames (0 to 11)"},
        {"a mask of half the frame's size", {{"frame_index", 2}, {"mask_path", small.string()}}, ""},
    };
    for (const Case& c : cases) {
        Json params = c.params;
        params["obj_id"] = 1;
        const fs::path out = tmp.path() / "prompted.png";
        fs::remove(out);
        params["output_path"] = out.string();
        const Json r = call("add_prompt", params);
        if (c.error.empty()) {
            ASSERT_TRUE(r.value("success", false)) << c.name << ": " << tsy::json::dumps(r);
            const cv::Mat saved = on(out);
            EXPECT_EQ(saved.size(), man_mask.size()) << c.name << ": saved at the frame's size";
            EXPECT_GT(cv::countNonZero(saved & man_mask), cv::countNonZero(man_mask) * 8 / 10) << c.name;
            continue;
        }
        EXPECT_EQ(r.value("success", true), false) << c.name;
        EXPECT_EQ(r["data"]["error"], c.error) << c.name << ": " << tsy::json::dumps(r);
        EXPECT_FALSE(r["data"].contains("hint")) << c.name;
        EXPECT_FALSE(fs::exists(out)) << c.name;
    }
}

}  // namespace street_clip_pipes_test
