// The segment_frame_interactive command over real pipes on the CPU engine, on frames the
// test draws: no prompt, pins, rectangles, phrases with and without a rectangle, pins
// editing a phrase, corrections against the layer's mask, instance files, the encoder
// cache across requests, a prompt mask of another size than the frame, and failures.
#include <gtest/gtest.h>

#include <random>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/json.h"
#include "backend/base/tests/support.h"
#include "cli/maskserver/tests/server_process.h"
#include "engines/segmentation/model_folder.h"

namespace interactive_pipes_test {

namespace fs = std::filesystem;
using tsy::Json;
using tsy::testing::ServerProcess;
using namespace std::chrono_literals;

// Request coordinates, drawn shapes and expected masks all use pixels of this frame. The shapes
// below reach x 289 and y 209, so a smaller frame would cut some of them off.
constexpr int W = 320, H = 240;

struct Shapes {
    cv::Mat red_a, red_b, red_c, blue, green;  // 255 inside
};

// Grey noise with three red squares, a blue disc and a green square.
Shapes draw_frame(const fs::path& path) {
    // The fixed seed draws the same noise on each run, so the overlap limits in the tests meet the
    // same picture every time.
    std::mt19937 rng(5);
    std::uniform_int_distribution<int> grey(100, 150);
    cv::Mat bgr(H, W, CV_8UC3);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) bgr.at<cv::Vec3b>(y, x) = cv::Vec3b::all(static_cast<uchar>(grey(rng)));
    // Each call allocates its own pixels. Copying one zero matrix five times would share a single
    // buffer, and every shape would then be drawn into all five masks.
    auto zero = [] { return cv::Mat(cv::Mat::zeros(H, W, CV_8U)); };
    Shapes s{zero(), zero(), zero(), zero(), zero()};
    cv::rectangle(s.red_a, cv::Rect(20, 20, 40, 40), 255, cv::FILLED);
    cv::rectangle(s.red_b, cv::Rect(250, 20, 40, 40), 255, cv::FILLED);
    cv::rectangle(s.red_c, cv::Rect(20, 170, 40, 40), 255, cv::FILLED);
    cv::circle(s.blue, cv::Point(200, 150), 25, 255, cv::FILLED);
    cv::rectangle(s.green, cv::Rect(110, 60, 50, 40), 255, cv::FILLED);
    // Colours are in BGR order, so this is red. The frame is painted through the same masks the
    // tests compare with, so picture and expectation match to the pixel.
    for (const cv::Mat* m : {&s.red_a, &s.red_b, &s.red_c}) bgr.setTo(cv::Scalar(30, 30, 220), *m);
    bgr.setTo(cv::Scalar(210, 60, 20), s.blue);
    bgr.setTo(cv::Scalar(40, 200, 40), s.green);
    cv::imwrite(path.string(), bgr);
    return s;
}

// Shared pixels divided by the pixels in either mask. With a 1600-pixel square, an answer that
// covers 1500 of it and 50 outside scores 1500 / 1650 = 0.91. Two empty masks score 1.0, but one
// stray pixel against an empty expectation scores 0, so cases that expect nothing are strict.
double iou(const cv::Mat& a, const cv::Mat& b) {
    const double inter = cv::countNonZero(a & b);
    const double uni = cv::countNonZero(a | b);
    return uni == 0 ? 1.0 : inter / uni;
}

