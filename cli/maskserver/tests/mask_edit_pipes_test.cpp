// The edit_frame_mask command over real pipes, on frames the test draws (coloured shapes
// on a grey ground) with the setup program's checkpoint: plus and minus pins, the changed
// pixel count, the answered path, the features slot, and the order of failures around the
// progress event.
#include <gtest/gtest.h>

#include <random>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/json.h"
#include "backend/base/tests/support.h"
#include "cli/maskserver/tests/server_process.h"
#include "engines/segmentation/model_folder.h"

namespace mask_edit_pipes_test {

namespace fs = std::filesystem;
using tsy::Json;
using tsy::testing::ServerProcess;
using namespace std::chrono_literals;

// The masks have the frame's size, and the shapes never overlap at the shifts used here (0, 10 and
// 20). Tests can therefore join them with | to state the mask they expect.
struct Shapes {
    cv::Mat red, blue, green;  // 255 inside
};

// A 200 x 150 frame: grey noise, a red square, a blue disc and a green square. `shift`
// moves the blue disc (a rewritten frame).
Shapes draw_frame(const fs::path& path, int shift = 0) {
    // The seed is fixed, so every call draws the same noise. Two frames with different shifts
    // differ only where the disc was or is now.
    std::mt19937 rng(11);
    std::uniform_int_distribution<int> grey(100, 150);
    cv::Mat bgr(150, 200, CV_8UC3);
    for (int y = 0; y < bgr.rows; ++y)
        for (int x = 0; x < bgr.cols; ++x) {
            const auto g = static_cast<uchar>(grey(rng));
            bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(g, g, g);
        }
    Shapes s{cv::Mat::zeros(bgr.size(), CV_8U), cv::Mat::zeros(bgr.size(), CV_8U), cv::Mat::zeros(bgr.size(), CV_8U)};
    cv::rectangle(s.red, cv::Rect(15, 20, 45, 45), 255, cv::FILLED);
    // A positive shift moves the disc left: shift 10 puts its centre at x = 130, shift 0 at x =
    // 140.
    cv::circle(s.blue, cv::Point(140 - shift, 45), 24, 255, cv::FILLED);
    cv::rectangle(s.green, cv::Rect(70, 95, 50, 40), 255, cv::FILLED);
    // Colours are in OpenCV's B, G, R order, so (30, 30, 220) is the red square. The mask limits
    // setTo to the pixels that are 255.
    bgr.setTo(cv::Scalar(30, 30, 220), s.red);
    bgr.setTo(cv::Scalar(210, 60, 20), s.blue);
    bgr.setTo(cv::Scalar(40, 200, 40), s.green);
    cv::imwrite(path.string(), bgr);
    return s;
}

double iou(const cv::Mat& a, const cv::Mat& b) {
    const double inter = cv::countNonZero(a & b);
    const double uni = cv::countNonZero(a | b);
    // Two empty masks count as a perfect match, which also avoids 0/0. Otherwise, 60 shared pixels
    // out of 140 covered by either mask give about 0.43.
    return uni == 0 ? 1.0 : inter / uni;
}

class MaskEditPipes : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path checkpoint = tsy::segmentation::write_model_folder(tmp.path() / "models");
        // The server is given the folder that holds the checkpoint, not the path of the file
        // itself.
        server = std::make_unique<ServerProcess>(
            tmp.path(), std::vector<std::string>{"--checkpoint-dir", checkpoint.parent_path().string()});
        // The ready line has to be read here, or the first call() would take it for an answer. A
        // fatal failure in SetUp also keeps the test body from running.
        ASSERT_EQ(server->answer(), R"({"type": "server_ready"})");
        frame = tmp.path() / "frame.0001.png";
        shapes = draw_frame(frame);
        base = tmp.path() / "base.png";
        // The base mask covers red and green but not blue, which leaves one shape to add and one
        // to remove.
        cv::imwrite(base.string(), shapes.red | shapes.green);
    }

    // Sends one request; gives its messages up to and including the response.
    std::vector<Json> call(const std::string& command, const Json& params, int id) {
        // The line break ends the request, as messages travel one JSON object per line.
        server->send(Json{{"id", id}, {"command", command}, {"params", params}}.dump() + "\n");
        std::vector<Json> out;
        while (true) {
            // A timeout becomes an empty string, so silence and an empty line both end the loop
            // with a recorded failure and whatever had arrived by then.
            const std::string line = server->out->line(60s).value_or("");
            if (line.empty()) {
                ADD_FAILURE() << "no answer";
                return out;
            }
            out.push_back(Json::parse(line));
            if (out.back().value("type", "") == "response") return out;
        }
    }
    Json edit(const Json& params, int id) {
        auto messages = call("edit_frame_mask", params, id);
        // The checks here do not abort, so the caller still gets the last message, or a null Json
        // if nothing came. Exactly one progress event must precede the response.
        EXPECT_EQ(messages.size(), 2u);
        if (messages.size() == 2) {
            EXPECT_EQ(messages[0], (Json{{"id", id}, {"type", "progress"}, {"current", 0}, {"total", 1},
                                         {"message", "Editing the mask..."}}));
        }
        return messages.empty() ? Json() : messages.back();
    }
    // How many frames the tracker encoded since the last call.
    int encodings() {
        // Reads the server's error stream until it has been quiet for 300 ms. The lines are
        // consumed, so the next call counts only what was logged after this one.
        int n = 0;
        while (auto line = server->err->line(300ms)) n += line->find("cpu engine: tracker features of ") != std::string::npos;
        return n;
    }

    // Declared before the server, so it is destroyed after it: the folder outlives the process
    // that works in it.
    tsy::testing::TempDir tmp;
    std::unique_ptr<ServerProcess> server;
    fs::path frame, base;
    Shapes shapes;
};

