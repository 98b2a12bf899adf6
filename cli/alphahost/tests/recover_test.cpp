// The recover command: its refusals, the five outcomes of a frame, progress in item
// order, and the failures that end it.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "cli/alphahost/tests/host_fixture.h"

namespace recover_test {

using namespace host_fixture;

class Recover : public ::testing::Test {
protected:
    tsy::testing::TempDir tmp{"recover"};
    Host host{tmp.path()};

    void SetUp() override {
        // MEMatte: a soft edge from column 8 to 11; Vuro Vared: the same with strands (200)
        // further out at columns 12 and 13.
        cv::Mat mematte(16, 20, CV_8UC1, cv::Scalar(0));
        mematte.colRange(0, 8).setTo(255);
        mematte.colRange(8, 12).setTo(128);
        cv::Mat vuro = mematte.clone();
        vuro.colRange(12, 14).setTo(200);
        write("mematte.png", mematte);
        write("vuro.png", vuro);
        write("small_vuro.png", cv::Mat(8, 10, CV_8UC1, cv::Scalar(200)));
        write("same_vuro.png", mematte);
        cv::Mat hand(16, 20, CV_8UC1, cv::Scalar(0));
        hand.colRange(12, 20).setTo(255);  // the hand area covers the strands
        write("hand.png", hand);
    }
    void write(const std::string& name, const cv::Mat& m) { ASSERT_TRUE(cv::imwrite((tmp / name).string(), m)); }
    std::string p(const std::string& name) const { return (tmp / name).string(); }
    Json item(std::int64_t disk, bool mix, std::optional<std::string> vuro = std::nullopt) const {
        Json i{{"disk", disk}, {"mix", mix}, {"mematte", p("mematte.png")},
               {"recover", p("out/r." + std::to_string(disk) + ".png")}};
        if (vuro) i["vuro_vared"] = p(*vuro);
        return i;
    }
    std::string failure(const Json& params) {
        try {
            host.server->handle_recover("r", params);
        } catch (const std::exception& e) {
            return e.what();
        }
        return "no failure";
    }
};

TEST_F(Recover, RefusesBeforeItLooksAtItsItems) {
    EXPECT_EQ(failure(Json::object()), "recover before load");
    host.hold(std::make_shared<ah::FakeGradientEngine>());
    EXPECT_EQ(failure(Json{{"items", "not even a list"}}), "fake_gradient is not the strands mix; load strands_mix");
    host.hold(std::make_shared<ah::StrandsMixEngine>());  // not loaded: only the flag counts
    for (const Json& items : {Json(nullptr), Json::array(), Json(false)})
        EXPECT_EQ(failure(Json{{"items", items}}), "recover without frames");
    EXPECT_TRUE(host.records().empty());  // no event before a refusal
}

TEST_F(Recover, EachFrameGoesOneOfFiveWays) {
    host.hold(std::make_shared<ah::StrandsMixEngine>());
    Json declined = item(2, false);
    declined["recover"] = p("out/r.2.tif");  // another format: the frame is decoded and written here
    Json no_hand = item(5, true, "vuro.png");
    Json with_hand = item(6, true, "vuro.png");
    with_hand["hand"] = p("hand.png");
    with_hand["trimap"] = "";
    const Json items = Json::array({item(1, false), declined, item(3, true, "small_vuro.png"),
                                    item(4, true, "same_vuro.png"), no_hand, with_hand});
    host.server->handle_recover("r", Json{{"items", items}});
    EXPECT_EQ(host.answer()["frames"], 6);
    EXPECT_EQ(host.answer()["mixed"], 1);
    EXPECT_EQ(tsy::testing::keys_of(host.answer()), (std::vector<std::string>{"status", "frames", "mixed", "elapsed_sec"}));
    const auto progress = host.of_type("progress");
    ASSERT_EQ(progress.size(), 6u);
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(progress[k]["current"], k + 1);
        EXPECT_EQ(progress[k]["total"], 6);
        EXPECT_EQ(progress[k]["message"], "frame " + std::to_string(k + 1));
    }
    const cv::Mat mematte = cv::imread(p("mematte.png"), cv::IMREAD_UNCHANGED);
    auto out = [&](int disk, const char* ext = ".png") {
        return cv::imread(p("out/r." + std::to_string(disk) + ext), cv::IMREAD_UNCHANGED);
    };
    // Carried over, copied, mismatched (skipped), no change (skipped): MEMatte's alpha.
    EXPECT_EQ(tsy::testing::read_file(p("out/r.1.png")), tsy::testing::read_file(p("mematte.png")));
    EXPECT_EQ(cv::countNonZero(out(2, ".tif") != mematte), 0);
    EXPECT_EQ(cv::countNonZero(out(3) != mematte), 0);
    EXPECT_EQ(cv::countNonZero(out(4) != mematte), 0);
    // Mixed: the strands come back inside the edge band.
    EXPECT_EQ(out(5).at<uchar>(3, 12), 200);
    EXPECT_EQ(out(5).at<uchar>(3, 2), 255);
    // The hand area keeps MEMatte's alpha even where the strands are: skipped.
    EXPECT_EQ(out(6).at<uchar>(3, 12), 0);
    EXPECT_EQ(host.debug.get(), (std::vector<std::string>{"recover: frame 3 unreadable or mismatched, MEMatte kept",
                                                           "recover: frame 4 unreadable or mismatched, MEMatte kept",
                                                           "recover: frame 6 unreadable or mismatched, MEMatte kept"}));
}

TEST_F(Recover, AnUnreadableMEMatteFrameFailsTheCommand) {
    host.hold(std::make_shared<ah::StrandsMixEngine>());
    Json marked = item(7, true, "vuro.png");
    marked["mematte"] = p("gone.png");
    EXPECT_EQ(failure(Json{{"items", Json::array({marked})}}), "unreadable MEMatte frame 7");
    Json plain = item(8, false);
    plain.erase("mematte");
    EXPECT_EQ(failure(Json{{"items", Json::array({item(1, false), plain})}}), "unreadable MEMatte frame 8");
    Json no_disk = item(9, false);
    no_disk.erase("disk");
    EXPECT_EQ(failure(Json{{"items", Json::array({no_disk})}}), "'disk'");
}

}  // namespace recover_test
