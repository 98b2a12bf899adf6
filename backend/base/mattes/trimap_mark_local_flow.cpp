/*
 * Turns pairs of video frames into dense optical flow and uses flow in both directions to push a
 * mark along a frame sequence. The two public entry points check their whole JSON input first and
 * only then hand units to the frame pool. Frames pass through read_grey and dis_flow to
 * write_flow, either straight to a job's output or through cached_flow, which the walks use.
 * Within a walk the frames depend on each other, since each carried mark is the input of the next
 * carry, so only separate walks run in parallel. What the workers share is the flow cache folder
 * on disk.
 */
#include "backend/base/mattes/trimap_mark_local_flow.h"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/video/tracking.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/values.h"
#include "backend/base/mattes/frame_pool.h"

namespace tsy::trimap_mark_local_flow {

namespace fs = std::filesystem;

namespace {

// A walk stops when more than this share of its mark leaves the frame, or disagrees.
constexpr double STOP_SHARE = 0.5;
// Forward and backward flow agree within this many pixels (plus a share of the motion).
constexpr double AGREE_PX = 1.0;
// The tolerance grows with the motion: a forward flow 20 pixels long may miss its starting point
// by 1.0 + 0.05 * 20 = 2 pixels, a still pixel by 1.
constexpr double AGREE_SHARE = 0.05;

// The 65536 limit is checked on the 64-bit values, before the casts to int, so a huge number is
// refused rather than narrowed.
cv::Size size_of(const std::vector<std::int64_t>& size) {
    if (size.size() != 2 || size[0] <= 0 || size[1] <= 0 || size[0] > 65536 || size[1] > 65536)
        throw ValueError("the flow size must be two positive whole numbers, width and height");
    return {static_cast<int>(size[0]), static_cast<int>(size[1])};
}

// Refuses a job that is no object, or whose key is missing, not a string or empty; `what` only
// words the message. compute_pair_jobs calls it just for this check and drops the result.
std::string text_of(const Json& job, const char* key, const char* what) {
    if (!job.is_object() || !job.contains(key) || !job[key].is_string() || job[key].get<std::string>().empty())
        throw ValueError(std::string(what) + " without its '" + key + "'");
    return job[key].get<std::string>();
}

// The direction is part of the file name, so a to b and b to a are two entries. A kept flow of
// another size counts as missing and is computed again and overwritten, because carry indexes the
// flow with the mark's own coordinates.
cv::Mat cached_flow(const std::string& a, const std::string& b, cv::Size size, const fs::path& cache_dir) {
    const fs::path file = cache_dir / (fs::path(a).stem().string() + "__" + fs::path(b).stem().string() + ".flo");
    if (std::optional<cv::Mat> kept = read_flow(file); kept && kept->size() == size) return *kept;
    cv::Mat flow = dis_flow(read_grey(a, size), read_grey(b, size));
    write_flow(file, flow);
    return flow;
}

// Either `stop` is null and `mark` and `kept` are filled, or `stop` names the reason and `mark`
// stays empty. Callers must test `stop` before they use the mark.
struct Step {
    cv::Mat mark;          // the mark on the next frame (0/255)
    double kept = 0.0;     // share of the mark carried
    const char* stop = nullptr;
};

// The mark of frame a carried onto frame b: each pixel q of b takes the mark of
// q + backward(q) when the forward flow there leads back to q.
Step carry(const cv::Mat& mark, const cv::Mat& forward, const cv::Mat& backward) {
    // All three pictures must have the same size, the mark 8-bit and the flows two floats a pixel,
    // since the pixel access below does not convert. The first pass only judges whether the flow
    // can be trusted over the mark; the second builds the new mark.
    Step step;
    const int w = mark.cols, h = mark.rows;
    std::int64_t marked = 0, left = 0, disagree = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            if (!mark.at<std::uint8_t>(y, x)) continue;
            ++marked;
            const cv::Point2f f = forward.at<cv::Point2f>(y, x);
            // Example: x = 10 with f.x = 4.3 lands on 14. If the backward flow there is -4.0, the
            // round trip misses by 0.3, within the tolerance of 1.0 + 0.05 * 4.3 = 1.215, so the
            // pixel agrees.
            const int tx = static_cast<int>(std::lround(x + f.x)), ty = static_cast<int>(std::lround(y + f.y));
            if (tx < 0 || ty < 0 || tx >= w || ty >= h) {
                ++left;
                continue;
            }
            const cv::Point2f r = backward.at<cv::Point2f>(ty, tx);
            if (std::hypot(f.x + r.x, f.y + r.y) > AGREE_PX + AGREE_SHARE * std::hypot(f.x, f.y)) ++disagree;
        }
    if (marked == 0) {
        step.stop = "mark lost";
        return step;
    }
    // Exactly half is still accepted: of 100 marked pixels 50 may leave, 51 stop the walk. This
    // test also ensures that some pixels remain inside for the next one.
    if (static_cast<double>(left) > STOP_SHARE * static_cast<double>(marked)) {
        step.stop = "left the frame";
        return step;
    }
    // Measured against the pixels that stayed inside only: with 100 marked and 40 gone, more than
    // 30 of the remaining 60 must disagree to stop.
    if (static_cast<double>(disagree) > STOP_SHARE * static_cast<double>(marked - left)) {
        step.stop = "flow disagrees";
        return step;
    }
    // Built from the target side: every pixel of the next frame looks up its source. Pushing
    // marked pixels forward instead would leave holes wherever the mark grows. Pixels that fail
    // the round trip stay 0.
    step.mark = cv::Mat::zeros(h, w, CV_8UC1);
    std::int64_t carried = 0;
    for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
            const cv::Point2f r = backward.at<cv::Point2f>(y, x);
            const int sx = static_cast<int>(std::lround(x + r.x)), sy = static_cast<int>(std::lround(y + r.y));
            if (sx < 0 || sy < 0 || sx >= w || sy >= h || !mark.at<std::uint8_t>(sy, sx)) continue;
            const cv::Point2f f = forward.at<cv::Point2f>(sy, sx);
            if (std::hypot(f.x + r.x, f.y + r.y) > AGREE_PX + AGREE_SHARE * std::hypot(f.x, f.y)) continue;
            step.mark.at<std::uint8_t>(y, x) = 255;
            ++carried;
        }
    // Possible even after both tests passed, because those follow the forward flow from the mark,
    // while this pass starts from the backward flow of each target pixel.
    if (carried == 0) {
        step.stop = "mark lost";
        return step;
    }
    // A mark that grows can cover more pixels than before, so the share is capped: 120 carried
    // from 100 gives 1.0, not 1.2.
    step.kept = values::round_to(std::min(1.0, static_cast<double>(carried) / static_cast<double>(marked)), 4);
    return step;
}

}  // namespace