TEST_F(MaskEditPipes, APlusPinAddsItsShapeAndAMinusPinRemovesOne) {
    // The folders do not exist yet and the path has a doubled slash. The server must create the
    // folders and answer with the path in its normal form.
    const std::string out_text = (tmp.path() / "new" / "folder").string() + "//edited.png";
    // Pins are x, y. (140, 45) is the disc's centre and its label 1 adds; (95, 115) is the middle
    // of the green square (70 + 25, 95 + 20) and its label 0 removes.
    const Json answer = edit({{"image_path", frame.string()}, {"base_mask_path", base.string()},
                              {"points", {{140, 45}, {95, 115}}}, {"point_labels", {1, 0}},
                              {"output_path", out_text}},
                             1);
    ASSERT_TRUE(answer["success"].get<bool>()) << answer.dump();
    const fs::path written = tmp.path() / "new" / "folder" / "edited.png";
    EXPECT_EQ(answer["data"]["mask_path"], written.string());
    EXPECT_EQ(answer["data"]["applied"], Json({true, true}));
    const cv::Mat mask = cv::imread(written.string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(mask.type(), CV_8UC1);
    // Counts the pixels that are neither 0 nor 255; the written mask must be strictly two-valued.
    EXPECT_EQ(cv::countNonZero((mask != 0) & (mask != 255)), 0);
    // The mask comes from the model, so its outline may differ a little from the drawn shapes; an
    // overlap of 0.85 is enough.
    EXPECT_GE(iou(mask > 127, shapes.red | shapes.blue), 0.85);
    const cv::Mat before = cv::imread(base.string(), cv::IMREAD_GRAYSCALE) > 127;
    EXPECT_EQ(answer["data"]["changed_px"], cv::countNonZero(before != (mask > 127))) << "added and removed both count";
    // Without these two checks the count above could match even if the edit had only added or only
    // removed pixels.
    EXPECT_GT(cv::countNonZero(before & ~(mask > 127)), 0);
    EXPECT_GT(cv::countNonZero(~before & (mask > 127)), 0);

    // No pins, labels of another length: the mask comes back as it was.
    const Json same = edit({{"image_path", frame.string()}, {"base_mask_path", base.string()},
                            {"point_labels", {0}}, {"output_path", written.string()}},
                           2);
    ASSERT_TRUE(same["success"].get<bool>()) << same.dump();
    EXPECT_EQ(same["data"]["applied"], Json::array());
    EXPECT_EQ(same["data"]["changed_px"], 0);
}

TEST_F(MaskEditPipes, TheFeaturesOfTheLastFrameAreKept) {
    const fs::path other = tmp.path() / "frame.0002.png";
    draw_frame(other, 10);
    // The pin (30, 40) lies in the red square, and no labels are sent, so these edits also cover a
    // request without point_labels.
    auto params = [&](const fs::path& image) {
        return Json{{"image_path", image.string()}, {"base_mask_path", base.string()},
                    {"points", {{30, 40}}}, {"output_path", (tmp.path() / "out.png").string()}};
    };
    int id = 0;
    // Each pair is a frame and the encodings its edit should cost. The last pair shows that only
    // one frame is kept: going back to the first frame after the other one costs an encoding
    // again.
    for (const auto& [image, expected] : std::vector<std::pair<fs::path, int>>{
             {frame, 1}, {frame, 0}, {other, 1}, {frame, 1}}) {
        ASSERT_TRUE(edit(params(image), ++id)["success"].get<bool>());
        EXPECT_EQ(encodings(), expected) << "edit " << id;
    }
    // The path is unchanged but the disc has moved, so features looked up by path alone would be
    // stale here.
    draw_frame(frame, 20);  // rewritten under the same path
    ASSERT_TRUE(edit(params(frame), ++id)["success"].get<bool>());
    EXPECT_EQ(encodings(), 1) << "a rewritten frame";
    ASSERT_TRUE(call("invalidate_cache", Json::object(), ++id).back()["success"].get<bool>());
    ASSERT_TRUE(edit(params(frame), ++id)["success"].get<bool>());
    EXPECT_EQ(encodings(), 1) << "after invalidate_cache";
}

TEST_F(MaskEditPipes, FailuresBeforeAndAfterTheProgressEvent) {
    const Json full = {{"image_path", frame.string()}, {"base_mask_path", base.string()},
                       {"points", {{30, 40}}}, {"output_path", (tmp.path() / "out.png").string()}};
    struct Case {
        const char* name;
        Json params;
        // True when the failure is found only after the progress event has been sent.
        bool progress;
        std::string error;
    };
    auto without = [&](const char* key) {
        Json p = full;
        p.erase(key);
        return p;
    };
    Json nan_pin = full;
    nan_pin["points"] = Json::array({Json::array({std::numeric_limits<double>::quiet_NaN(), 3.0})});
    // A missing key is reported as its name in single quotes. The first three cases fail before
    // any progress event; the base mask is missed only after it.
    const std::vector<Case> cases = {
        {"no output path", without("output_path"), false, "'output_path'"},
        {"no image path", without("image_path"), false, "'image_path'"},
        {"a pin that is no number", nan_pin, false, "a pin's coordinates must be finite numbers"},
        {"no base mask", without("base_mask_path"), true, "'base_mask_path'"},
    };
    int id = 0;
    for (const auto& c : cases) {
        // The codec writes NaN as the token NaN, which the server's reader takes.
        server->send(tsy::json::dumps(Json{{"id", ++id}, {"command", "edit_frame_mask"}, {"params", c.params}}) + "\n");
        // A timeout gives an empty object, so the comparison below fails with the case's name
        // instead of the parser throwing.
        Json message = Json::parse(server->out->line(60s).value_or("{}"));
        if (c.progress) {
            EXPECT_EQ(message["type"], "progress") << c.name;
            message = Json::parse(server->out->line(60s).value_or("{}"));
        }
        // The whole message is compared, so an extra or missing field fails too.
        EXPECT_EQ(message, (Json{{"id", id}, {"type", "response"}, {"success", false}, {"data", {{"error", c.error}}}}))
            << c.name;
    }
    // None of the failed edits may leave an output file behind.
    EXPECT_FALSE(fs::exists(tmp.path() / "out.png"));
}

}  // namespace mask_edit_pipes_test
