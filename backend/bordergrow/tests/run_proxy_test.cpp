// The proxy picture of a run's frame: made in one pass, in bands of rows on the writer's
// helpers, it must give the very bytes of the composite over the checker followed by the
// change to sRGB, one array at a time, for every colour and alpha a frame may hold.
#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <fstream>
#include <iterator>
#include <cstring>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/worker_pool.h"
#include "backend/base/tests/support.h"
#include "backend/bordergrow/image/color_utils.h"
#include "backend/bordergrow/preview/checker.h"
#include "backend/bordergrow/run_delivery.h"

namespace tsy::bordergrow {
namespace run_proxy_test {

namespace fs = std::filesystem;
using testing::TempDir;

// The proxy as the composite and the curves make it, array by array.
cv::Mat composite_then_srgb(const cv::Mat& fg, const cv::Mat& a, const std::string& transfer) {
    const cv::Mat shown = render_checker_bg(fg, a, {.transfer = transfer});
    const cv::Mat display = color_utils::from_linear(color_utils::to_linear(shown, transfer), "srgb");
    cv::Mat bytes;
    display.convertTo(bytes, CV_8UC3, 255.0);
    cv::cvtColor(bytes, bytes, cv::COLOR_RGB2BGR);
    return bytes;
}

// A frame of `rows` x `cols`: colours across and beyond the unit range, alphas that are
// clear (also -0), solid, in between and out of range, and a few pixels of what no
// rebuild should give but a writer must still show the same way (NaN, infinities, huge
// and tiny values).
std::pair<cv::Mat, cv::Mat> frame(int rows, int cols, unsigned seed) {
    cv::Mat fg(rows, cols, CV_32FC3), a(rows, cols, CV_32F);
    cv::RNG rng(seed);
    rng.fill(fg, cv::RNG::UNIFORM, -0.2, 1.6);
    const float alphas[] = {0.0f, -0.0f, 1.0f, 0.5f, 1.0f / 255.0f, 0.999f, -0.25f, 1.25f};
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const int pick = rng.uniform(0, 12);
            a.at<float>(r, c) = pick < 8 ? alphas[pick] : rng.uniform(0.0f, 1.0f);
        }
    const float odd[] = {std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity(),
                         -std::numeric_limits<float>::infinity(), 1e7f, -1e7f, 9.9e5f, 1e-40f, 0.04045f,
                         0.0031308f, 0.0f};
    int k = 0;
    for (float v : odd)
        for (float w : {0.0f, 0.5f, 1.0f}) {
            const int r = (k * 7) % rows, c = (k * 13) % cols;
            fg.at<cv::Vec3f>(r, c) = cv::Vec3f(v, 0.3f, v);
            a.at<float>(r, c) = w;
            ++k;
        }
    return {fg, a};
}

// The frame above with most of it clear, as a run's frame is around its subject: every
// pixel whose colour is all finite and small cleared (0 and -0 by turns) but for one in
// 29. The NaN and infinite colours keep their alphas, so that some of them, clear, lie
// among clear pixels.
std::pair<cv::Mat, cv::Mat> mostly_clear(int rows, int cols, unsigned seed) {
    auto [fg, a] = frame(rows, cols, seed);
    for (int r = 0; r < rows; ++r)
        for (int c = 0; c < cols; ++c) {
            const cv::Vec3f v = fg.at<cv::Vec3f>(r, c);
            const bool small = std::abs(v[0]) < 1e6f && std::abs(v[1]) < 1e6f && std::abs(v[2]) < 1e6f;
            if (small && (r * cols + c) % 29 != 0) a.at<float>(r, c) = c % 2 ? -0.0f : 0.0f;
        }
    return {fg, a};
}

TEST(RunProxy, SameBytesAsTheCompositeThenSrgb) {
    struct Case {
        int rows, cols;
        std::string transfer;
        bool clear = false;  // mostly clear
    };
    const std::vector<Case> cases{{37, 53, "srgb"},  {37, 53, "linear"}, {1, 5, "srgb"},
                                  {3, 1, "linear"},  {64, 200, "srgb"},  {120, 17, "linear"},
                                  {64, 203, "srgb", true}, {41, 77, "linear", true}};
    unsigned seed = 11;
    for (const Case& c : cases) {
        const auto [fg, a] = c.clear ? mostly_clear(c.rows, c.cols, seed++) : frame(c.rows, c.cols, seed++);
        const cv::Mat expected = composite_then_srgb(fg, a, c.transfer);
        const cv::Mat made = run_delivery::proxy_picture(fg, a, c.transfer);
        ASSERT_EQ(made.type(), CV_8UC3);
        ASSERT_EQ(made.size(), expected.size());
        cv::Mat differ;
        cv::compare(made.reshape(1), expected.reshape(1), differ, cv::CMP_NE);
        EXPECT_EQ(cv::countNonZero(differ), 0) << c.rows << "x" << c.cols << " " << c.transfer;
        // Any split into bands of rows gives the same picture.
        cv::Mat banded(fg.size(), CV_8UC3, cv::Scalar::all(7));
        for (int from = 0, step = 1; from < c.rows; from += step, ++step)
            run_delivery::proxy_rows(fg, a, c.transfer, from, std::min(c.rows, from + step), banded);
        cv::compare(banded.reshape(1), expected.reshape(1), differ, cv::CMP_NE);
        EXPECT_EQ(cv::countNonZero(differ), 0) << c.rows << "x" << c.cols << " " << c.transfer << " in bands";
    }
}

// Where a colour's shown code steps to the next one, the proxy steps with the composite
// then sRGB: for every code, the least colour (of a solid pixel) shown as it and the float
// just below it, found by halving on the composite itself.
TEST(RunProxy, StepsFromCodeToCodeWhereTheCompositeDoes) {
    for (const std::string transfer : {"srgb", "linear"}) {
        const auto code_of = [&transfer](float v) {
            const cv::Mat fg(1, 1, CV_32FC3, cv::Scalar::all(v)), a(1, 1, CV_32F, cv::Scalar(1.0));
            return composite_then_srgb(fg, a, transfer).at<cv::Vec3b>(0, 0)[0];
        };
        std::vector<float> values;
        for (int k = 1; k <= code_of(1.0f); ++k) {
            std::uint32_t low = 0, high = std::bit_cast<std::uint32_t>(1.0f);
            while (low < high) {
                const std::uint32_t mid = low + (high - low) / 2;
                if (code_of(std::bit_cast<float>(mid)) >= k) high = mid;
                else low = mid + 1;
            }
            values.push_back(std::bit_cast<float>(low));
            values.push_back(std::nextafter(std::bit_cast<float>(low), 0.0f));
        }
        ASSERT_GT(values.size(), 400u) << transfer;
        cv::Mat fg(1, static_cast<int>(values.size()), CV_32FC3), a(fg.size(), CV_32F, cv::Scalar(1.0));
        for (std::size_t i = 0; i < values.size(); ++i) fg.at<cv::Vec3f>(0, static_cast<int>(i)) = cv::Vec3f::all(values[i]);
        cv::Mat differ;
        cv::compare(run_delivery::proxy_picture(fg, a, transfer).reshape(1),
                    composite_then_srgb(fg, a, transfer).reshape(1), differ, cv::CMP_NE);
        EXPECT_EQ(cv::countNonZero(differ), 0) << transfer;
    }
}

TEST(RunProxy, AnUnknownTransferIsRefused) {
    const auto [fg, a] = frame(4, 4, 3);
    EXPECT_THROW(run_delivery::proxy_picture(fg, a, "rec709"), ValueError);
}

// Bands cover every row once; what follows them runs once, after the last, and not at all
// when a band fails, whose failure the wait raises. Without helpers all runs at once.
TEST(RunProxy, RowBandsCoverTheRowsThenRunWhatFollows) {
    worker_pool::WorkerPool helpers(4, "bands-test");
    struct Case {
        worker_pool::WorkerPool* helpers;
        int rows;
        int failing_row;  // -1: none
    };
    const Case cases[] = {{&helpers, 101, -1}, {&helpers, 3, -1}, {&helpers, 1, -1},
                          {&helpers, 64, 40},  {nullptr, 50, -1}, {nullptr, 50, 7}};
    for (const Case& c : cases) {
        std::vector<std::atomic<int>> seen(static_cast<std::size_t>(c.rows));
        std::atomic<int> after{0}, rows_done_at_after{-1};
        std::atomic<int> rows_done{0};
        bool raised = false;
        {
            run_delivery::RowBands bands(c.helpers, 4);
            try {
                bands.run(
                    c.rows,
                    [&](int from, int to) {
                        for (int r = from; r < to; ++r) {
                            if (r == c.failing_row) throw ValueError("band failed");
                            ++seen[static_cast<std::size_t>(r)];
                            ++rows_done;
                        }
                    },
                    [&] {
                        rows_done_at_after = rows_done.load();
                        ++after;
                    });
                bands.wait();
            } catch (const ValueError&) {
                raised = true;
            }
        }
        SCOPED_TRACE(std::to_string(c.rows) + " rows, failing " + std::to_string(c.failing_row));
        EXPECT_EQ(raised, c.failing_row >= 0);
        if (c.failing_row >= 0) {
            EXPECT_EQ(after.load(), 0);
            continue;
        }
        EXPECT_EQ(after.load(), 1);
        EXPECT_EQ(rows_done_at_after.load(), c.rows);
        for (int r = 0; r < c.rows; ++r) EXPECT_EQ(seen[static_cast<std::size_t>(r)].load(), 1) << r;
    }
}

std::string bytes_of(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::vector<fs::path> files_in(const fs::path& folder) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(folder))
        if (e.is_regular_file() && !e.path().filename().string().starts_with(".")) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
}