namespace {

// The .flo tag: "PIEH" as bytes, 202021.25 as a little-endian float.
constexpr char FLOW_TAG[4] = {'P', 'I', 'E', 'H'};
// The same four bytes as FLOW_TAG, read as one float; read_flow compares against this form.
constexpr float FLOW_TAG_FLOAT = 202021.25f;
// Four bytes each for the tag, the width and the height; the pixel rows start right after.
constexpr std::size_t FLOW_HEADER = 12;

// A bare file name has no parent path, so it is taken to lie in the current folder.
held_folder::HeldFolder folder_of(const fs::path& file) {
    return held_folder::HeldFolder::make(file.has_parent_path() ? file.parent_path() : fs::path("."));
}

}  // namespace

// Refuses anything but a non-empty picture of two 32-bit floats a pixel, since the byte counts
// below assume 8 bytes a pixel.
void write_flow(const fs::path& path, const cv::Mat& flow) {
    if (flow.empty() || flow.channels() != 2 || flow.depth() != CV_32F || path.filename().empty())
        throw EngineError("could not write flow " + path.string());
    // The bytes the library's .flo writer gives: the tag, width and height, then the rows.
    std::string bytes(FLOW_HEADER + flow.total() * 2 * sizeof(float), '\0');
    // Copied into fixed 32-bit variables so that exactly four bytes each go into the header.
    const std::int32_t cols = flow.cols, rows = flow.rows;
    std::memcpy(bytes.data(), FLOW_TAG, 4);
    std::memcpy(bytes.data() + 4, &cols, 4);
    std::memcpy(bytes.data() + 8, &rows, 4);
    // Rows are copied one by one because a cv::Mat may have padding between them, while the file
    // has none.
    const std::size_t row_bytes = static_cast<std::size_t>(flow.cols) * 2 * sizeof(float);
    for (int y = 0; y < flow.rows; ++y)
        std::memcpy(bytes.data() + FLOW_HEADER + static_cast<std::size_t>(y) * row_bytes, flow.ptr(y), row_bytes);
    // Encoded here and written in the flow folder as held (below a pin one name at a time,
    // no link followed): a folder swapped for a link, or a link planted at the file's or a
    // staging name, sends nothing outside.
    try {
        folder_of(path).write_bytes(path.filename().string(), bytes, /*durable=*/false);
    } catch (const fs::filesystem_error& e) {
        throw EngineError("could not write flow " + path.string() + ": " + e.what());
    }
}

