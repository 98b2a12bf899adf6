// The segment-frame commands over real pipes, on frames the test draws (coloured shapes on
// a textured grey ground) with the setup program's checkpoint: the union mask and its
// count, the per-detection files with scores and boxes, a phrase that matches nothing, the
// encoder cache's hits and a rewritten frame, and the threshold handed to the processor.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <thread>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/json.h"
#include "backend/base/tests/support.h"
#include "cli/maskserver/tests/server_process.h"
#include "engines/segmentation/model_folder.h"

namespace segment_frame_pipes_test {

namespace fs = std::filesystem;
using tsy::Json;
using tsy::testing::ServerProcess;
using namespace std::chrono_literals;

// A 320 x 240 frame: grey noise, a red square and a red disc, a blue bar. `shift` moves
// the red shapes (a rewritten frame). Gives the red shapes' mask (255 inside).
cv::Mat draw_frame(const fs::path& path, int shift = 0) {
    std::mt19937 rng(7);
    std::uniform_int_distribution<int> grey(80, 170);
    std::uniform_int_distribution<int> jitter(-6, 6);
    cv::Mat bgr(240, 320, CV_8UC3);
    for (int y = 0; y < bgr.rows; ++y)
        for (int x = 0; x < bgr.cols; ++x) {
            const int g = grey(rng);
            bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(cv::saturate_cast<uchar>(g + jitter(rng)),
                                                cv::saturate_cast<uchar>(g + jitter(rng)),
                                                cv::saturate_cast<uchar>(g + jitter(rng)));
        }
    cv::Mat red = cv::Mat::zeros(bgr.size(), CV_8U);
    cv::rectangle(red, cv::Rect(40 + shift, 40, 80, 80), 255, cv::FILLED);
    cv::circle(red, cv::Point(230, 150 + shift), 40, 255, cv::FILLED);
    for (int y = 0; y < bgr.rows; ++y)
        for (int x = 0; x < bgr.cols; ++x)
            if (red.at<uchar>(y, x)) bgr.at<cv::Vec3b>(y, x) = cv::Vec3b(30 + jitter(rng) + 6, 30, 215 + jitter(rng));
    cv::rectangle(bgr, cv::Rect(150, 200, 120, 20), cv::Scalar(200, 60, 20), cv::FILLED);
    cv::imwrite(path.string(), bgr);
    return red;
}

double iou(const cv::Mat& a, const cv::Mat& b) {
    const double inter = cv::countNonZero(a & b);
    const double uni = cv::countNonZero(a | b);
    return uni == 0 ? 1.0 : inter / uni;
}

class SegmentFramePipes : public ::testing::Test {
protected:
    void SetUp() override {
        const fs::path checkpoint = tsy::segmentation::write_model_folder(tmp.path() / "models");
        fs::create_directories(work);
        server = std::make_unique<ServerProcess>(
            tmp.path(), std::vector<std::string>{"--checkpoint-dir", checkpoint.parent_path().string()}, work);
        ASSERT_EQ(server->answer(), R"({"type": "server_ready"})");
        frame = tmp.path() / "frame.0001.png";
        red = draw_frame(frame);
    }

    // The response to one request, after the one progress message it must send.
    Json call(const Json& params, const std::string& command, int id) {
        server->send(Json{{"id", id}, {"command", command}, {"params", params}}.dump() + "\n");
        Json message = Json::parse(server->answer());
        if (message.value("type", "") == "progress") {
            EXPECT_EQ(message["message"], "Segmenting...");
            message = Json::parse(server->answer());
        }
        return message;
    }
    // The diagnostic lines written so far (the server writes them before it answers).
    std::vector<std::string> diagnostics() {
        std::vector<std::string> lines;
        while (auto line = server->err->line(300ms)) lines.push_back(*line);
        return lines;
    }
    static int count_holding(const std::vector<std::string>& lines, const std::string& part) {
        int n = 0;
        for (const auto& l : lines) n += l.find(part) != std::string::npos;
        return n;
    }

