// Publishing tracked masks: the file and the frame_mask message with the same PNG bytes,
// the message's keys, a crop session's mask put back into its window, and a publication
// that fails on the queue's worker failing the run.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <optional>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/publish_queue.h"
#include "backend/base/tests/support.h"
#include "cli/maskserver/server.h"
#include "cli/maskserver/tests/recorded_emits.h"

namespace publishing_test {

namespace fs = std::filesystem;
namespace ms = tsy::maskserver;
using tsy::Json;

// Publishes straight through the server into a folder of the test's own and records the messages,
// so a file and its message can be compared.
class Publishing : public ::testing::Test {
protected:
    void SetUp() override {
        recorded_.emplace(sent);
    }
    void TearDown() override {
        recorded_.reset();
    }
    // The session's frame and the published frame differ by default (0 and 7), so a test sees
    // which one is used: the file name and the message take the published one.
    static ms::PublishItem item(cv::Mat mask, std::optional<fs::path> dir, std::int64_t obj = 3, std::int64_t frame = 0,
                                std::int64_t published = 7) {
        ms::PublishItem i;
        i.output_dir = std::move(dir);
        i.obj_id = obj;
        i.frame_idx = frame;
        i.orig_frame_idx = published;
        i.binary_mask = std::move(mask);
        return i;
    }
    // The names come out in the object's own order, so comparing this list checks the order of the
    // message's keys as well as their presence.
    static std::vector<std::string> keys(const Json& j) {
        std::vector<std::string> out;
        for (const auto& [k, v] : j.items()) out.push_back(k);
        return out;
    }