// Every failure gives the same empty result, be it a missing, cut short or foreign file, which
// lets cached_flow treat them all as a flow still to be computed.
std::optional<cv::Mat> read_flow(const fs::path& path) {
    int fd = -1;
    try {
        fd = held_folder::open_file(path);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;  // none there, or a link, which is never read
    }
    std::string bytes;
    struct stat st {};
    // A file shorter than the header, or of 4 GiB and more, is not read at all; `bytes` stays
    // empty and the length check below turns it away.
    if (::fstat(fd, &st) == 0 && st.st_size >= static_cast<off_t>(FLOW_HEADER) && st.st_size < (off_t(1) << 32)) {
        bytes.resize(static_cast<std::size_t>(st.st_size));
        std::size_t got = 0;
        // One read may return fewer bytes than asked for, so it repeats until the buffer is full.
        // An interrupted call is tried again; the end of the file or another error ends the loop,
        // and the buffer is cut to what arrived.
        while (got < bytes.size()) {
            const ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            got += static_cast<std::size_t>(n);
        }
        bytes.resize(got);
    }
    ::close(fd);
    if (bytes.size() < FLOW_HEADER) return std::nullopt;
    float tag = 0;
    std::int32_t cols = 0, rows = 0;
    std::memcpy(&tag, bytes.data(), 4);
    std::memcpy(&cols, bytes.data() + 4, 4);
    std::memcpy(&rows, bytes.data() + 8, 4);
    if (tag != FLOW_TAG_FLOAT || cols <= 0 || rows <= 0) return std::nullopt;
    const std::size_t row_bytes = static_cast<std::size_t>(cols) * 2 * sizeof(float);
    // Dividing avoids the product of row size and row count, which could overflow with a header of
    // absurd sizes. Example: a 4 by 3 flow has rows of 32 bytes and needs 108 bytes in all; a file
    // of 100 holds only 88 / 32 = 2 whole rows and is refused.
    if ((bytes.size() - FLOW_HEADER) / row_bytes < static_cast<std::size_t>(rows)) return std::nullopt;
    cv::Mat flow(rows, cols, CV_32FC2);
    for (int y = 0; y < rows; ++y)
        std::memcpy(flow.ptr(y), bytes.data() + FLOW_HEADER + static_cast<std::size_t>(y) * row_bytes, row_bytes);
    return flow;
}

