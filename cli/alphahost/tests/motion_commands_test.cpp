// The trimap motion commands in process: the stop hook's activity mark, the lease given
// back on a failure, the walks' answer keyed by walk id, and the order of their checks.
#include <gtest/gtest.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/gpu/cpu_budget.h"
#include "cli/alphahost/tests/host_fixture.h"

namespace motion_commands_test {

using namespace host_fixture;

// Fixture of three identical 60 by 40 frames, drawn from a fixed seed so that runs are repeatable,
// and a mark image whose only set pixels are x 20 to 29, y 10 to 19.
class MotionCommands : public ::testing::Test {
protected:
    // Declared ahead of host, which is built from its path and so is also torn down first.
    tsy::testing::TempDir tmp{"motion"};
    Host host{tmp.path()};
    std::vector<std::string> frames;

    void SetUp() override {
        cv::Mat texture(40, 60, CV_8UC1);
        cv::RNG rng(11);
        rng.fill(texture, cv::RNG::UNIFORM, 0, 255);
        for (int k = 0; k < 3; ++k) {
            frames.push_back((tmp / ("f" + std::to_string(k) + ".png")).string());
            cv::imwrite(frames.back(), texture);
        }
        cv::Mat mark(40, 60, CV_8UC1, cv::Scalar(0));
        mark(cv::Rect(20, 10, 10, 10)).setTo(255);
        cv::imwrite((tmp / "mark.png").string(), mark);
    }
    // A request entry over frames 0 to 2; the id stays Json so that a test can pass a number.
    Json walk(const Json& id) const {
        return Json{{"id", id}, {"kind", "bg"}, {"marks", (tmp / "mark.png").string()}, {"start", 0}, {"stop", 2}};
    }
};

TEST_F(MotionCommands, TheStopHookMarksTheRequestActive) {
    const double before = host.server->last_activity();
    // The check below is strict, so the clock has to move on before the hook runs.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    host.server->_between_frames("r")();
    EXPECT_GT(host.server->last_activity(), before);
}

TEST_F(MotionCommands, AFailedPairGivesTheLeaseBack) {
    // Compared with a baseline, not zero, so the test does not depend on what else holds a lease.
    const int leased = tsy::cpu_budget::leased();
    // SetUp never writes gone.png, so the pair has a first frame but no second.
    const Json jobs = Json::array({Json{{"a", frames[0]}, {"b", (tmp / "gone.png").string()}, {"out", (tmp / "p.flo").string()}}});
    EXPECT_THROW(host.server->handle_trimap_flow("f", Json{{"jobs", jobs}, {"size", Json::array({60, 40})}}),
                 tsy::EngineError);
    EXPECT_EQ(tsy::cpu_budget::leased(), leased);
    EXPECT_EQ(host.of_type("stage").size(), 1u);  // the work had begun
    EXPECT_TRUE(host.of_type("response").empty());
    // A size that does not convert fails before the lease and any event.
    EXPECT_THROW(host.server->handle_trimap_flow("f", Json{{"jobs", jobs}, {"size", Json::array({"wide", 40})}}),
                 tsy::ValueError);
    // Still the one stage event from the first call, so the second added none.
    EXPECT_EQ(host.of_type("stage").size(), 1u);
}

TEST_F(MotionCommands, WalkEventsAreKeyedByTheWalksIdsAsText) {
    // The ids go in as the numbers 7 and 8 and come back as the keys "7" and "8". The width is
    // given as 60.7 for frames 60 pixels wide, and the request must still be answered.
    const Json params{{"walks", Json::array({walk(7), walk(8)})},
                      {"frames", Json::array({frames[0], frames[1], frames[2]})},
                      {"size", Json::array({60.7, 40})},
                      {"cache_dir", (tmp / "cache").string()},
                      {"out_dir", (tmp / "out").string()}};
    host.server->handle_trimap_guarded_walks("w", params);
    const Json answer = host.answer();
    EXPECT_EQ(tsy::testing::keys_of(answer), (std::vector<std::string>{"status", "events", "workers", "elapsed_sec"}));
    EXPECT_EQ(tsy::testing::keys_of(answer["events"]), (std::vector<std::string>{"7", "8"}));
    EXPECT_EQ(answer["events"]["7"].back(), (Json{{"frame", 2}, {"event", "done"}}));
    const auto progress = host.of_type("progress");
    // Fatal on a mismatch, because the next line indexes the second event.
    ASSERT_EQ(progress.size(), 2u);
    EXPECT_EQ(progress[1]["message"], "walk");

    // Without out_dir the request fails after its stage event, with the lease given back.
    const int leased = tsy::cpu_budget::leased();
    Json missing = params;
    missing.erase("out_dir");
    // Counted afresh, since the request that succeeded above may have left stage events of its
    // own.
    const std::size_t stages = host.of_type("stage").size();
    EXPECT_THROW(host.server->handle_trimap_guarded_walks("w2", missing), tsy::KeyError);
    EXPECT_EQ(host.of_type("stage").size(), stages + 1);
    EXPECT_EQ(tsy::cpu_budget::leased(), leased);
}

}  // namespace motion_commands_test