    tsy::testing::TempDir tmp;
    const fs::path work = tmp.path() / "work";  // the server's working folder
    std::unique_ptr<ServerProcess> server;
    fs::path frame;
    cv::Mat red;
};

TEST_F(SegmentFramePipes, UnionMaskCountAndTheEncoderCache) {
    const fs::path out = tmp.path() / "masks" / "red.png";
    const Json params = {{"image_path", frame.string()}, {"prompt", "red"}, {"threshold", 0.4},
                         {"output_path", out.string()}};
    const Json answer = call(params, "segment_frame", 1);
    ASSERT_TRUE(answer["success"].get<bool>()) << answer.dump();
    EXPECT_EQ(answer["data"], (Json{{"mask_path", out.string()}, {"masks_found", 2}}));
    const cv::Mat mask = cv::imread(out.string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(mask.type(), CV_8UC1);
    EXPECT_EQ(cv::countNonZero((mask != 0) & (mask != 255)), 0) << "0 and 255 only";
    EXPECT_GE(iou(mask > 127, red > 127), 0.9);
    auto lines = diagnostics();
    EXPECT_EQ(count_holding(lines, "[ENCODER CACHE] STORED key=sf:" + frame.string() + ", size=1"), 1);
    EXPECT_EQ(count_holding(lines, "confidence threshold: 0.5 -> 0.4"), 1);

    // The same frame again: answered from the cache; the threshold is already in place.
    ASSERT_TRUE(call(params, "segment_frame", 2)["success"].get<bool>());
    lines = diagnostics();
    EXPECT_EQ(count_holding(lines, "[ENCODER CACHE] HIT key=sf:" + frame.string()), 1);
    EXPECT_EQ(count_holding(lines, "confidence threshold: "), 0);

    // Rewritten under the same path: encoded again, and the mask follows the new picture.
    const cv::Mat moved = draw_frame(frame, 30);
    ASSERT_TRUE(call(params, "segment_frame", 3)["success"].get<bool>());
    lines = diagnostics();
    EXPECT_EQ(count_holding(lines, "[ENCODER CACHE] HIT"), 0);
    EXPECT_EQ(count_holding(lines, "[ENCODER CACHE] STORED key=sf:" + frame.string() + ", size=1"), 1);
    EXPECT_GE(iou(cv::imread(out.string(), cv::IMREAD_GRAYSCALE) > 127, moved > 127), 0.9);
}

// A frame rewritten in place with as many bytes and its modification time put back (what
// cp -p, rsync -t --inplace or a restore leave) is a new picture to the encoder cache.
TEST_F(SegmentFramePipes, AFrameRewrittenWithItsTimePutBackIsEncodedAgain) {
    const fs::path bmp = tmp.path() / "frame.0002.bmp";  // an uncompressed frame: its size never changes
    draw_frame(bmp);
    const fs::path out = tmp.path() / "masks" / "restored.png";
    const Json params = {{"image_path", bmp.string()}, {"prompt", "red"}, {"output_path", out.string()}};
    ASSERT_TRUE(call(params, "segment_frame", 1)["success"].get<bool>());
    const auto size = fs::file_size(bmp);
    const auto mtime = fs::last_write_time(bmp);
    // The file system's clock moves in ticks of a few milliseconds: the rewrite falls in a later one.
    std::this_thread::sleep_for(30ms);
    const cv::Mat moved = draw_frame(bmp, 30);
    fs::last_write_time(bmp, mtime);
    ASSERT_EQ(fs::file_size(bmp), size);
    ASSERT_TRUE(call(params, "segment_frame", 2)["success"].get<bool>());
    EXPECT_EQ(count_holding(diagnostics(), "[ENCODER CACHE] HIT"), 0);
    EXPECT_GE(iou(cv::imread(out.string(), cv::IMREAD_GRAYSCALE) > 127, moved > 127), 0.9);
}

TEST_F(SegmentFramePipes, OneFilePerDetectionWithScoresAndBoxes) {
    const fs::path dir = tmp.path() / "objects";
    const Json answer = call({{"image_path", frame.string()}, {"prompt", "red"}, {"output_dir", dir.string()},
                              {"frame_index", 7}, {"threshold", 0.4}},
                             "segment_frame_multi", 1);
    ASSERT_TRUE(answer["success"].get<bool>()) << answer.dump();
    const Json& objects = answer["data"]["objects"];
    ASSERT_EQ(objects.size(), 2u) << answer.dump();
    cv::Mat both = cv::Mat::zeros(red.size(), CV_8U);
    for (std::size_t i = 0; i < objects.size(); ++i) {
        const Json& o = objects[i];
        EXPECT_EQ(o["obj_id"], static_cast<int>(i));
        const double score = o["score"].get<double>();
        EXPECT_GE(score, 0.4);
        EXPECT_EQ(std::round(score * 10000.0) / 10000.0, score) << "four places";
        EXPECT_EQ(o["mask_path"], (dir / ("obj_" + std::to_string(i) + ".0007.png")).string());
        ASSERT_EQ(o["bbox"].size(), 4u);
        const cv::Mat m = cv::imread(o["mask_path"].get<std::string>(), cv::IMREAD_GRAYSCALE);
        ASSERT_FALSE(m.empty());
        const cv::Rect box = cv::boundingRect(m > 127);
        EXPECT_NEAR(o["bbox"][0].get<double>(), box.x, 2.0);
        EXPECT_NEAR(o["bbox"][3].get<double>(), box.y + box.height, 2.0);
        both |= m;
    }
    EXPECT_GE(iou(both > 127, red > 127), 0.9);
    EXPECT_NE(objects[0]["mask_path"], objects[1]["mask_path"]);
    // Its own cache key: the frame is encoded once more for this command.
    EXPECT_EQ(count_holding(diagnostics(), "[ENCODER CACHE] STORED key=mt:" + frame.string()), 1);
}

TEST_F(SegmentFramePipes, APhraseThatMatchesNothing) {
    const fs::path out = tmp.path() / "none" / "green.png";
    const Json single = call({{"image_path", frame.string()}, {"prompt", "green"}, {"output_path", out.string()}},
                             "segment_frame", 1);
    ASSERT_TRUE(single["success"].get<bool>()) << single.dump();
    EXPECT_EQ(single["data"]["masks_found"], 0);
    const cv::Mat mask = cv::imread(out.string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(mask.size(), red.size());
    EXPECT_EQ(cv::countNonZero(mask), 0);

    const fs::path dir = tmp.path() / "none" / "objects";
    const Json multi = call({{"image_path", frame.string()}, {"prompt", "green"}, {"output_dir", dir.string()}},
                            "segment_frame_multi", 2);
    ASSERT_TRUE(multi["success"].get<bool>()) << multi.dump();
    EXPECT_EQ(multi["data"], Json::parse(R"({"objects": []})"));
    EXPECT_TRUE(fs::is_directory(dir));

    const Json missing = call({{"image_path", (tmp.path() / "absent.png").string()}, {"prompt", "red"},
                               {"output_path", out.string()}},
                              "segment_frame", 3);
    EXPECT_FALSE(missing["success"].get<bool>());
    EXPECT_NE(missing["data"]["error"].get<std::string>().find("absent.png"), std::string::npos) << missing.dump();
}

TEST_F(SegmentFramePipes, AFailureWhosePathReadsLikeADeviceFaultKeepsTheServer) {
    // The phrases of a lost card inside a request's own path are no word from the device.
    const fs::path out = tmp.path() / "masks" / "red.png";
    ASSERT_TRUE(call({{"image_path", frame.string()}, {"prompt", "red"}, {"output_path", out.string()}}, "segment_frame",
                     1)["success"]
                    .get<bool>());
    int id = 2;
    for (const char* folder : {"misaligned address", "gpu is lost", "device-side assert"}) {
        const fs::path image = tmp.path() / folder / "plate_0001.png";
        const Json failed =
            call({{"image_path", image.string()}, {"prompt", "red"}, {"output_path", out.string()}}, "segment_frame", id++);
        EXPECT_EQ(failed["data"]["error"], "cannot read the image " + image.string()) << failed.dump();
        server->send(Json{{"id", id}, {"command", "ping"}}.dump() + "\n");
        EXPECT_EQ(server->answer(), R"({"id": )" + std::to_string(id) +
                                        R"(, "type": "response", "success": true, "data": {"status": "ok", "model_loaded": "image_text"}})")
            << folder;
        ++id;
    }
    // The image state of the first request is still cached: the models stayed loaded.
    ASSERT_TRUE(call({{"image_path", frame.string()}, {"prompt", "red"}, {"output_path", out.string()}}, "segment_frame",
                     id)["success"]
                    .get<bool>());
    EXPECT_EQ(count_holding(diagnostics(), "[ENCODER CACHE] HIT key=sf:" + frame.string()), 1);
}

TEST_F(SegmentFramePipes, OutputPathsThatAreNoTextAreRefusedAndNothingIsWritten) {
    struct Case {
        const char* value;  // JSON
        const char* shown;
    };
    const Case cases[] = {{"null", "None"}, {"7", "7"}, {"true", "True"}, {R"(["a"])", "['a']"}};
    int id = 1;
    for (const Case& c : cases) {
        const Json value = Json::parse(c.value);
        const Json multi = call({{"image_path", frame.string()}, {"prompt", "red"}, {"output_dir", value}, {"threshold", 0.4}},
                                "segment_frame_multi", id++);
        EXPECT_EQ(multi["data"], Json({{"error", std::string("output_dir must be a folder path (text), not ") + c.shown}}))
            << multi.dump();
        const Json single =
            call({{"image_path", frame.string()}, {"prompt", "red"}, {"output_path", value}}, "segment_frame", id++);
        EXPECT_EQ(single["data"], Json({{"error", std::string("output_path must be a file path (text), not ") + c.shown}}))
            << single.dump();
    }
    EXPECT_TRUE(fs::is_empty(work));
}

}  // namespace segment_frame_pipes_test