// Each call makes its own DIS object, which keeps working buffers between steps, so workers
// running at once do not share one.
cv::Mat dis_flow(const cv::Mat& a, const cv::Mat& b) {
    cv::Ptr<cv::DISOpticalFlow> dis = cv::DISOpticalFlow::create(cv::DISOpticalFlow::PRESET_MEDIUM);
    cv::Mat flow;
    dis->calc(a, b, flow);
    return flow;
}

cv::Mat read_grey(const std::string& path, cv::Size size) {
    std::optional<cv::Mat> picture = frame_io::read_image_frame(path);
    if (!picture) throw EngineError("could not read frame " + path);
    cv::Mat grey = *picture;
    if (grey.depth() != CV_8U) {
        cv::Mat scaled;
        // 65535 / 257 = 255, so the full 16-bit range maps onto 8 bits. Other depths are scaled as
        // if they ran from 0 to 1.
        const double scale = grey.depth() == CV_16U ? 1.0 / 257.0 : 255.0;
        grey.convertTo(scaled, CV_8U, scale);
        grey = scaled;
    }
    if (grey.channels() == 3) cv::cvtColor(grey, grey, cv::COLOR_BGR2GRAY);
    // Area averaging takes in all source pixels when shrinking, which keeps fine detail from
    // aliasing into false motion.
    if (grey.size() != size) cv::resize(grey, grey, size, 0, 0, cv::INTER_AREA);
    return grey;
}

std::int64_t compute_pair_jobs(const Json& jobs, const std::vector<std::int64_t>& size, const WorkOptions& options) {
    const cv::Size at = size_of(size);
    if (!jobs.is_array()) throw ValueError("pair jobs must be a list");
    // All jobs are checked before the first one runs, so a malformed entry late in the list leaves
    // no flow files behind from the earlier ones.
    for (const Json& job : jobs) {
        text_of(job, "a", "a pair job");
        text_of(job, "b", "a pair job");
        text_of(job, "out", "a pair job");
    }
    const auto results = frame_pool::ordered(
        jobs.size(), options.workers,
        [&](std::size_t i) {
            const Json& job = jobs[i];
            // Asked before each of the two reads, so a cancel does not have to wait for the whole
            // pair.
            if (options.check_cancel) options.check_cancel();
            const cv::Mat a = read_grey(job["a"].get<std::string>(), at);
            if (options.check_cancel) options.check_cancel();
            const cv::Mat b = read_grey(job["b"].get<std::string>(), at);
            write_flow(job["out"].get<std::string>(), dis_flow(a, b));
            return Json(true);
        },
        [&](std::size_t done, std::size_t total) {
            if (options.on_done) options.on_done(static_cast<std::int64_t>(done), static_cast<std::int64_t>(total));
        });
    return static_cast<std::int64_t>(results.size());
}