// A frame written with the proxy made in bands on helpers beside the OpenEXR write is the
// frame written on one thread, file for file; an unknown transfer writes nothing.
TEST(RunProxy, WritingWithHelpersWritesTheSameFiles) {
    TempDir tmp("run-proxy");
    const auto [fg, a] = frame(300, 410, 5);
    worker_pool::WorkerPool helpers(3, "proxy-test");
    // Held open, so that opening the next does not sweep them as runs that ended unrecorded.
    std::vector<run_delivery::RunHandle> places;
    std::vector<fs::path> runs;
    // On this thread, on the helpers, with the EXR picture laid out beforehand, and with it
    // the finding that the colour is not all finite.
    for (const int way : {0, 1, 2, 3}) {
        const run_delivery::RunHandle& place =
            places.emplace_back(run_delivery::open_run("edge_extend", tmp.path() / "Shot", 7));
        bool finite = true;
        const cv::Mat picture = way == 2   ? run_delivery::exr_picture(fg, a, &helpers, 3)
                                : way == 3 ? run_delivery::exr_picture(fg, a, &helpers, 3, &finite)
                                           : cv::Mat();
        if (way == 3) {
            EXPECT_FALSE(finite);
        }
        run_delivery::write_frame(place, 1001, fg, a,
                                  {.transfer = "srgb",
                                   .helpers = way > 0 ? &helpers : nullptr,
                                   .helper_count = way > 0 ? 3 : 0,
                                   .picture = picture,
                                   .finite = way == 3 ? std::optional<bool>(finite) : std::nullopt});
        runs.push_back(place.run_dir);
    }
    for (const std::string_view folder : {run_delivery::FRAMES_DIR, run_delivery::PROXY_DIR}) {
        const std::vector<fs::path> one = files_in(runs[0] / folder);
        ASSERT_EQ(one.size(), 1u) << folder;
        const std::string first = bytes_of(one[0]);
        EXPECT_FALSE(first.empty()) << one[0];
        for (std::size_t k = 1; k < runs.size(); ++k) {
            const std::vector<fs::path> other = files_in(runs[k] / folder);
            ASSERT_EQ(other.size(), 1u) << folder;
            EXPECT_TRUE(first == bytes_of(other[0])) << one[0] << " and " << other[0] << " differ";
        }
    }
    // The frame laid out in half values in bands is the whole float picture written by the
    // EXR writer, byte for byte: losslessly, as the colour holds NaN and infinite values.
    cv::Mat bgra(fg.size(), CV_32FC4);
    const cv::Mat sources[] = {fg, a};
    const int pairs[] = {2, 0, 1, 1, 0, 2, 3, 3};
    cv::mixChannels(sources, 2, &bgra, 1, pairs, 4);
    const fs::path whole = tmp.path() / "whole.exr";
    ASSERT_TRUE(frame_io::write_exr_frame(whole, bgra,
                                          {.half = true, .compression = cv::IMWRITE_EXR_COMPRESSION_ZIP,
                                           .text = {{std::string(run_delivery::ENCODING_ATTRIBUTE), "srgb"}}}));
    EXPECT_TRUE(bytes_of(whole) == bytes_of(files_in(runs[0] / run_delivery::FRAMES_DIR).at(0)));
    const run_delivery::RunHandle place = run_delivery::open_run("edge_extend", tmp.path() / "Shot", 7);
    EXPECT_THROW(run_delivery::write_frame(place, 1001, fg, a, {.transfer = "rec709", .helpers = &helpers,
                                                                 .helper_count = 3}),
                 ValueError);
    // A picture laid out for another frame size is refused before anything is written.
    EXPECT_THROW(run_delivery::write_frame(place, 1001, fg, a,
                                           {.transfer = "srgb", .picture = cv::Mat(4, 4, CV_16FC4)}),
                 ValueError);
    EXPECT_TRUE(fs::is_empty(place.run_dir / run_delivery::FRAMES_DIR));
    EXPECT_TRUE(fs::is_empty(place.run_dir / run_delivery::PROXY_DIR));
}

