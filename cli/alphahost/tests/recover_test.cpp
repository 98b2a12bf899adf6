// The recover command: its refusals, the five outcomes of a frame, progress in item
// order, and the failures that end it.
#include <functional>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/held_folder.h"
#include "cli/alphahost/review_maps.h"
#include "cli/alphahost/tests/host_fixture.h"
#include "backend/base/tests/link_swaps.h"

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


// A colleague on a shared project, or the sender of a received one: the review frames'
// folder swapped for a link to a folder outside once the command holds it, a link planted
// ahead at a review frame's name, a MEMatte or Vuro Vared frame that is a link to a picture
// outside. Nothing outside changes; a matte read through a link is refused naming it.
TEST_F(Recover, NoFolderOrNameOfTheReviewFramesLeadsThemOutsideAndNoLinkedMatteIsRead) {
    host.hold(std::make_shared<ah::StrandsMixEngine>());
    const fs::path outside = tmp / "outside";
    write("outside_picture.png", cv::Mat(16, 20, CV_8UC1, cv::Scalar(77)));
    fs::create_directories(outside);
    fs::copy_file(tmp / "outside_picture.png", outside / "r.1.png");
    fs::copy_file(tmp / "outside_picture.png", outside / "picture.png");
    const auto before = tsy::testing::tree_of(outside);
    struct Case {
        const char* name;
        std::function<Json()> items;  // the command's items, after the colleague acted
        std::string refused;          // what the refusal names; "" when the command completes
    };
    const Case cases[] = {
        {"the review folder swapped once held",
         [&] {
             // As the command does first: its folders held, then swapped under it.
             const auto held = tsy::matte_review::review_maps::hold_folders({p("out/r.1.png")});
             fs::rename(tmp / "out", tmp / "out.aside");
             fs::create_directory_symlink(outside, tmp / "out");
             EXPECT_TRUE(tsy::matte_review::review_maps::carry_base(p("mematte.png"), p("out/r.1.png")));
             EXPECT_TRUE(tsy::matte_review::review_maps::write_recover(p("out/r.2.png"), cv::Mat(16, 20, CV_8UC1, cv::Scalar(9))));
             EXPECT_TRUE(fs::exists(tmp / "out.aside/r.1.png"));
             EXPECT_TRUE(fs::exists(tmp / "out.aside/r.2.png"));
             return Json::array();
         },
         ""},
        {"a link planted ahead at a review frame's name",
         [&] {
             fs::create_directories(tmp / "out");
             fs::create_symlink(outside / "r.1.png", tmp / "out/r.1.png");
             return Json::array({item(1, false), item(2, true, "vuro.png")});
         },
         ""},
        {"the MEMatte frame a link to a picture outside",
         [&] {
             fs::create_symlink(outside / "picture.png", tmp / "linked_mematte.png");
             Json i = item(1, false);
             i["mematte"] = p("linked_mematte.png");
             return Json::array({i});
         },
         "linked_mematte.png"},
        {"the MEMatte frame of a mix a link to a picture outside",
         [&] {
             fs::create_symlink(outside / "picture.png", tmp / "linked_mematte.png");
             Json i = item(1, true, "vuro.png");
             i["mematte"] = p("linked_mematte.png");
             return Json::array({i});
         },
         "linked_mematte.png"},
        {"the hand area a link to a picture outside",
         [&] {
             fs::create_symlink(outside / "picture.png", tmp / "linked_hand.png");
             Json i = item(1, true, "vuro.png");
             i["hand"] = p("linked_hand.png");
             return Json::array({i});
         },
         "linked_hand.png"},
        {"the Vuro Vared frame a link to a picture outside",
         [&] {
             fs::create_symlink(outside / "picture.png", tmp / "linked_vuro.png");
             return Json::array({item(1, true, "linked_vuro.png")});
         },
         "linked_vuro.png"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* leftover : {"out", "out.aside", "linked_mematte.png", "linked_vuro.png", "linked_hand.png"}) {
            std::error_code ec;
            if (fs::is_symlink(fs::symlink_status(tmp / leftover))) fs::remove(tmp / leftover, ec);
            else fs::remove_all(tmp / leftover, ec);
        }
        const Json items = c.items();
        if (!items.empty()) {
            const std::string refusal = failure(Json{{"items", items}});
            if (c.refused.empty()) {
                EXPECT_EQ(refusal, "no failure");
                EXPECT_FALSE(fs::is_symlink(fs::symlink_status(tmp / "out/r.1.png")));
                EXPECT_EQ(tsy::testing::read_file(tmp / "out/r.1.png"), tsy::testing::read_file(tmp / "mematte.png"));
            } else {
                EXPECT_NE(refusal.find(p(c.refused)), std::string::npos) << refusal;
                EXPECT_FALSE(fs::exists(tmp / "out/r.1.png"));
            }
        }
        EXPECT_EQ(tsy::testing::tree_of(outside), before);
    }
}

}  // namespace recover_test