// googletest builds a new fixture for each test, so each one starts its own server with an empty
// encoder cache. Tests reach the server through segment(), which wraps call() and refreshes err;
// written() then reads the mask file back.
class InteractivePipes : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path checkpoint = tsy::segmentation::write_model_folder(tmp.path() / "models");
        server = std::make_unique<ServerProcess>(
            tmp.path(), std::vector<std::string>{"--checkpoint-dir", checkpoint.parent_path().string()});
        // The ready line has to be read before any request, or call() would take it for the first
        // message of an answer. A failure here also keeps the test body from running.
        ASSERT_EQ(server->answer(), R"({"type": "server_ready"})");
        frame = tmp.path() / "frame.0001.png";
        shapes = draw_frame(frame);
        // The folder "out" is not created by the fixture, so a successful request has to produce
        // it before written() can read the mask.
        out = tmp.path() / "out" / "mask.png";
    }

    // Sends one request; its messages up to and including the response.
    std::vector<Json> call(const Json& params) {
        // Raised before sending, so that after call() returns, id still names the request just
        // answered and callers can compare it with the messages.
        ++id;
        server->send(Json{{"id", id}, {"command", "segment_frame_interactive"}, {"params", params}}.dump() + "\n");
        std::vector<Json> messages;
        while (true) {
            // The 60 seconds apply to each line, not to the whole request. A timeout and an empty
            // line both become "" and end the loop with a failure; the messages gathered so far go
            // back to the caller, which checks their number.
            const std::string line = server->out->line(60s).value_or("");
            if (line.empty()) {
                ADD_FAILURE() << "no answer";
                return messages;
            }
            messages.push_back(Json::parse(line));
            if (messages.back().value("type", "") == "response") return messages;
        }
    }
    // A successful request's data, after its progress event; the stderr lines it wrote.
    Json segment(Json params) {
        // params is a copy, so filling in paths leaves the caller's test case as it was. The image
        // path is always replaced, the output path only when the test gave none.
        params["image_path"] = frame.string();
        if (!params.contains("output_path")) params["output_path"] = out.string();
        const auto messages = call(params);
        EXPECT_EQ(messages.size(), 2u);
        // EXPECT_EQ does not stop the function, and a function that returns a value cannot use
        // ASSERT, so the size is tested again before indexing. The caller then gets a null Json.
        if (messages.size() != 2) return Json();
        EXPECT_EQ(messages[0], (Json{{"id", id}, {"type", "progress"}, {"current", 0}, {"total", 1},
                                     {"message", "Interactive segmentation..."}}));
        EXPECT_TRUE(messages[1]["success"].get<bool>()) << messages[1].dump();
        // err holds the lines of the latest request only, so logged() must be asked before the
        // next segment(). Reading ends after 300 ms of silence, which each successful call
        // therefore waits out.
        err.clear();
        while (auto line = server->err->line(300ms)) err += *line + "\n";
        return messages[1]["data"];
    }
    // The file is read unchanged because imread would otherwise turn it into three channels and
    // hide its stored type. The pixels must be exactly 0 or 255; the result is a 0/255 mask that
    // iou() can combine with the drawn shapes.
    cv::Mat written(const fs::path& path) {
        const cv::Mat m = cv::imread(path.string(), cv::IMREAD_UNCHANGED);
        EXPECT_EQ(m.type(), CV_8UC1);
        EXPECT_EQ(m.size(), cv::Size(W, H));
        EXPECT_EQ(cv::countNonZero((m != 0) & (m != 255)), 0);
        return m > 127;
    }
    bool logged(const std::string& text) const { return err.find(text) != std::string::npos; }

    // Members are destroyed in reverse order, so the server object goes before the temporary
    // folder it was started on.
    tsy::testing::TempDir tmp;
    std::unique_ptr<ServerProcess> server;
    fs::path frame, out;
    Shapes shapes;
    std::string err;
    int id = 0;
};

TEST_F(InteractivePipes, NoPromptAnswersAnEmptyMaskWithEveryTiming) {
    const Json data = segment(Json::object());
    EXPECT_EQ(data["mask_path"], out.string());
    EXPECT_EQ(data["instances"], Json::array());
    EXPECT_TRUE(data["search_box"].is_null());
    EXPECT_TRUE(data["notice"].is_null());
    EXPECT_EQ(data["objects"], 0);
    std::vector<std::string> keys;
    for (auto it = data["timings_ms"].begin(); it != data["timings_ms"].end(); ++it) keys.push_back(it.key());
    // The names are not in alphabetical order, so this comparison also fixes the order in which
    // the answer carries them, not just which ones are there.
    EXPECT_EQ(keys, (std::vector<std::string>{"model_ms", "decode_ms", "encoder_ms", "encoder_hit", "ctx_ms", "text_ms",
                                              "box_ms", "points_ms", "prompt_ms", "save_ms", "server_ms"}));
    EXPECT_EQ(data["timings_ms"]["encoder_hit"], 0.0);
    EXPECT_EQ(cv::countNonZero(written(out)), 0);
    EXPECT_TRUE(logged("segment_frame_interactive TIMING model_ms=")) << err;
    EXPECT_TRUE(logged(" enc_hit=0 ")) << err;
}

TEST_F(InteractivePipes, PinsAndRectanglesGoToTheHead) {
    struct Case {
        const char* name;
        Json params;
        cv::Mat expected;
    };
    // The pins sit on shape centres: green spans x 110 to 160 and y 60 to 100, so its centre is
    // (135, 80). A box is two corners, here 10 pixels outside green on each side. Plus pins on two
    // shapes must give one mask that holds both.
    const std::vector<Case> cases = {
        {"a plus pin", {{"points", {{135, 80}}}, {"point_labels", {1}}}, shapes.green},
        {"a rectangle alone", {{"box", {100, 50, 170, 110}}}, shapes.green},
        {"plus pins at two detail levels",
         {{"points", {{135, 80}, {200, 150}}}, {"point_labels", {1, 1}}, {"point_levels", {"object", "part"}}},
         shapes.green | shapes.blue},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json data = segment(c.params);
        EXPECT_GE(iou(written(out), c.expected), 0.9);
        EXPECT_GE(data["objects"].get<int>(), 1);
    }
    // A rectangle plans a crop window around itself; the answer keeps it in plate pixels.
    const Json boxed = segment({{"box", {100, 50, 170, 110}}});
    EXPECT_TRUE(logged("[CROP] window=")) << err;
    EXPECT_EQ(boxed["search_box"], Json({100.0, 50.0, 170.0, 110.0}));
    EXPECT_GE(iou(written(out), shapes.green), 0.9);
}

