// The image codecs opened at their first use give what the image library's own calls give,
// from any thread, however many ask at once while they are first opened.
#include "backend/base/clip/image_codecs.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

namespace image_codecs_test {

namespace codecs = tsy::image_codecs;

TEST(ImageCodecs, EncodeDecodeAndCanWriteAnswerAsTheLibrarysOwnCallsFromManyThreadsAtOnce) {
    cv::Mat picture(37, 53, CV_8UC3);
    cv::randu(picture, 0, 256);
    struct Case {
        std::string ext;
        std::vector<int> params;
    };
    const std::vector<Case> cases{{".png", {}}, {".jpg", {cv::IMWRITE_JPEG_QUALITY, 90}}, {".tif", {}}};
    // The first callers, all at once, wait for one opening.
    constexpr int THREADS = 8;
    std::vector<std::vector<std::vector<uchar>>> got(THREADS, std::vector<std::vector<uchar>>(cases.size()));
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t)
        threads.emplace_back([&, t] {
            for (std::size_t i = 0; i < cases.size(); ++i)
                codecs::encode(cases[i].ext, picture, got[t][i], cases[i].params);
        });
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].ext);
        std::vector<uchar> own;
        ASSERT_TRUE(cv::imencode(cases[i].ext, picture, own, cases[i].params));
        for (int t = 0; t < THREADS; ++t) EXPECT_EQ(got[t][i], own);
        const cv::Mat back = codecs::decode(own, cv::IMREAD_UNCHANGED);
        const cv::Mat own_back = cv::imdecode(own, cv::IMREAD_UNCHANGED);
        ASSERT_FALSE(back.empty());
        EXPECT_EQ(cv::norm(back, own_back, cv::NORM_INF), 0.0);
        EXPECT_TRUE(codecs::can_write("x" + cases[i].ext));
    }
    EXPECT_FALSE(codecs::can_write("x.nosuchformat"));
    // Bytes that are no picture decode to nothing, as the library's own decode gives.
    EXPECT_TRUE(codecs::decode(std::vector<uchar>{1, 2, 3, 4}, cv::IMREAD_UNCHANGED).empty());
}

}  // namespace image_codecs_test
