#pragma once
// The folder of one cleanup run and every file in it: the run is claimed under a lock on
// the layer's cleanup folder and made exclusively, each frame is written as an OpenEXR
// file with its proxy picture, and closing the run writes the done marker, then the run
// record last. Everything is written under a temporary name and renamed into place.
//
// cleanup/<kind folder>/layer_<id>/v<NNN>/
//     frames/TSY_<kind>_layer_<id>_v<NNN>_<NNNNNN>.exr   straight RGB and alpha, half, DWAB
//     proxy/proxy_<NNNNNN>.jpg                          the frame over the checkerboard
//     proxy/.done                                       the done marker
//     params.json                                       the run record
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <opencv2/core.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/plate_codecs.h"
#include "backend/base/core/json.h"
#include "backend/base/core/worker_pool.h"
#include "backend/shotdirs/cleanup.h"

namespace tsy::process_owner {
class FolderRecord;
}

namespace tsy::run_delivery {

inline constexpr std::string_view FRAMES_DIR = "frames";
inline constexpr std::string_view PROXY_DIR = "proxy";
inline constexpr std::string_view DONE_MARKER = ".done";
inline constexpr std::string_view RECORD_FILE = "params.json";
// The text attribute of each frame's header that names its colour's encoding ("linear",
// "srgb"), as the record's plate_encoding does.
inline constexpr std::string_view ENCODING_ATTRIBUTE = frame_io::PLATE_ENCODING_ATTRIBUTE;

// An open run.
struct RunHandle {
    std::string kind;
    std::filesystem::path clip_root;
    std::int64_t layer_id = 0;
    std::int64_t version = 0;
    std::filesystem::path run_dir;
    // The run's hold on its folder, taken before the claim's lock is let go: a run that
    // dies lets go of it with its process.
    std::shared_ptr<shotdirs::RunFolderHold> hold{};
    // Its owner record beside the folder, beating while the run lives, by which a sweep on
    // another host (or boot, or namespace) tells a live run from a lost one.
    std::shared_ptr<process_owner::FolderRecord> record{};
};

// Claims the next version of the layer's runs of `kind` (claim_cleanup_run) under an
// exclusive lock on the layer's cleanup folder and makes the run folder and its frames and
// proxy folders; a version whose folder already exists is passed over, so two workers on
// one layer never share a version. An unknown kind raises ValueError. First it removes the
// layer's version folders that runs which ended left without their record (killed runs:
// no live run holds them). The version number of such a run stays used.
RunHandle open_run(std::string_view kind, const std::filesystem::path& clip_root, std::int64_t layer_id);

// Removes the folder of an open run that did not finish (nothing is followed through a
// link); logs what it could not remove, never throws.
void drop_run(const RunHandle& place);

// Drops the run's folder when it goes out of scope before finished() was called: a run
// that fails, is cancelled or is stopped leaves no half-made version.
class UnfinishedRun {
public:
    explicit UnfinishedRun(const RunHandle& place) : place_(place) {}
    ~UnfinishedRun() {
        if (!finished_) drop_run(place_);
    }
    UnfinishedRun(const UnfinishedRun&) = delete;
    UnfinishedRun& operator=(const UnfinishedRun&) = delete;
    void finished() { finished_ = true; }

private:
    const RunHandle& place_;
    bool finished_ = false;
};

// The frame file's name for the plate's frame number `n`.
std::string frame_file_name(const RunHandle& place, std::int64_t n);
std::string proxy_file_name(std::int64_t n);

struct WriteFrameOptions {
    std::string transfer = "linear";  // of the colour, for the proxy's display
    // What the plate's header says of its pixels (their aspect, primaries and white), carried
    // into the frame's header, and where the frame lies by the plate's windows
    // (plate_stills::delivery_header).
    plate_codecs::ExrHeaderFields header{};
    // The part of the frame its proxy shows, as the viewer shows the master: the plate's
    // display window within a frame that holds its overscan too; none: the whole frame.
    std::optional<cv::Rect> shown{};
    // The threads that lay out the OpenEXR frame's picture and make and write the proxy, in
    // bands of rows, while this thread writes the OpenEXR frame; none: this thread does it all.
    worker_pool::WorkerPool* helpers = nullptr;
    int helper_count = 0;  // the helpers' threads
    // The frame's OpenEXR picture (exr_picture of the colour and alpha), made beforehand by a
    // caller that lays out the next frame while this one is written; none: made here.
    cv::Mat picture{};
    // Whether the colour holds only finite values, as exr_picture found while it laid out
    // the picture given; none: looked at here.
    std::optional<bool> finite{};
    // How many frames are written at once, this one among them: their chunks share the image
    // library's one pool.
    int writes_at_once = 1;
};

// The OpenEXR picture of a frame: blue, green, red and alpha (H x W float32 colour and
// alpha) in one CV_16FC4 picture of the half values the image library rounds them to, laid
// out in bands of rows on the helpers when given. With `finite`, it is told there whether
// every value of the colour is finite, looked at row by row as they are laid out.
cv::Mat exr_picture(const cv::Mat& fg, const cv::Mat& a, worker_pool::WorkerPool* helpers, int helper_count,
                    bool* finite = nullptr);

// Writes frame `n`: `fg` (H x W x 3 float32, straight colour, the plate's encoding) and
// `a` (H x W float32) as four half channels R, G, B, A with DWAB compression (ZIP for a
// colour that holds a NaN or infinite value, which DWAB cannot keep), its header
// naming the colour's encoding (ENCODING_ATTRIBUTE: options.transfer), and the
// proxy JPEG of fg (options.shown of it) over the checkerboard shown in sRGB (proxy_picture); the EXR is left
// for close_run to flush to disk. Raises RuzevuzidError naming the file when a write fails.
void write_frame(const RunHandle& place, std::int64_t n, const cv::Mat& fg, const cv::Mat& a,
                 const WriteFrameOptions& options = {});

// Work over the rows of a frame in bands on the writer's helpers, when it has them (else at
// once on this thread, `after` included). The bands are waited for when asked and, however the caller ends,
// before what they work on is let go: declare it before them.
class RowBands {
public:
    RowBands(worker_pool::WorkerPool* helpers, int helper_count) : helpers_(helpers), helper_count_(helper_count) {}
    ~RowBands();
    RowBands(const RowBands&) = delete;
    RowBands& operator=(const RowBands&) = delete;
    // body(from, to) for bands of rows covering [0, rows); then `after`, when given, on the
    // thread that ends the last band, unless a band failed.
    void run(int rows, const std::function<void(int, int)>& body, const std::function<void()>& after = {});
    // Waits for every band; the first failure is raised once all have ended.
    void wait();

private:
    static constexpr int BANDS_PER_HELPER = 2;
    worker_pool::WorkerPool* helpers_;
    int helper_count_;
    std::vector<worker_pool::Future<void>> bands_;
};

// The proxy picture of a frame as 8-bit blue, green, red: `fg` (H x W x 3 float32, in
// `transfer`) over the checkerboard of the preview (render_checker_bg), shown in sRGB.
// The same bytes as the composite followed by the change to sRGB, made one pixel at a time
// in one pass: a pixel that alpha leaves clear shows the checker's grey without the curve
// being run for it. Rows [row_from, row_to) of the picture, into the same rows of `out`
// (H x W CV_8UC3, made by the caller); an unknown transfer raises ValueError.
void proxy_rows(const cv::Mat& fg, const cv::Mat& a, const std::string& transfer, int row_from, int row_to,
                cv::Mat& out);
cv::Mat proxy_picture(const cv::Mat& fg, const cv::Mat& a, const std::string& transfer);

// The record's "delivery": {"kind": the delivery kind, "frames_dir", "proxy_dir",
// "pattern" (the frame file name with "######" for the number), "first_frame",
// "last_frame", "frame_count"}.
Json delivery_block(const RunHandle& place, std::int64_t first, std::int64_t last, std::int64_t total);

// Flushes the frames and proxies written so far to disk, without closing the run: what
// they wrote no longer waits in the page cache for the disk, where it counts as used
// memory. For a run short of room between its frames, once its writes have ended.
void flush_written(const RunHandle& place);

// Completes the run: its frames flushed to disk, the done marker ({"frames": total}), then
// the record (indented JSON) as the very last file.
void close_run(const RunHandle& place, const Json& manifest, std::int64_t total);

}  // namespace tsy::run_delivery
