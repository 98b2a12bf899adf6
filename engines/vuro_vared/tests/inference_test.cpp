// The cpu Vuro Vared engine: its model folder, the canvas, the frame feed, the work progress
// and windowed inference over small synthetic spans.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <stdexcept>

#include <opencv2/imgproc.hpp>

#include "backend/base/tests/support.h"
#include "engines/vuro_vared/inference.h"

namespace inference_test {

namespace fs = std::filesystem;
namespace vv = tsy::vuro_vared;
namespace vs = tsy::vuro_vared_sizes;
using tsy::testing::TempDir;

constexpr int W = 96, H = 64;

// A soft disc moving right by one pixel a frame over a two-tone background.
struct Frame {
    cv::Mat image, mask, alpha;
};

Frame make_frame(int i) {
    cv::Mat big = cv::Mat::zeros(H * 4, W * 4, CV_8U);
    cv::circle(big, cv::Point((30 + i) * 4, 32 * 4), 16 * 4, cv::Scalar(255), cv::FILLED, cv::LINE_8);
    cv::Mat a;
    big.convertTo(a, CV_32F, 1.0 / 255);
    cv::resize(a, a, cv::Size(W, H), 0, 0, cv::INTER_AREA);
    cv::GaussianBlur(a, a, cv::Size(0, 0), 1.5);
    cv::Mat fg(H, W, CV_32FC3, cv::Scalar(0.9, 0.3, 0.2)), bg(H, W, CV_32FC3, cv::Scalar(0.1, 0.6, 0.3));
    cv::Mat a3;
    cv::cvtColor(a, a3, cv::COLOR_GRAY2BGR);
    cv::Mat img = fg.mul(a3) + bg.mul(cv::Scalar::all(1.0) - a3);
    Frame f;
    img.convertTo(f.image, CV_8UC3, 255);
    f.mask = a > 0.5;
    f.alpha = a;
    return f;
}

double sad(const cv::Mat& a, const cv::Mat& b) { return cv::norm(a, b, cv::NORM_L1); }

struct SpanRun {
    std::vector<std::int64_t> positions;
    std::vector<cv::Mat> alphas;
    std::vector<std::int64_t> windows;
    int last_window_calls = 0;
    std::int64_t pulls = 0;
    std::int64_t most_held = 0;  // the most frames the feed held at once
};

SpanRun run_span(const vv::Pipeline& p, int total, std::int64_t chunk, std::int64_t overlap,
             std::optional<vv::WindowMap> windows = std::nullopt, int fail_at = -1, vv::PrefetchFeed::FitFn fit = {}) {
    SpanRun r;
    const bool cut = windows.has_value();
    std::optional<std::pair<int, int>> canvas;
    if (cut) canvas = vv::input_size(*windows, std::nullopt);
    vv::PrefetchFeed* feed_of_run = nullptr;
    vv::PrefetchFeed feed(
        total,
        [&]() -> vv::Pulled {
            r.most_held = std::max(r.most_held, feed_of_run->held() + 1);
            const int i = static_cast<int>(r.pulls++);
            if (i == fail_at) throw std::runtime_error("frame " + std::to_string(i) + " is unreadable");
            Frame f = make_frame(i);
            if (!cut) return {f.image, f.mask};
            const auto& w = windows->at(i);
            return {vv::canvas_frame(tsy::crop_window::crop(w, f.image), canvas->first, canvas->second),
                    tsy::crop_window::crop(w, f.mask).clone()};
        },
        {}, cut, cut, [&] { ++r.last_window_calls; });
    feed_of_run = &feed;
    if (fit) feed.fit_with(fit);
    vv::InferenceOptions o{.chunk_size = chunk,
                           .overlap = overlap,
                           .mask_feedback = overlap > 0,
                           .boundary_blend = overlap > 0,
                           .on_chunk = [&](std::int64_t idx, const vs::PlannedWindow&) { r.windows.push_back(idx); },
                           .crop_windows = windows,
                           .plate_size = std::make_pair(H, W)};
    vv::run_inference(p, feed, o, [&](vv::Piece piece) {
        for (std::size_t k = 0; k < piece.alphas.size(); ++k) {
            r.positions.push_back(piece.start + static_cast<std::int64_t>(k));
            r.alphas.push_back(vv::plate_alpha(piece, k, H, W));
        }
    });
    return r;
}

class VuroVaredCpu : public ::testing::Test {
protected:
    void SetUp() override {
        vv::write_model_folder(models.path());
        // Frames this small take a narrower band than the shipped one for hard masks.
        tsy::mematte::Checkpoint narrow;
        narrow.erode_px = narrow.dilate_px = 8;
        tsy::mematte::write_checkpoint(models / std::string(vv::MODEL_DIR) / std::string(vv::CHECKPOINT_FILE), narrow);
        pipeline = vv::load_vuro_vared("cuda", {}, models.path());
    }
    TempDir models{"vuro-vared-models"};
    std::shared_ptr<vv::Pipeline> pipeline;
};

TEST_F(VuroVaredCpu, LoadsItsFolderAndReportsTheLoad) {
    EXPECT_EQ(pipeline->vae_decode_chunk, vs::DEFAULT_VAE_DECODE_CHUNK);
    EXPECT_FALSE(pipeline->accelerated);
    EXPECT_EQ(pipeline->accelerator, nullptr);
    EXPECT_EQ(pipeline->device, "cpu");
    std::vector<std::optional<double>> shares;
    vv::load_vuro_vared("cuda", [&](const std::string&, std::optional<double> s) { shares.push_back(s); },
                        models.path());
    ASSERT_FALSE(shares.empty());
    EXPECT_EQ(shares.back(), 1.0);

    TempDir empty{"vuro-vared-none"};
    try {
        vv::load_vuro_vared("cuda", {}, empty.path());
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("cpu engine: the Vuro Vared model folder ", 0), 0u) << e.what();
    }
}