std::vector<std::pair<Json, Json>> run_guarded_walks(const Json& walks, const std::vector<std::string>& frames,
                                                     const std::vector<std::int64_t>& size,
                                                     const std::string& cache_dir, const std::string& out_dir,
                                                     const WorkOptions& options) {
    const cv::Size at = size_of(size);
    if (!walks.is_array()) throw ValueError("walks must be a list");
    const std::int64_t n = static_cast<std::int64_t>(frames.size());
    for (const Json& walk : walks) {
        text_of(walk, "marks", "a walk");
        if (!walk.contains("id")) throw ValueError("a walk without its 'id'");
        const std::string kind = walk.contains("kind") ? values::str(walk["kind"]) : "";
        if (kind != "bg" && kind != "unknown") throw ValueError("a walk carries only 'bg' or 'unknown' marks, not " + values::repr(kind));
        for (const char* key : {"start", "stop"}) {
            // A missing key becomes -1 and fails the same range test as a negative index. With an
            // empty frame list every walk is refused here.
            const std::int64_t v = walk.contains(key) ? values::to_int(walk[key]) : -1;
            if (v < 0 || v >= n) throw ValueError(std::string("a walk's '") + key + "' lies outside its frames");
        }
        // The id becomes a folder name under `out_dir`, so it must be a single path component that
        // does not lead to `out_dir` itself or its parent.
        const std::string id = values::str(walk["id"]);
        if (id.empty() || id == "." || id == ".." || id.find('/') != std::string::npos)
            throw ValueError("a walk id that names no folder: " + values::repr(walk["id"]));
    }
    const auto results = frame_pool::ordered(
        walks.size(), options.workers,
        [&](std::size_t w) {
            const Json& walk = walks[w];
            const std::int64_t start = values::to_int(walk["start"]), stop = values::to_int(walk["stop"]);
            // Example: start 5 and stop 3 give -1, so the mark is carried onto frames 4 and 3.
            // With start equal to stop the loop does not run, and the only event is "done" on that
            // frame.
            const std::int64_t dir = stop >= start ? 1 : -1;
            const fs::path folder = fs::path(out_dir) / values::str(walk["id"]);
            std::optional<cv::Mat> read = frame_io::read_mask_u8(walk["marks"].get<std::string>());
            if (!read) throw EngineError("could not read marks " + walk["marks"].get<std::string>());
            cv::Mat mark;
            // Nearest neighbour invents no in-between values at the mark's edge; the comparison
            // after it then turns every non-zero value into 255.
            cv::resize(*read, mark, at, 0, 0, cv::INTER_NEAREST);
            mark = mark > 0;
            Json events = Json::array();
            std::optional<held_folder::HeldFolder> held;
            std::int64_t k = start;
            while (k != stop) {
                if (options.check_cancel) options.check_cancel();
                const std::string& a = frames[static_cast<std::size_t>(k)];
                const std::string& b = frames[static_cast<std::size_t>(k + dir)];
                // The flow in both directions is needed for the round-trip test. The mark passed
                // in is the one from the previous step, so the shares that stop a walk are counted
                // against that mark, not against the one the walk started with.
                const Step step = carry(mark, cached_flow(a, b, at, cache_dir), cached_flow(b, a, at, cache_dir));
                if (step.stop) {
                    // `k` has not moved yet, so the event names the last frame that holds the
                    // mark, not the one that could not be reached.
                    events.push_back(Json{{"frame", k}, {"event", "stopped"}, {"reason", step.stop}});
                    return events;
                }
                k += dir;
                mark = step.mark;
                const std::string name = fs::path(b).stem().string() + ".png";
                const fs::path file = folder / name;
                // The walk's folder is made and held at its first mark, and every later mark
                // goes into the folder held: one swapped for a link meanwhile gets nothing.
                if (!held) {
                    try {
                        held = folder_of(file);
                    } catch (const fs::filesystem_error& e) {
                        throw EngineError("could not write " + file.string() + ": " + e.what());
                    }
                }
                if (!held_folder::imwrite_in(*held, name, mark)) throw EngineError("could not write " + file.string());
                // Added only after the picture was written, so a "carried" event never names a
                // file whose write failed.
                events.push_back(Json{{"frame", k}, {"event", "carried"}, {"file", file.string()}, {"kept", step.kept}});
            }
            events.push_back(Json{{"frame", k}, {"event", "done"}});
            return events;
        },
        [&](std::size_t done, std::size_t total) {
            if (options.on_done) options.on_done(static_cast<std::int64_t>(done), static_cast<std::int64_t>(total));
        });
    std::vector<std::pair<Json, Json>> out;
    // Relies on the pool returning results by unit index, so that results[w] belongs to walks[w]
    // whichever walk finished first.
    for (std::size_t w = 0; w < walks.size(); ++w) out.emplace_back(walks[w]["id"], results[w]);
    return out;
}

}  // namespace tsy::trimap_mark_local_flow
