// Reading a batch of sequence frames under the decode options, through a frame store,
// side by side on any number of cores, and the file identity that tells a store's entry
// is stale.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/frame_sequence.h"
#include "backend/base/clip/frame_store.h"
#include "backend/base/core/errors.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/tests/support.h"

namespace frame_sequence_test {

namespace fsq = tsy::frame_sequence;
using tsy::Json;

TEST(FrameSequence, DecodeOptions) {
    tsy::testing::TempDir tmp{"frames"};
    cv::imwrite((tmp / "a.png").string(), cv::Mat(2, 3, CV_8UC3, cv::Scalar(0, 51, 255)));
    cv::imwrite((tmp / "g.png").string(), cv::Mat(2, 3, CV_8UC1, cv::Scalar(102)));
    const auto eight = fsq::load_sequence_frames(tmp.path().string(), {"a.png", "g.png"});
    ASSERT_EQ(eight.size(), 2u);
    EXPECT_EQ(eight[0].first, "a.png");
    EXPECT_EQ(eight[0].second.type(), CV_8UC3);
    EXPECT_EQ(eight[1].second.type(), CV_8UC3);  // grey comes as three channels
    const auto floats = fsq::load_sequence_frames(tmp.path().string(), {"a.png"}, {.as_float32 = true});
    ASSERT_EQ(floats[0].second.type(), CV_32FC3);
    EXPECT_FLOAT_EQ(floats[0].second.at<cv::Vec3f>(0, 0)[1], 0.2f);
    EXPECT_FLOAT_EQ(floats[0].second.at<cv::Vec3f>(0, 0)[2], 1.0f);

    // Frames flagged linear: the sRGB curve (0.2 linear reads about 0.48), and the
    // highlight roll-off that keeps 1.0 below the clip.
    const auto curved =
        fsq::load_sequence_frames(tmp.path().string(), {"a.png"}, {.is_exr_sequence = true, .gamma_correct_exr = true});
    EXPECT_NEAR(curved[0].second.at<cv::Vec3b>(0, 0)[1], 124, 1);
    const auto rolled = fsq::load_sequence_frames(tmp.path().string(), {"a.png"},
                                                  {.as_float32 = true, .is_exr_sequence = true,
                                                   .highlight_rolloff = Json(0.5)});
    EXPECT_NEAR(rolled[0].second.at<cv::Vec3f>(0, 0)[2], 0.816, 0.001);
    EXPECT_FLOAT_EQ(rolled[0].second.at<cv::Vec3f>(0, 0)[1], 0.2f);  // below the knee: unchanged
    EXPECT_THROW(fsq::load_sequence_frames(tmp.path().string(), {"a.png"}, {.highlight_rolloff = Json("soft")}),
                 tsy::ValueError);
    try {
        fsq::load_sequence_frames(tmp.path().string(), {"a.png", "gone.png"});
        ADD_FAILURE() << "no failure";
    } catch (const tsy::EngineError& e) {
        EXPECT_EQ(std::string(e.what()), "could not read frame " + (tmp / "gone.png").string());
    }
}

TEST(FrameSequence, AStoreDecodesAFrameOnce) {
    tsy::testing::TempDir tmp{"frames"};
    const auto path = tmp / "a.png";
    cv::imwrite(path.string(), cv::Mat(2, 2, CV_8UC3, cv::Scalar(1, 2, 3)));
    auto store = std::make_shared<tsy::frame_store::FrameStore>(1 << 20);
    const fsq::DecodeOptions options{.frame_store = store};
    fsq::load_sequence_frames(tmp.path().string(), {"a.png"}, options);
    fsq::load_sequence_frames(tmp.path().string(), {"a.png"}, options);
    EXPECT_EQ(store->stats()["misses"], 1);
    EXPECT_EQ(store->stats()["hits"], 1);

}

// A batch decoded side by side comes back in the order of its names, each frame as it
// decodes alone, whatever the cores; of two files that do not decode, the first in order
// is named.
TEST(FrameSequence, ABatchDecodedSideBySideKeepsItsOrderAndItsFirstFailure) {
    tsy::testing::TempDir tmp{"frames"};
    std::vector<std::string> names;
    for (int i = 0; i < 12; ++i) {
        names.push_back("f" + std::to_string(i) + ".png");
        cv::imwrite((tmp / names.back()).string(), cv::Mat(5, 7, CV_8UC3, cv::Scalar(i, 2 * i, 3 * i)));
    }
    tsy::testing::write_file(tmp / "broken.png", "not a picture");
    std::vector<std::string> failing = names;
    failing.insert(failing.begin() + 9, "gone.png");
    failing.insert(failing.begin() + 4, "broken.png");
    for (const char* cores : {"1", "4", "12"}) {
        SCOPED_TRACE(std::string(cores) + " cores");
        tsy::testing::ScopedEnv budget(tsy::cpu_budget::CPU_THREADS_SETTING_ENV, cores);
        const auto frames = fsq::load_sequence_frames(tmp.path().string(), names);
        ASSERT_EQ(frames.size(), names.size());
        for (std::size_t i = 0; i < names.size(); ++i) {
            EXPECT_EQ(frames[i].first, names[i]);
            EXPECT_EQ(frames[i].second.at<cv::Vec3b>(4, 6), cv::Vec3b(i, 2 * i, 3 * i)) << names[i];
        }
        try {
            fsq::load_sequence_frames(tmp.path().string(), failing);
            ADD_FAILURE() << "no failure";
        } catch (const tsy::EngineError& e) {
            EXPECT_EQ(std::string(e.what()), "could not read frame " + (tmp / "broken.png").string());
        }
    }
}

// A frame cut to a part is the whole frame's decode cut there, for every kind of still
// (a PNG of 8-bit grey, colour or colour with alpha is decoded down to the part's last row,
// any other still whole), at both depths, with the whole picture's size beside it; a part
// reaching past the picture keeps what lies within it.
TEST(FrameSequence, AFrameCutToAPartIsTheWholeFramesDecodeCutThere) {
    tsy::testing::TempDir tmp{"frames"};
    cv::RNG rng(7);
    const auto noise = [&](int type) {
        cv::Mat m(48, 64, type);
        rng.fill(m, cv::RNG::UNIFORM, 0, CV_MAT_DEPTH(type) == CV_16U ? 65536 : 256);
        return m;
    };
    const std::vector<std::pair<std::string, cv::Mat>> stills{
        {"grey.png", noise(CV_8UC1)},   {"colour.png", noise(CV_8UC3)}, {"alpha.png", noise(CV_8UC4)},
        {"deep.png", noise(CV_16UC3)},  {"photo.jpg", noise(CV_8UC3)},
    };
    const std::vector<cv::Rect> parts{{0, 0, 64, 48}, {0, 0, 10, 1}, {17, 9, 21, 30}, {5, 47, 40, 1},
                                      {50, 40, 30, 30}};
    for (const auto& [name, picture] : stills) {
        const auto path = tmp / name;
        ASSERT_TRUE(cv::imwrite(path.string(), picture));
        for (const bool as_float : {false, true}) {
            const fsq::DecodeOptions options{.as_float32 = as_float};
            const cv::Mat whole = fsq::decode_frame(path, options);
            for (const cv::Rect& part : parts) {
                SCOPED_TRACE(name + (as_float ? " as floats, part " : ", part ") + std::to_string(part.x) + "," +
                             std::to_string(part.y) + " " + std::to_string(part.width) + "x" +
                             std::to_string(part.height));
                cv::Size size;
                const cv::Mat cut = fsq::decode_frame_part(path, options, part, size);
                EXPECT_EQ(size, cv::Size(64, 48));
                const cv::Mat expected = whole(part & cv::Rect(0, 0, 64, 48));
                ASSERT_EQ(cut.size(), expected.size());
                ASSERT_EQ(cut.type(), expected.type());
                EXPECT_EQ(cv::norm(cut, expected, cv::NORM_INF), 0);
            }
        }
    }
}

// The rows below a PNG frame's part are not read: a file cut short below the part still
// gives the part, while the whole frame, or a part reaching into the missing rows, is
// refused naming the file.
TEST(FrameSequence, AFramesPartNeedsNoRowBelowIt) {
    tsy::testing::TempDir tmp{"frames"};
    cv::Mat picture(200, 64, CV_8UC3);
    cv::RNG(3).fill(picture, cv::RNG::UNIFORM, 0, 256);
    ASSERT_TRUE(cv::imwrite((tmp / "full.png").string(), picture));
    const std::string bytes = tsy::testing::read_file(tmp / "full.png");
    const auto path = tmp / "short.png";
    tsy::testing::write_file(path, bytes.substr(0, bytes.size() / 2));
    cv::Size size;
    const cv::Mat top = fsq::decode_frame_part(path, {}, {8, 20, 30, 40}, size);
    EXPECT_EQ(size, cv::Size(64, 200));
    EXPECT_EQ(cv::norm(top, picture(cv::Rect(8, 20, 30, 40)), cv::NORM_INF), 0);
    const std::string refused = "could not read frame " + path.string();
    try {
        fsq::decode_frame_part(path, {}, {8, 150, 30, 40}, size);
        ADD_FAILURE() << "no failure";
    } catch (const tsy::EngineError& e) {
        EXPECT_EQ(std::string(e.what()), refused);
    }
    try {
        fsq::decode_frame(path, {});
        ADD_FAILURE() << "no failure";
    } catch (const tsy::EngineError& e) {
        EXPECT_EQ(std::string(e.what()), refused);
    }
}

}  // namespace frame_sequence_test