TEST_F(InteractivePipes, APhraseAndItsRectangle) {
    struct Case {
        const char* name;
        Json params;
        cv::Mat expected;
        int objects;
        Json notice;
    };
    // The box from (0, 0) to (100, 100) holds only the first red square; the others start at x 250
    // and y 170, hence "2 of 3". The box from (100, 100) to (180, 140) touches no red at all. The
    // last two cases differ in quoting: a phrase with an apostrophe is put in double quotes.
    const std::vector<Case> cases = {
        {"red alone", {{"text", "red"}}, shapes.red_a | shapes.red_b | shapes.red_c, 3, nullptr},
        {"a rectangle that drops two", {{"text", "red"}, {"box", {0, 0, 100, 100}}}, shapes.red_a, 1,
         "2 of 3 matches dropped: they lie mostly outside the rectangle. Widen it, or put a pin on the one you want."},
        {"a rectangle that drops all", {{"text", "red"}, {"box", {100, 100, 180, 140}}}, cv::Mat::zeros(H, W, CV_8U),
         0, "Nothing matched inside the rectangle. Widen it, lower the threshold, or add a pin."},
        {"no detection at all", {{"text", "it's"}, {"box", {0, 0, 100, 100}}}, cv::Mat::zeros(H, W, CV_8U), 0,
         "Nothing on this frame matched \"it's\". Try another wording, or lower the threshold."},
        {"no detection, single quotes", {{"text", "chair"}, {"box", {0, 0, 100, 100}}}, cv::Mat::zeros(H, W, CV_8U),
         0, "Nothing on this frame matched 'chair'. Try another wording, or lower the threshold."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json data = segment(c.params);
        EXPECT_GE(iou(written(out), c.expected > 0), 0.9);
        EXPECT_EQ(data["objects"], c.objects);
        EXPECT_EQ(data["notice"], c.notice);
    }
}

TEST_F(InteractivePipes, APlusPinOutsideThePhrasesRectangle) {
    // No labels are sent, and the pin still counts as a plus pin. It lies on the blue disc at x
    // 200, right of the box edge at 170. The 110.5 shows that the log keeps a fraction while whole
    // numbers print without decimals.
    const Json data = segment({{"text", "green"}, {"box", {100, 50, 170, 110.5}}, {"points", {{200, 150}}}});
    EXPECT_EQ(data["notice"],
              "A pin sits outside the search rectangle. The pin names the object, so the rectangle was not applied to it.");
    EXPECT_TRUE(logged("segment_frame_interactive: positive pin outside the rectangle [100, 50, 170, 110.5]; the "
                       "rectangle stands as drawn"))
        << err;
    EXPECT_EQ(data["search_box"], Json({100.0, 50.0, 170.0, 110.5}));
}

TEST_F(InteractivePipes, PinsEditAPhrasesDetections) {
    // A minus pin on one red square takes it out of the phrase's answer.
    const Json data = segment({{"text", "red"}, {"points", {{270, 40}}}, {"point_labels", {0}}});
    // If the pinned square stayed in the answer, the overlap would be 3200 / 4800 = 0.67 and fall
    // below the limit.
    EXPECT_GE(iou(written(out), shapes.red_a | shapes.red_c), 0.85);
    EXPECT_FALSE(logged("[CROP] window=")) << "a phrase with pins is worked on the whole frame";
}

TEST_F(InteractivePipes, ACorrectionKeepsTheLayersOwnObject) {
    const fs::path reference = tmp.path() / "layer.png";
    cv::imwrite(reference.string(), shapes.red_b);
    const fs::path elsewhere = tmp.path() / "elsewhere.png";
    cv::imwrite(elsewhere.string(), shapes.green);
    struct Case {
        const char* name;
        Json reference;
        cv::Mat expected;
        int objects;
        Json notice;
    };
    // The phrase matches three squares, and the reference mask decides which may stay. A reference
    // file that does not exist is no error: the request succeeds with an empty mask and a notice,
    // as it does when the reference lies on green and meets no red.
    const std::vector<Case> cases = {
        {"the best-overlapping candidate", reference.string(), shapes.red_b, 1, nullptr},
        {"no reference", (tmp.path() / "missing.png").string(), cv::Mat::zeros(H, W, CV_8U), 0,
         "Several objects match here, and a correction may only change this layer's own object. Put a plus point on "
         "it, or draw the rectangle around it alone."},
        {"no overlap", elsewhere.string(), cv::Mat::zeros(H, W, CV_8U), 0,
         "Nothing found here overlaps this layer's object. Put a plus point on the object you mean."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Json data = segment({{"text", "red"}, {"correction", true}, {"reference_mask_path", c.reference}});
        EXPECT_GE(iou(written(out), c.expected > 0), 0.9);
        EXPECT_EQ(data["objects"], c.objects);
        EXPECT_EQ(data["notice"], c.notice);
        EXPECT_TRUE(logged("segment_frame_interactive: correction kept ")) << err;
    }

    // Minus pins alone on a correction start from the layer's mask and take from it.
    const fs::path both = tmp.path() / "both.png";
    cv::imwrite(both.string(), shapes.green | shapes.blue);
    // The reference holds green and blue, and the minus pin sits on the centre of the blue disc.
    // The two shapes are about equal in size, so leaving blue in would score near 0.5.
    segment({{"points", {{200, 150}}}, {"point_labels", {0}}, {"correction", true}, {"reference_mask_path", both.string()}});
    EXPECT_GE(iou(written(out), shapes.green), 0.85);
}

TEST_F(InteractivePipes, InstanceFilesAreNamedAfterTheOutput) {
    // With two extensions only the last is taken off, so instance 1 of "m.mask.png" is named
    // "m.mask_inst01.png".
    const fs::path two_ext = tmp.path() / "shot" / "m.mask.png";
    const Json data = segment({{"text", "red"}, {"want_instances", true}, {"output_path", two_ext.string()}});
    ASSERT_EQ(data["instances"].size(), 3u);
    cv::Mat all = cv::Mat::zeros(H, W, CV_8U);
    for (const Json& inst : data["instances"]) {
        // The number comes from the answer, so the test ties the file name to the index without
        // fixing where counting starts.
        const std::string expected =
            (tmp.path() / "shot" / fmt::format("m.mask_inst{:02d}.png", inst["index"].get<int>())).string();
        EXPECT_EQ(inst["mask_path"], expected);
        all |= written(expected);
    }
    EXPECT_GE(iou(all, shapes.red_a | shapes.red_b | shapes.red_c), 0.9);
    // Without want_instances no file is listed, but the objects still count.
    const Json quiet = segment({{"text", "red"}});
    EXPECT_EQ(quiet["instances"], Json::array());
    EXPECT_EQ(quiet["objects"], 3);
}

TEST_F(InteractivePipes, ASecondRequestOnTheFrameReusesItsEncoding) {
    // This request only fills the cache. The server is new for this test, so the next one can hit
    // only what was stored here.
    segment({{"points", {{135, 80}}}});
    const Json second = segment({{"points", {{135, 80}}}});
    EXPECT_EQ(second["timings_ms"]["encoder_hit"], 1.0);
    EXPECT_TRUE(logged(" enc_hit=1 ")) << err;
    EXPECT_GE(iou(written(out), shapes.green), 0.9);
    // The phrase run on the cached state before leaves nothing behind for the next request.
    segment({{"text", "red"}});
    // A request without a prompt must be empty. Red squares in this mask would mean the phrase's
    // result had stayed in the shared state.
    const Json after = segment(Json::object());
    EXPECT_EQ(after["timings_ms"]["encoder_hit"], 1.0);
    EXPECT_EQ(cv::countNonZero(written(out)), 0);
}

TEST_F(InteractivePipes, APromptMaskOfHalfTheFramesSize) {
    cv::Mat half;
    // Nearest-neighbour scaling keeps the mask at 0 and 255. Green lands at x 55 to 80 and y 30 to
    // 50; read as frame pixels, that would miss the real square entirely and score 0.
    cv::resize(shapes.green, half, cv::Size(W / 2, H / 2), 0, 0, cv::INTER_NEAREST);
    const fs::path mask = tmp.path() / "half.png";
    cv::imwrite(mask.string(), half);
    const Json data = segment({{"mask_path", mask.string()}});
    EXPECT_GE(iou(written(out), shapes.green), 0.9) << "brought to the frame's size, not taken as plate-sized";
    EXPECT_TRUE(logged("[CROP] window=")) << err;
}

TEST_F(InteractivePipes, AMissingImagePathSendsNoProgress) {
    // Sent through call(), because segment() would add the image path. The single message shows
    // that the request fails before any progress is reported.
    const auto messages = call({{"output_path", out.string()}});
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], (Json{{"id", id}, {"type", "response"}, {"success", false}, {"data", {{"error", "'image_path'"}}}}));
    EXPECT_FALSE(fs::exists(out));
}

}  // namespace interactive_pipes_test