// The EXR picture finds a colour that is not all finite wherever its one odd value lies
// (the last channel of a band's last pixel included) and whatever its sign; values too
// large for half but finite, and an odd alpha, leave the colour finite.
TEST(RunProxy, TheEXRPictureFindsEveryValueOfTheColourThatIsNotFinite) {
    const float nan = std::numeric_limits<float>::quiet_NaN(), inf = std::numeric_limits<float>::infinity();
    struct Case {
        const char* name;
        int row, col, channel;  // where the odd value is put (-1: in the alpha)
        float value;
        bool finite;
    };
    const Case cases[] = {
        {"every value finite, some beyond half's range", 3, 5, 0, 1e30f, true},
        {"NaN in the first value", 0, 0, 0, nan, false},
        {"infinity in the last channel of the last pixel", 59, 40, 2, inf, false},
        {"minus infinity in the middle", 31, 17, 1, -inf, false},
        {"NaN in a band's last pixel", 14, 40, 2, nan, false},
        // The colour is laid out eight pixels at a time but for a row's last few: odd
        // values in the second and third eight values of such a block.
        {"infinity in the second eight values of a block", 2, 3, 0, inf, false},
        {"NaN in the last value of a block", 50, 39, 2, nan, false},
        {"NaN in the alpha alone", 20, 9, -1, nan, true},
        // Rounded to the nearest half, ties to even, as the library rounds them.
        {"a value halfway between two halves", 7, 3, 1, 1.0f + 3.0f / 2048.0f, true},
        {"a value that rounds past half's largest", 44, 30, 0, 65520.0f, true},
        {"an alpha halfway between two of half's smallest values", 12, 12, -1, 3.0f / 33554432.0f, true},
    };
    worker_pool::WorkerPool helpers(3, "proxy-test");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cv::Mat fg(60, 41, CV_32FC3, cv::Scalar(0.25, 0.5, 0.75)), a(60, 41, CV_32F, cv::Scalar(0.5));
        fg.at<cv::Vec3f>(30, 20) = cv::Vec3f(-1e6f, 2e5f, 70000.0f);
        if (c.channel < 0) a.at<float>(c.row, c.col) = c.value;
        else fg.at<cv::Vec3f>(c.row, c.col)[c.channel] = c.value;
        for (worker_pool::WorkerPool* pool : {static_cast<worker_pool::WorkerPool*>(nullptr), &helpers}) {
            bool finite = !c.finite;
            const cv::Mat picture = run_delivery::exr_picture(fg, a, pool, 3, &finite);
            EXPECT_EQ(finite, c.finite) << (pool ? "in bands" : "on one thread");
            // The picture holds blue, green, red and alpha in half, rounded as the image
            // library rounds them.
            cv::Mat bgra(fg.size(), CV_32FC4), half;
            const cv::Mat sources[] = {fg, a};
            const int pairs[] = {2, 0, 1, 1, 0, 2, 3, 3};
            cv::mixChannels(sources, 2, &bgra, 1, pairs, 4);
            cv::convertFp16(bgra, half);
            ASSERT_EQ(picture.total() * picture.elemSize(), half.total() * half.elemSize());
            EXPECT_EQ(std::memcmp(picture.data, half.data, half.total() * half.elemSize()), 0);
        }
    }
}

// An EXR write that fails raises its failure naming the frame, once the proxy's bands,
// which go on beside it, have ended.
TEST(RunProxy, AFailedFrameWriteWaitsForItsProxyBands) {
    TempDir tmp("run-proxy-fail");
    const auto [fg, a] = frame(300, 410, 6);
    worker_pool::WorkerPool helpers(3, "proxy-test");
    const run_delivery::RunHandle place = run_delivery::open_run("edge_extend", tmp.path() / "Shot", 7);
    fs::remove_all(place.run_dir / run_delivery::FRAMES_DIR);
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            run_delivery::write_frame(place, 1001 + attempt, fg, a,
                                      {.transfer = "srgb", .helpers = &helpers, .helper_count = 3});
            ADD_FAILURE() << "the frame was written without its folder";
        } catch (const RuzevuzidError& e) {
            EXPECT_NE(std::string(e.what()).find(run_delivery::frame_file_name(place, 1001 + attempt)),
                      std::string::npos)
                << e.what();
        }
    }
}

}  // namespace run_proxy_test
}  // namespace tsy::bordergrow