    tsy::testing::TempDir tmp;
    ms::SAM3Server server{"/ckpt"};
    std::vector<Json> sent;

private:
    std::optional<tsy::maskserver::test_support::RecordedEmits> recorded_;
};

TEST(Base64, TheStandardVectors) {
    const std::pair<const char*, const char*> cases[] = {{"", ""},         {"f", "Zg=="},         {"fo", "Zm8="},
                                                         {"foo", "Zm9v"},  {"foob", "Zm9vYg=="},  {"fooba", "Zm9vYmE="},
                                                         {"foobar", "Zm9vYmFy"}};
    for (const auto& [in, out] : cases) EXPECT_EQ(ms::detail::base64(in), out) << in;
    // The length is given because the middle byte is zero and would end a plain C string. Bytes
    // above 127 must be taken as unsigned to give this text.
    EXPECT_EQ(ms::detail::base64(std::string("\xff\x00\x80", 3)), "/wCA");
}

TEST_F(Publishing, TheFileAndTheMessageCarryTheSameBytes) {
    cv::Mat mask = cv::Mat::zeros(30, 40, CV_8U);
    mask(cv::Rect(10, 5, 20, 10)).setTo(255);
    ms::PublishItem i = item(mask, tmp.path());
    i.confidence = 0.99996;
    server._publish_obj_mask("run", i);
    ASSERT_EQ(sent.size(), 1u);
    const Json& m = sent[0];
    EXPECT_EQ(keys(m), (std::vector<std::string>{"id", "type", "frame_index", "obj_id", "mask_b64", "confidence", "bbox"}));
    EXPECT_EQ(m["id"], "run");
    EXPECT_EQ(m["type"], "frame_mask");
    EXPECT_EQ(m["frame_index"], 7);
    EXPECT_EQ(m["obj_id"], 3);
    // The confidence is rounded to four decimals at most, since a fifth would keep 0.99996, and it
    // stays a float: "1.0", not "1".
    EXPECT_EQ(tsy::json::dumps(m["confidence"]), "1.0");
    // The box is left, top, right, bottom as shares of the mask's size, with right and bottom one
    // past the last pixel: 10/40, 5/30, 30/40 and 15/30.
    EXPECT_EQ(m["bbox"], Json::array({0.25, 5.0 / 30.0, 0.75, 0.5}));
    const fs::path file = tmp.path() / ms::detail::published_mask_name(3, 7);
    EXPECT_EQ(ms::detail::base64(tsy::atomic_io::read_bytes(file)), m["mask_b64"]);
    // No temporary file may stay beside the finished one.
    EXPECT_FALSE(fs::exists(fs::path(file.string() + ".tmp")));
    EXPECT_EQ(cv::countNonZero(cv::imread(file.string(), cv::IMREAD_UNCHANGED) != mask), 0);
    // The same object and frame again: the file is replaced, a second message is sent.
    server._publish_obj_mask("run", item(cv::Mat::zeros(30, 40, CV_8U), tmp.path()));
    EXPECT_EQ(cv::countNonZero(cv::imread(file.string(), cv::IMREAD_UNCHANGED)), 0);
    EXPECT_EQ(sent.size(), 2u);
}

TEST_F(Publishing, OptionalKeysAndTheFolderlessMessage) {
    cv::Mat mask = cv::Mat::zeros(30, 40, CV_8U);
    // An empty mask has no box; no confidence, no key; no folder, no file.
    server._publish_obj_mask("r", item(mask, std::nullopt));
    // A folder that is set but empty counts as no folder.
    server._publish_obj_mask("r", item(mask, fs::path()));
    for (const Json& m : sent)
        EXPECT_EQ(keys(m), (std::vector<std::string>{"id", "type", "frame_index", "obj_id", "mask_b64"}));
    EXPECT_TRUE(fs::is_empty(tmp.path()));
}

TEST_F(Publishing, ACropSessionsMaskGoesBackIntoItsWindow) {
    auto g = std::make_shared<ms::SessionGeometry>();
    // The window's corners are inclusive: 10 to 109 is 100 columns and 20 to 219 is 200 rows. Its
    // key, 2, is the item's session frame, not the published frame 12.
    g->CROP_WINDOWS = ms::WindowsByFrame{{2, ms::CropWindow{10, 20, 109, 219}}};
    g->CROP_PLATE_SIZE = cv::Size(160, 240);
    g->CROP_INPUT = cv::Size(64, 64);
    ms::PublishItem cropped = item(cv::Mat(64, 64, CV_8U, cv::Scalar(255)), tmp.path(), 1, 2, 12);
    cropped.geometry = g;
    server._publish_obj_mask("r", cropped);
    const cv::Mat plate = cv::imread((tmp.path() / ms::detail::published_mask_name(1, 12)).string(), cv::IMREAD_UNCHANGED);
    ASSERT_EQ(plate.size(), cv::Size(160, 240));
    // The full 64 by 64 mask is stretched over the whole window. The same count inside the window
    // and on the plate shows that nothing lies outside it.
    EXPECT_EQ(cv::countNonZero(plate), 100 * 200);
    EXPECT_EQ(cv::countNonZero(plate(cv::Rect(10, 20, 100, 200))), 100 * 200);
    // The box is measured on the whole plate, not on the crop, and ends at 109 + 1 and 219 + 1.
    EXPECT_EQ(sent.back()["bbox"], Json::array({10.0 / 160.0, 20.0 / 240.0, 110.0 / 160.0, 220.0 / 240.0}));
}

TEST_F(Publishing, AFailingPublicationFailsTheRunAndNothingAfterItIsSent) {
    cv::Mat mask = cv::Mat::zeros(8, 8, CV_8U);
    // The queue hands each batch to the publishing function on its worker, so a failure there
    // cannot be thrown at the put that caused it.
    tsy::publish_queue::PublishQueue<ms::PublishBatch> queue(ms::make_publish_frame(server, "run"), "sam3-publish");
    queue.put({item(mask, tmp.path(), 1, 0, 0), item(mask, tmp.path(), 2, 0, 0)});
    // A folder that is not there: the write fails on the worker.
    // The failure comes back out of a later put or out of the close, whichever comes first.
    EXPECT_THROW(
        {
            queue.put({item(mask, tmp.path() / "gone", 1, 1, 1), item(mask, tmp.path(), 2, 1, 1)});
            queue.put({item(mask, tmp.path(), 1, 2, 2)});
            queue.close();
        },
        fs::filesystem_error);
    // Only the first batch's two messages exist. Object 1 of the second batch failed at its write
    // and sent nothing, so the file comes before the message, and object 2 of that batch was given
    // up with it.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[1]["obj_id"], 2);
    EXPECT_EQ(sent[1]["frame_index"], 0);
    // The third batch has a good folder, yet it is not written: the failure ends the run, not just
    // its own batch.
    EXPECT_FALSE(fs::exists(tmp.path() / ms::detail::published_mask_name(1, 2)));
}

}  // namespace publishing_test
