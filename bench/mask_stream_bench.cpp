// Streamed masks against the end-of-run organise: 100 frames at 1920x1080 for a layer of
// 1, 4 and 16 members. The road hands every mask to the track's frame-mask handler as the
// segmentation server announces it (each one moves into the raw store and rewrites its
// layer frame from every member on disk); the reference leaves the same flat masks for one
// organise and union at the end. Ratio: streamed time / organise time.
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/names.h"
#include "backend/base/core/logging.h"
#include "backend/base/mattes/mask_publish.h"
#include "backend/masktrack/track_state.h"
#include "bench/bench_support.h"

namespace fs = std::filesystem;
using namespace tsy;

namespace {

constexpr int FRAMES = 100;
constexpr int WIDTH = 1920, HEIGHT = 1080;

// Member m's mask on frame f as PNG bytes: an ellipse that drifts across the plate.
std::string member_png(int m, int members, int f) {
    cv::Mat mask = cv::Mat::zeros(HEIGHT, WIDTH, CV_8U);
    const int cx = 120 + (m * (WIDTH - 240)) / std::max(1, members) + f * 3;
    const int cy = HEIGHT / 2 + static_cast<int>(200 * std::sin(0.05 * f + m));
    cv::ellipse(mask, {cx % WIDTH, cy}, {90 + 5 * (m % 4), 160}, f % 180, 0, 360, cv::Scalar(255), cv::FILLED);
    std::vector<uchar> png;
    cv::imencode(".png", mask, png);
    return std::string(png.begin(), png.end());
}

struct Layer {
    int members;
    std::vector<std::vector<std::string>> pngs;  // [frame][member]
};

// A fresh tree with every flat mask in the run's flat folder (not timed).
void lay_out(const fs::path& base, const fs::path& flat, const Layer& layer) {
    fs::remove_all(base);
    fs::create_directories(flat);
    for (int f = 0; f < FRAMES; ++f)
        for (int m = 0; m < layer.members; ++m)
            std::ofstream(flat / names::name("obj", 1 + m, {.frame = f, .ext = "png"}), std::ios::binary)
                << layer.pngs[f][m];
    mask_publish::detail::forget_member_pictures();
}

double streamed(const fs::path& base, const fs::path& flat, const Layer& layer) {
    lay_out(base, flat, layer);
    promptbench::Promptbench session;
    const auto record = session.create_layer("crowd");
    for (int m = 1; m < layer.members; ++m) session.add_instance(record);
    masktrack::TrackRunState state;
    state.session = &session;
    progress::ProgressContext ctx;
    state.ctx = &ctx;
    state.masks_base_dir = base;
    state._inflight_dir = flat;
    state.start_frame = 1001;
    state._members_by_layer = {{record->object_id, record->member_obj_ids}};
    std::vector<Json> messages;
    for (int f = 0; f < FRAMES; ++f)
        for (std::int64_t oid : record->member_obj_ids)
            messages.push_back(Json{{"frame_index", f}, {"obj_id", oid}, {"mask_b64", "-"}, {"confidence", 0.9},
                                    {"bbox", Json::array({0.1, 0.2, 0.3, 0.4})}});
    const double seconds = bench::timed([&] {
        for (const Json& message : messages) state._handle_frame_mask(message);
    });
    if (!state._failed_publishes.empty()) std::fprintf(stderr, "streamed: %zu failed publishes\n", state._failed_publishes.size());
    return seconds;
}

double organised(const fs::path& base, const fs::path& flat, const Layer& layer) {
    lay_out(base, flat, layer);
    auto record = std::make_shared<promptbench::Layer>(1, "crowd", std::string("#ff0000"));
    for (int m = 0; m < layer.members; ++m) record->member_obj_ids.push_back(1 + m);
    std::pair<std::int64_t, std::int64_t> counts;
    const double seconds = bench::timed([&] {
        counts = masktrack::SegmentationMixin::_organize_and_union_masks(base, {record},
                                                                         {.start_frame = 1001, .flat_dir = flat});
    });
    if (counts.first != FRAMES * layer.members || counts.second != FRAMES)
        std::fprintf(stderr, "organise: %lld moved, %lld written\n", static_cast<long long>(counts.first),
                     static_cast<long long>(counts.second));
    return seconds;
}

}  // namespace

int main() {
    logging::set_stderr_enabled(false);
    const fs::path root = fs::temp_directory_path() / ("tessaly-bench-mask-stream-" + std::to_string(::getpid()));
    const fs::path base = root / "Hard", flat = base / "_inflight" / "run";
    double ratio_16 = 0.0;
    for (int members : {1, 4, 16}) {
        Layer layer{members, {}};
        for (int f = 0; f < FRAMES; ++f) {
            layer.pngs.emplace_back();
            for (int m = 0; m < members; ++m) layer.pngs.back().push_back(member_png(m, members, f));
        }
        const bench::Pair best = bench::fastest_by_turns([&] { return streamed(base, flat, layer); },
                                                         [&] { return organised(base, flat, layer); }, 3, 0.0);
        const double ratio = best.road / best.reference;
        std::printf("%2d member(s), %d frames at %dx%d: streamed %.3f s (%.2f ms a mask), organise %.3f s, ratio %.2f\n",
                    members, FRAMES, WIDTH, HEIGHT, best.road, 1e3 * best.road / (FRAMES * members), best.reference,
                    ratio);
        std::fflush(stdout);
        if (members == 16) ratio_16 = ratio;
    }
    fs::remove_all(root);
    bench::print_ratio(ratio_16, 3.0);
    return 0;
}