// A damaged checkpoint of this model is called this model's, named by its file.
TEST_F(VuroVaredCpu, ADamagedCheckpointIsNamedAsThisModelsFile) {
    const fs::path file = models / std::string(vv::MODEL_DIR) / std::string(vv::CHECKPOINT_FILE);
    struct Case {
        const char* name;
        std::function<void()> damage;
        const char* says;
    };
    const Case cases[] = {
        {"gone", [&] { fs::remove(file); }, "is missing"},
        {"a folder", [&] { fs::remove(file); fs::create_directory(file); }, "is not a regular file"},
        {"a FIFO", [&] { fs::remove_all(file); ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, "is not a regular file"},
        {"cut short", [&] { fs::remove_all(file); tsy::testing::write_file(file, "PK\x03"); }, "is not a readable checkpoint"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.damage();
        std::string text;
        try {
            vv::load_vuro_vared("cuda", {}, models.path());
        } catch (const std::runtime_error& e) {
            text = e.what();
        }
        EXPECT_NE(text.find(file.string()), std::string::npos) << text;
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(text.find("MEMatte"), std::string::npos) << text;
    }
}

TEST_F(VuroVaredCpu, CanvasLetterboxesTheCut) {
    tsy::vuro_vared::WindowMap windows{{0, tsy::crop_window::LetterboxCropWindow{{0, 0, 199, 99}, 768, 768}},
                                       {1, tsy::crop_window::LetterboxCropWindow{{10, 0, 209, 99}, 768, 768}}};
    EXPECT_EQ(vv::input_size(windows, std::nullopt), std::make_pair(768, 768));
    const cv::Mat white(100, 200, CV_8UC3, cv::Scalar::all(255));
    const cv::Mat c = vv::canvas_frame(white, 768, 768);
    ASSERT_EQ(c.size(), cv::Size(768, 768));
    EXPECT_EQ(vv::letterbox_rect(200, 100, 768, 768), cv::Rect(0, 192, 768, 384));
    EXPECT_EQ(c.at<cv::Vec3b>(100, 384), cv::Vec3b(0, 0, 0));        // the fill is black
    EXPECT_EQ(c.at<cv::Vec3b>(384, 384), cv::Vec3b(255, 255, 255));  // the frame is enlarged into it
}

TEST_F(VuroVaredCpu, SpanInOverlappingWindowsComesOutOnceInOrderAtPlateSize) {
    const int total = 13;
    const SpanRun r = run_span(*pipeline, total, 8, 2);
    ASSERT_EQ(r.positions.size(), static_cast<std::size_t>(total));
    for (int i = 0; i < total; ++i) EXPECT_EQ(r.positions[i], i);
    EXPECT_EQ(r.windows, (std::vector<std::int64_t>{0, 1}));
    EXPECT_EQ(r.last_window_calls, 1);
    EXPECT_EQ(r.pulls, total);
    for (int i = 0; i < total; ++i) {
        const Frame f = make_frame(i);
        ASSERT_EQ(r.alphas[i].size(), cv::Size(W, H));
        cv::Mat hard;
        f.mask.convertTo(hard, CV_32F, 1.0 / 255);
        EXPECT_LT(sad(r.alphas[i], f.alpha), 0.6 * sad(hard, f.alpha)) << "frame " << i;
    }
}

TEST_F(VuroVaredCpu, CutFramesArePastedBackInTheirWindows) {
    vv::WindowMap windows;
    for (int i = 0; i < 6; ++i) windows[i] = tsy::crop_window::LetterboxCropWindow{{8 + i, 8, 71 + i, 55}, 128, 96};
    const SpanRun r = run_span(*pipeline, 6, 4, 1, windows);
    ASSERT_EQ(r.positions.size(), 6u);
    for (int i = 0; i < 6; ++i) {
        const Frame f = make_frame(i);
        cv::Mat hard;
        f.mask.convertTo(hard, CV_32F, 1.0 / 255);
        ASSERT_EQ(r.alphas[i].size(), cv::Size(W, H));
        EXPECT_LT(sad(r.alphas[i], f.alpha), 0.6 * sad(hard, f.alpha)) << "frame " << i;
        EXPECT_EQ(r.alphas[i].at<float>(2, 2), 0.0f);  // outside the window nothing is set
    }
}

// A plate of more rows than the pipeline's working size is solved at that size and its
// matte brought back up: whole frames, frames cut to windows and windows on a canvas
// smaller than themselves all come out at plate size, in place, and as near the truth.
TEST_F(VuroVaredCpu, APlateLargerThanTheWorkingSizeIsSolvedThereAndComesBackInPlace) {
    struct Case {
        const char* name;
        int working_rows;
        std::optional<cv::Size> canvas;  // none: whole frames
    };
    const Case cases[] = {
        {"whole frames at half size", H / 2, std::nullopt},
        {"cut frames at half size", H / 2, cv::Size(128, 96)},
        {"cut frames on a canvas of half their size, solved at half that", H / 4, cv::Size(32, 24)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        pipeline->working_rows = c.working_rows;
        std::optional<vv::WindowMap> windows;
        if (c.canvas) {
            windows.emplace();
            for (int i = 0; i < 6; ++i)
                (*windows)[i] = tsy::crop_window::LetterboxCropWindow{{8 + i, 8, 71 + i, 55}, c.canvas->width, c.canvas->height};
        }
        const SpanRun r = run_span(*pipeline, 6, 4, 1, windows);
        ASSERT_EQ(r.positions.size(), 6u);
        for (int i = 0; i < 6; ++i) {
            const Frame f = make_frame(i);
            cv::Mat hard;
            f.mask.convertTo(hard, CV_32F, 1.0 / 255);
            ASSERT_EQ(r.alphas[i].size(), cv::Size(W, H));
            EXPECT_LT(sad(r.alphas[i], f.alpha), 0.6 * sad(hard, f.alpha)) << "frame " << i;
            if (c.canvas) {
                EXPECT_EQ(r.alphas[i].at<float>(2, 2), 0.0f);
            }
        }
    }
}

// A strand a pixel wide is finer than the working size keeps: a plate solved there still
// gives it its matte, as the plate's own size does.
TEST_F(VuroVaredCpu, AStrandAPixelWideKeepsItsMatteAtTheWorkingSize) {
    const Frame f = make_frame(0);
    cv::Mat image = f.image.clone(), alpha = f.alpha.clone();
    // Strands of the disc's colour, a pixel wide, running out of its top and its left.
    const cv::Vec3b fg(230, 77, 51);
    std::vector<cv::Point> strand;
    for (int y = 10; y <= 16; ++y) strand.emplace_back(30, y);
    for (int x = 8; x <= 14; ++x) strand.emplace_back(x, 32);
    for (const cv::Point& at : strand) {
        image.at<cv::Vec3b>(at) = fg;
        alpha.at<float>(at) = 1.0f;
    }
    double kept[2] = {};
    for (const int rows : {0, H / 2}) {
        pipeline->working_rows = rows;
        std::vector<cv::Mat> alphas;
        vv::PrefetchFeed feed(1, [&]() -> vv::Pulled { return {image, f.mask}; }, {}, false, false);
        vv::run_inference(*pipeline, feed, {.chunk_size = 1, .overlap = 0, .plate_size = std::make_pair(H, W)},
                          [&](vv::Piece piece) { alphas.push_back(vv::plate_alpha(piece, 0, H, W)); });
        ASSERT_EQ(alphas.size(), 1u);
        double sum = 0;
        for (const cv::Point& at : strand) sum += alphas[0].at<float>(at);
        kept[rows == 0 ? 0 : 1] = sum / double(strand.size());
    }
    std::printf("strand kept %.3f at the plate's size, %.3f at the working size\n", kept[0], kept[1]);
    EXPECT_GT(kept[0], 0.5) << "at the plate's own size";
    EXPECT_GT(kept[1], 0.95 * kept[0]) << "at the working size";
}

// An object moving fast is blurred along its path, and its mask, cut at half coverage,
// leaves the edge's faint outer tail outside it. The background's hold starts half a reach
// further out than the core's, as the MEMatte engine holds it: held from one reach out,
// the tail was cut short, differently in every frame as the object crossed what lay
// behind it.
TEST_F(VuroVaredCpu, AMotionBlurredEdgesTailOutsideItsMaskIsKept) {
    cv::Mat big = cv::Mat::zeros(H * 4, W * 4, CV_8U);
    cv::circle(big, cv::Point(46 * 4, 32 * 4), 16 * 4, cv::Scalar(255), cv::FILLED, cv::LINE_8);
    cv::Mat a;
    big.convertTo(a, CV_32F, 1.0 / 255);
    cv::resize(a, a, cv::Size(W, H), 0, 0, cv::INTER_AREA);
    // Blurred over 15 px of travel along the rows.
    cv::blur(a, a, cv::Size(15, 1), cv::Point(-1, -1), cv::BORDER_REPLICATE);
    cv::Mat fg(H, W, CV_32FC3, cv::Scalar(0.9, 0.3, 0.2)), bg(H, W, CV_32FC3, cv::Scalar(0.1, 0.6, 0.3)), a3;
    cv::cvtColor(a, a3, cv::COLOR_GRAY2BGR);
    cv::Mat image;
    cv::Mat(fg.mul(a3) + bg.mul(cv::Scalar::all(1.0) - a3)).convertTo(image, CV_8UC3, 255);
    const cv::Mat mask = a > 0.5f;
    std::vector<cv::Mat> alphas;
    vv::PrefetchFeed feed(1, [&]() -> vv::Pulled { return {image, mask}; }, {}, false, false);
    vv::run_inference(*pipeline, feed, {.chunk_size = 1, .overlap = 0, .plate_size = std::make_pair(H, W)},
                      [&](vv::Piece piece) { alphas.push_back(vv::plate_alpha(piece, 0, H, W)); });
    ASSERT_EQ(alphas.size(), 1u);
    const cv::Mat tail = ~mask & (a > 0.02f);
    const double error = cv::norm(alphas[0], a, cv::NORM_L1, tail), dropped = cv::norm(a, cv::NORM_L1, tail);
    std::printf("the tail's error %.2f against %.2f dropped whole\n", error, dropped);
    EXPECT_LE(error, 0.2 * dropped);
}

// The start from the frame before is taken only from a frame cut from the same place of
// the plate. A still disc over stripes of its own colour, its frames cut to windows on a
// canvas smaller than them: a window moved by the stripes' period lays stripes of the same
// colour on the same place of the cut, and a window resized with its shape kept comes to
// the same size on the canvas, and there the start pulled the solve toward the matte of
// what lay at that place in the frame before (the stripes beside the disc matted as the
// disc). The second frame's matte is as it is solved alone, or no worse where the window
// stayed.
TEST_F(VuroVaredCpu, TheStartFromTheFrameBeforeIsTakenOnlyFromTheSamePlaceOfThePlate) {
    const cv::Vec3f fg(0.9f, 0.3f, 0.2f), bg(0.1f, 0.6f, 0.3f);
    cv::Mat big = cv::Mat::zeros(H * 4, W * 4, CV_8U);
    cv::circle(big, cv::Point(48 * 4, 32 * 4), 14 * 4, cv::Scalar(255), cv::FILLED, cv::LINE_8);
    cv::Mat truth;
    big.convertTo(truth, CV_32F, 1.0 / 255);
    cv::resize(truth, truth, cv::Size(W, H), 0, 0, cv::INTER_AREA);
    cv::GaussianBlur(truth, truth, cv::Size(0, 0), 1.0);
    constexpr int PERIOD = 8;
    cv::Mat picture(H, W, CV_32FC3);
    for (int y = 0; y < H; ++y)
        for (int x = 0; x < W; ++x) {
            const float a = truth.at<float>(y, x);
            picture.at<cv::Vec3f>(y, x) = fg * a + (x % PERIOD < 3 ? fg : bg) * (1 - a);
        }
    cv::Mat image;
    picture.convertTo(image, CV_8UC3, 255);
    const cv::Mat mask = truth > 0.5f;
    constexpr int CW = 48, CH = 36;
    // The second frame's matte of a run of frames cut to `boxes`, on a canvas of CW x CH.
    auto last_matte = [&](const std::vector<tsy::crop_window::CropWindow>& boxes) {
        vv::WindowMap windows;
        for (std::size_t i = 0; i < boxes.size(); ++i)
            windows[static_cast<std::int64_t>(i)] = tsy::crop_window::LetterboxCropWindow{boxes[i], CW, CH};
        std::int64_t pulls = 0;
        vv::PrefetchFeed feed(
            static_cast<std::int64_t>(boxes.size()),
            [&]() -> vv::Pulled {
                const auto& w = windows.at(pulls++);
                return {vv::canvas_frame(tsy::crop_window::crop(w, image), CW, CH), tsy::crop_window::crop(w, mask).clone()};
            },
            {}, true, true);
        std::vector<cv::Mat> alphas;
        vv::run_inference(*pipeline, feed,
                          {.chunk_size = static_cast<std::int64_t>(boxes.size()),
                           .overlap = 0,
                           .crop_windows = windows,
                           .plate_size = std::make_pair(H, W)},
                          [&](vv::Piece piece) {
                              for (std::size_t k = 0; k < piece.alphas.size(); ++k)
                                  alphas.push_back(vv::plate_alpha(piece, k, H, W));
                          });
        return alphas.back();
    };
    const tsy::crop_window::CropWindow first{16, 8, 79, 55};
    struct Case {
        const char* name;
        tsy::crop_window::CropWindow second;
    };
    const Case cases[] = {
        {"the same window", first},
        {"moved by the stripes' period", {16 + PERIOD, 8, 79 + PERIOD, 55}},
        {"grown with its shape kept", {8, 2, 87, 61}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const cv::Mat after = last_matte({first, c.second}), alone = last_matte({c.second});
        if (c.second == first) {
            EXPECT_LE(sad(after, truth), sad(alone, truth) + 1e-3);
        } else {
            EXPECT_LE(sad(after, alone), 0.01 * sad(alone, truth));
        }
    }
}

// The feed holds no more frames than the memory budget fits, never fewer than the overlap
// and one more, and the model releases the frames no later window reads: the alphas are
// the same whatever the room.
TEST_F(VuroVaredCpu, TheFeedHoldsWhatTheBudgetFitsAndTheAlphasStayTheSame) {
    const int total = 21;
    const std::int64_t chunk = 8, overlap = 2;
    const SpanRun roomy = run_span(*pipeline, total, chunk, overlap, std::nullopt, -1,
                                   [](std::int64_t, std::int64_t most) { return most; });
    // With room to spare the feed reads a window and the next one's new frames ahead.
    EXPECT_EQ(roomy.most_held, chunk + (chunk - overlap));
    struct Case {
        const char* name;
        std::int64_t fits;       // frames the budget fits now
        std::int64_t most_held;  // what the feed may hold then
    };
    const Case cases[] = {
        {"room for one frame: the overlap and one more", 1, overlap + 1},
        {"room for five", 5, 5},
        {"room for a window", chunk, chunk},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::int64_t bytes_seen = 0;
        const SpanRun r = run_span(*pipeline, total, chunk, overlap, std::nullopt, -1,
                                   [&](std::int64_t bytes_each, std::int64_t most) {
                                       bytes_seen = bytes_each;
                                       return std::min(c.fits, most);
                                   });
        EXPECT_EQ(bytes_seen, W * H * 3 + W * H) << "a frame and its mask";
        EXPECT_LE(r.most_held, c.most_held);
        ASSERT_EQ(r.alphas.size(), roomy.alphas.size());
        for (std::size_t k = 0; k < r.alphas.size(); ++k) EXPECT_EQ(cv::norm(r.alphas[k], roomy.alphas[k], cv::NORM_INF), 0);
    }
}

TEST_F(VuroVaredCpu, FailuresReachTheCallerAndTheFeedIsJoined) {
    try {
        run_span(*pipeline, 10, 4, 1, std::nullopt, 6);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "frame 6 is unreadable");
    }
    tsy::testing::write_file(models.path() / std::string(vv::MODEL_DIR) / std::string(vv::OOM_MARKER), "3");
    const auto failing = vv::load_vuro_vared("cuda", {}, models.path());
    try {
        run_span(*failing, 10, 4, 1);
        FAIL();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()).rfind("CUDA out of memory.", 0), 0u);
    }
    EXPECT_THROW(run_span(*pipeline, 10, 4, 4), tsy::ValueError);
}

TEST_F(VuroVaredCpu, AMaskOfAnotherSizeThanItsFrameIsRefusedNamingBothSizes) {
    int pulls = 0;
    vv::PrefetchFeed feed(
        4,
        [&]() -> vv::Pulled {
            Frame f = make_frame(pulls);
            if (pulls++ == 2) cv::resize(f.mask, f.mask, cv::Size(W / 2, H / 2), 0, 0, cv::INTER_NEAREST);
            return {f.image, f.mask};
        },
        {}, false, false, [] {});
    const vv::InferenceOptions o{.chunk_size = 4, .overlap = 0, .plate_size = std::make_pair(H, W)};
    try {
        vv::run_inference(*pipeline, feed, o, [](vv::Piece) {});
        FAIL() << "no refusal";
    } catch (const tsy::ValueError& e) {
        EXPECT_EQ(std::string(e.what()), "cpu engine: the mask of frame 2 is " + std::to_string(W / 2) + "x" +
                                             std::to_string(H / 2) + ", the frame " + std::to_string(W) + "x" +
                                             std::to_string(H));
    }
}

TEST(VuroVaredWorkProgress, CountsPublishedFramesAndForwardsTheWindowShare) {
    std::vector<std::pair<std::int64_t, std::string>> frames;
    std::vector<double> shares;
    vv::WorkProgress progress(
        2, [&](std::int64_t done, const std::string& name) { frames.emplace_back(done, name); },
        [&](double f) { shares.push_back(f); });
    progress.prepared();
    progress.on_status("decoding", 0.5);
    progress.on_status("a text alone");
    progress.published("a.0001.png");
    progress.published("a.0002.png");
    progress.published("a.0002.png");  // a frame written twice never counts past the span
    EXPECT_EQ(frames, (std::vector<std::pair<std::int64_t, std::string>>{
                          {1, "a.0001.png"}, {2, "a.0002.png"}, {2, "a.0002.png"}}));
    EXPECT_EQ(shares, std::vector<double>{0.5});
    EXPECT_EQ(progress.ready(), 1);
}

}  // namespace inference_test

