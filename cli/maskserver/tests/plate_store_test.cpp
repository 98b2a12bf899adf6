/*
 * Checks how decoded plates are shared through one store that is made on first use and dropped on
 * release. Each test asks for plates by path; the store decodes a file the first time and hands
 * out the same pixels afterwards. Releasing returns the store's statistics, and the next request
 * starts an empty one. The last test has many threads make that first request together.
 */
#include "cli/maskserver/plate_store.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/errors.h"
#include "backend/base/tests/support.h"
#include "png_fixtures.h"

namespace plate_store_test {

namespace ms = tsy::maskserver;
namespace fs = std::filesystem;
using tsy::testing::TempDir;

TEST(PlateStore, OneStoreUntilReleased) {
    ms::PlateStore plates;
    // With no store made yet there is nothing to release, so the result is empty; the same holds
    // for a second release in a row.
    EXPECT_FALSE(plates._release_plate_store());
    const auto first = plates._plate_store();
    EXPECT_EQ(plates._plate_store(), first);
    const auto stats = plates._release_plate_store();
    ASSERT_TRUE(stats);
    EXPECT_TRUE(stats->is_object());
    EXPECT_FALSE(stats->empty());
    EXPECT_FALSE(plates._release_plate_store());
    const auto second = plates._plate_store();
    EXPECT_NE(second, first);
    EXPECT_EQ(second->stats()["entries"], 0);
}

TEST(PlateStore, PlatesOfEveryPixelFormatDecodeToRgb) {
    TempDir dir;
    cv::Mat grey(6, 8, CV_8U, cv::Scalar(90));
    cv::imwrite((dir / "grey.png").string(), grey);
    // The alpha is dropped, not blended in: the expected red stays 255, not about 128.
    cv::Mat rgba(6, 8, CV_8UC4, cv::Scalar(0, 0, 255, 128));  // B, G, R, A: red, half transparent
    cv::imwrite((dir / "rgba.png").string(), rgba);
    // All 48 pixels (8 x 6) hold index 1, so the plate must show the second palette entry.
    tsy::testing::write_palette_png(dir / "palette.png", 8, 6, std::vector<std::uint8_t>(48, 1),
                                    {{{0, 0, 0}}, {{10, 200, 30}}});
    struct Case {
        const char* name;
        cv::Vec3b rgb;
    };
    const Case cases[] = {
        {"grey.png", {90, 90, 90}},
        {"rgba.png", {255, 0, 0}},
        {"palette.png", {10, 200, 30}},
    };
    ms::PlateStore plates;
    for (const auto& c : cases) {
        const cv::Mat plate = plates._decoded_plate(dir / c.name);
        EXPECT_EQ(plate.type(), CV_8UC3) << c.name;
        // cv::Size is width, height, while the Mats above were made as rows, columns.
        EXPECT_EQ(plate.size(), cv::Size(8, 6)) << c.name;
        EXPECT_EQ(plate.at<cv::Vec3b>(3, 4), c.rgb) << c.name;
    }
}

TEST(PlateStore, APlateIsDecodedOnceWhileTheStoreHoldsIt) {
    TempDir dir;
    cv::imwrite((dir / "f.png").string(), cv::Mat(4, 4, CV_8UC3, cv::Scalar(1, 2, 3)));
    ms::PlateStore plates;
    const cv::Mat a = plates._decoded_plate(dir / "f.png");
    const cv::Mat b = plates._decoded_plate(dir / "f.png");
    // Equal data pointers mean that both calls share one buffer, not two equal copies.
    EXPECT_EQ(a.data, b.data);
    EXPECT_EQ(plates._plate_store()->stats()["misses"], 1);
    plates._release_plate_store();
    EXPECT_NE(plates._decoded_plate(dir / "f.png").data, a.data);
}

TEST(PlateStore, UnreadablePlatesFail) {
    TempDir dir;
    ms::PlateStore plates;
    // A missing file and one that cannot be decoded fail with different types; the second must
    // also name the file.
    EXPECT_THROW(plates._decoded_plate(dir / "missing.png"), fs::filesystem_error);
    tsy::testing::write_file(dir / "broken.png", "not a picture");
    try {
        plates._decoded_plate(dir / "broken.png");
        ADD_FAILURE() << "no error";
    } catch (const tsy::ValueError& e) {
        EXPECT_NE(std::string(e.what()).find("broken.png"), std::string::npos) << e.what();
    }
}

TEST(PlateStore, ConcurrentFirstUsesMakeOneStore) {
    TempDir dir;
    const int n = 12;
    // Height and colour both depend on i, so a plate delivered to the wrong thread would be
    // noticed.
    for (int i = 0; i < n; ++i)
        cv::imwrite((dir / (std::to_string(i) + ".png")).string(), cv::Mat(4 + i, 5, CV_8UC3, cv::Scalar::all(i)));
    std::atomic<int> made{0};
    ms::PlateStore plates([&] {
        ++made;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));  // widen the window for a second maker
        return std::make_shared<tsy::frame_store::FrameStore>(std::int64_t{1} << 24);
    });
    // Sized before the threads start, so each writes only its own element and needs no lock.
    std::vector<cv::Mat> got(n);
    std::vector<std::thread> threads;
    for (int i = 0; i < n; ++i)
        threads.emplace_back([&, i] { got[i] = plates._decoded_plate(dir / (std::to_string(i) + ".png")); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(made.load(), 1);
    for (int i = 0; i < n; ++i) {
        // Plate 11, for example, has 15 rows and the colour (11, 11, 11), which reads the same in
        // either channel order.
        EXPECT_EQ(got[i].rows, 4 + i);
        EXPECT_EQ(got[i].at<cv::Vec3b>(0, 0), cv::Vec3b(i, i, i));
    }
}

}  // namespace plate_store_test
