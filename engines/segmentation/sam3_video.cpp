/*
 * Carries prompted object masks through a video frame by frame on the CPU, behind a request-driven
 * predictor. start_session opens a clip as an InferenceState, add_prompt turns a phrase or pins
 * into a mask stored as a prompted entry of the object's TrackerState, and handle_stream_request
 * lays out the list of frames a Stream will walk. Each next() of the stream carries the started
 * objects on from stored entries by optical flow, stores the new entries as memory for later
 * frames and returns the frame's masks. Working frames and flows sit in the session's feature
 * cache, which its objects share. A session has to exist before prompts, and prompts before
 * propagation.
 */
#include "engines/segmentation/sam3_video.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <memory>
#include <mutex>
#include <thread>
#include <tuple>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>
#include <c10/util/Flags.h>
#include <torch/torch.h>

#include "backend/base/clip/still_header.h"
#include "backend/base/clip/still_reader.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/natural_sort.h"

// The size of the tensor library's second thread pool (the one its quantized kernels use).
C10_DECLARE_int(pthreadpool_size);

namespace tsy::segmentation {
namespace {

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("engines.segmentation.video");
    return logger;
}

// Scores are logits, so their sign says present or absent. frame_result turns them into
// probabilities with a sigmoid: 10 becomes about 0.99995 and -10 about 0.00005.
constexpr float SCORE_PRESENT = 10.0f;
constexpr float SCORE_ABSENT = -10.0f;

// ---- tensors and matrices ------------------------------------------------------------------

torch::Tensor tensor_of(const cv::Mat& m) {
    // from_blob reads the rows as one unbroken block, so a matrix that is a window into a larger
    // one is packed first. The clone on each return is needed as well: from_blob does not own the
    // pixels, and they may go away with the local matrix.
    cv::Mat c = m.isContinuous() ? m : m.clone();
    if (c.type() == CV_32F) return torch::from_blob(c.data, {c.rows, c.cols}, torch::kFloat).clone();
    if (c.type() == CV_8U) return torch::from_blob(c.data, {c.rows, c.cols}, torch::kUInt8).clone();
    if (c.type() == CV_8UC3) return torch::from_blob(c.data, {c.rows, c.cols, 3}, torch::kUInt8).clone();
    throw ValueError("cpu engine: unexpected matrix type");
}

// A copy of a 2-D float or uint8 tensor, or an H x W x 3 uint8 one, as a matrix.
cv::Mat mat_of(const torch::Tensor& t) {
    // The matrix headers built below borrow the tensor's storage without row gaps, hence the move
    // to contiguous CPU memory. Each return clones, because that storage can be freed when this
    // local tensor goes out of scope.
    torch::Tensor c = t.detach().to(torch::kCPU).contiguous();
    // The colour image case has to come before the loop that strips leading dimensions, which
    // would otherwise reduce an H x W x 3 picture to its first row. A 1 x 1 x H x W mask map
    // passes this test by and loses its two leading dimensions there; for larger leading
    // dimensions the first element is taken.
    if (c.dim() == 3 && c.size(2) == 3 && c.scalar_type() == torch::kUInt8) {
        return cv::Mat(static_cast<int>(c.size(0)), static_cast<int>(c.size(1)), CV_8UC3, c.data_ptr()).clone();
    }
    while (c.dim() > 2) c = c[0];
    if (c.scalar_type() == torch::kUInt8) {
        return cv::Mat(static_cast<int>(c.size(0)), static_cast<int>(c.size(1)), CV_8U, c.data_ptr()).clone();
    }
    // Types other than uint8 become float, so a boolean mask arrives as 0.0 and 1.0.
    c = c.to(torch::kFloat).contiguous();
    return cv::Mat(static_cast<int>(c.size(0)), static_cast<int>(c.size(1)), CV_32F, c.data_ptr()).clone();
}

// Adds the object and channel dimensions: an H x W logit matrix becomes 1 x 1 x H x W, the layout
// of the mask fields in a FrameOutput.
torch::Tensor as_object_map(const cv::Mat& logits) { return tensor_of(logits).unsqueeze(0).unsqueeze(0); }

// ---- faults ------------------------------------------------------------------------------------

struct Faults {
    // Frames a stream delivers before the injected memory error; absent means no such error. With
    // 3, the fourth next() throws.
    std::optional<int64_t> oom_after_frames;
    // How many memory errors are raised in the whole process, counted by injected_oom_count()
    // across streams and sessions. With the default of 1, a second stream runs through.
    int64_t times = 1;
    // Text of the error start_session throws instead of opening a session.
    std::optional<std::string> start_session_error;
    int64_t frame_delay_ms = 0;
    // Like oom_after_frames but raising GPUContextLostError, and with no limit on repeats: each
    // new stream that gets this far fails again.
    std::optional<int64_t> context_lost_after_frames;
    // Copied into the session as shared_memory_grantable when it opens.
    bool shared_memory = false;
    // Memory the engine takes and never gives back with every frame it infers, as a leaking
    // or oversized model does, so that a test can make the server outgrow its memory limit.
    int64_t hog_mb_per_frame = 0;
};

// Reads the test faults from a JSON file in the checkpoint's folder. No folder, no file,
// unparsable text or a document that is not an object all give the defaults, which inject nothing.
// A field of the wrong type is passed over on its own, so the others still count. start_session
// and handle_stream_request each read the file anew, so an edit takes effect at the next session
// or stream without a rebuild of the predictor.
Faults read_faults(const std::optional<fs::path>& folder) {
    Faults f;
    if (!folder) return f;
    const fs::path file = *folder / FAULTS_FILE;
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return f;
    Json doc;
    try {
        doc = json::loads(atomic_io::read_bytes(file));
    } catch (const std::exception& e) {
        log().warning("cpu engine: fault file %s is unreadable (%s); no faults", file.string(), e.what());
        return f;
    }
    if (!doc.is_object()) return f;
    if (doc.contains("oom_after_frames") && doc["oom_after_frames"].is_number())
        f.oom_after_frames = doc["oom_after_frames"].get<int64_t>();
    if (doc.contains("times") && doc["times"].is_number()) f.times = doc["times"].get<int64_t>();
    if (doc.contains("start_session_error") && doc["start_session_error"].is_string())
        f.start_session_error = doc["start_session_error"].get<std::string>();
    if (doc.contains("frame_delay_ms") && doc["frame_delay_ms"].is_number())
        f.frame_delay_ms = doc["frame_delay_ms"].get<int64_t>();
    if (doc.contains("context_lost_after_frames") && doc["context_lost_after_frames"].is_number())
        f.context_lost_after_frames = doc["context_lost_after_frames"].get<int64_t>();
    if (doc.contains("shared_memory") && doc["shared_memory"].is_boolean())
        f.shared_memory = doc["shared_memory"].get<bool>();
    if (doc.contains("hog_mb_per_frame") && doc["hog_mb_per_frame"].is_number())
        f.hog_mb_per_frame = doc["hog_mb_per_frame"].get<int64_t>();
    return f;
}

// Takes `mb` MiB for good, every page touched so that it is resident.
void hog_memory(int64_t mb) {
    // The static list keeps the blocks until the process ends. Its lock is taken after the block
    // is allocated and filled, so streams on several threads do not wait for each other's page
    // touching.
    static std::mutex mu;
    static std::vector<std::unique_ptr<char[]>> held;
    // A shift by 20 multiplies by 1048576: 3 MiB are 3145728 bytes, and the loop writes to one
    // byte in every 4096 of them.
    const std::size_t bytes = static_cast<std::size_t>(mb) << 20;
    auto block = std::make_unique<char[]>(bytes);
    for (std::size_t i = 0; i < bytes; i += 4096) block[i] = 1;
    std::lock_guard lock(mu);
    held.push_back(std::move(block));
}

// ---- frames ----------------------------------------------------------------------------------

class FolderFrames : public FrameSource {
public:
    // Lists the pictures once, at construction; files added to the folder later are not seen. The
    // extension is compared in lower case, so .PNG counts as well. The error_code form of
    // is_directory turns a failing lookup into the same ValueError as a folder that is not there.
    explicit FolderFrames(const fs::path& folder) : folder_(folder) {
        std::error_code ec;
        if (!fs::is_directory(folder, ec)) throw ValueError("cpu engine: frame folder " + folder.string() + " does not exist");
        static const std::vector<std::string> kinds = {".png", ".jpg", ".jpeg", ".tif", ".tiff", ".bmp", ".exr"};
        for (const auto& e : fs::directory_iterator(folder)) {
            std::string ext = e.path().extension().string();
            std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
            if (e.is_regular_file() && std::find(kinds.begin(), kinds.end(), ext) != kinds.end()) files_.push_back(e.path());
        }
        // A frame index is a position in this order, not the number in the file name. Natural
        // order puts frame2 before frame10, where plain text order would swap them and scramble
        // the motion between neighbours.
        std::sort(files_.begin(), files_.end(), [](const fs::path& a, const fs::path& b) {
            return natural_sort::natural_less(a.filename().string(), b.filename().string());
        });
    }
    int64_t num_frames() const override { return static_cast<int64_t>(files_.size()); }
    // Decodes from disk on each call and keeps no pixels, so repeated use of a frame is paid for
    // again unless the caller caches it, as work_frame does. Files are decoded as BGR and handed
    // out as RGB, the order the rest of the engine expects.
    cv::Mat frame(int64_t index) override {
        if (index < 0 || index >= num_frames()) throw IndexError("cpu engine: frame " + std::to_string(index) + " is outside the clip");
        // Every frame has the clip's first frame's size; one whose header declares another,
        // or a picture beyond the bound, is refused before it is decoded.
        if (!clip_size_) clip_size_ = still_header::declared_size(files_.front());
        cv::Mat bgr = still_reader::read_or_empty(files_[static_cast<size_t>(index)], cv::IMREAD_COLOR, clip_size_);
        if (bgr.empty()) throw ValueError("cpu engine: cannot read frame " + files_[static_cast<size_t>(index)].string());
        cv::Mat rgb;
        cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
        return rgb;
    }

private:
    fs::path folder_;
    std::vector<fs::path> files_;
    // Declared size of the first file, read when a frame is first asked for, whichever index that
    // is.
    std::optional<cv::Size> clip_size_;
};

// Serves frames already decoded by the caller. frame() returns a matrix header that shares its
// pixels with the stored one, so a user of the result must not write into it in place.
class MemoryFrames : public FrameSource {
public:
    explicit MemoryFrames(std::vector<cv::Mat> frames) : frames_(std::move(frames)) {}
    int64_t num_frames() const override { return static_cast<int64_t>(frames_.size()); }
    cv::Mat frame(int64_t index) override {
        if (index < 0 || index >= num_frames()) throw IndexError("cpu engine: frame " + std::to_string(index) + " is outside the clip");
        return frames_[static_cast<size_t>(index)];
    }

private:
    std::vector<cv::Mat> frames_;
};

// ---- features in the session's cache -----------------------------------------------------------

std::string feature_key(const char* kind, int64_t a, int64_t b = -1) {
    // Builds names such as "gray:12" for one frame and "flow:12:11" for a pair. The second number
    // is left out when negative, since 0 is a valid frame. prune_features relies on the first
    // number after the colon being the frame the feature was made for.
    std::string k = std::string(kind) + ":" + std::to_string(a);
    if (b >= 0) k += ":" + std::to_string(b);
    return k;
}

// Drops cached features of frames more than two frames from `frame_idx`.
void prune_features(InferenceState& state, int64_t frame_idx) {
    for (auto it = state.feature_cache.begin(); it != state.feature_cache.end();) {
        const auto colon = it->first.find(':');
        // atoll stops at the second colon, so "flow:12:11" is judged by 12, the frame the flow
        // belongs to. A key without a colon counts as frame -1.
        int64_t f = colon == std::string::npos ? -1 : std::atoll(it->first.c_str() + colon + 1);
        // The distance is taken both ways, so one rule serves forward and backward passes. At
        // frame 10 the features of 8 to 12 stay. When a stream jumps from the end of its forward
        // pass to its backward pass, the frames left behind are dropped at the next call.
        if (std::llabs(f - frame_idx) > 2) it = state.feature_cache.erase(it);
        else ++it;
    }
}

cv::Size video_size(const InferenceState& s) { return cv::Size(static_cast<int>(s.video_width), static_cast<int>(s.video_height)); }

// Returns a frame's grey and colour pictures at working size, computing them once per cached stay.
// Both must be cached for a hit; if one is gone, both are made again. A hit returns copies, so the
// caller may change them without touching the cache. On return the two cache keys exist either
// way, which make_output depends on.
cpu::WorkFrame work_frame(InferenceState& state, int64_t idx, cv::Size work) {
    auto g = state.feature_cache.find(feature_key("gray", idx));
    auto c = state.feature_cache.find(feature_key("rgb", idx));
    if (g != state.feature_cache.end() && c != state.feature_cache.end()) return {mat_of(g->second), mat_of(c->second)};
    if (!state.frames) throw std::runtime_error("cpu engine: session " + state.session_id + " has no frames");
    cv::Mat rgb = state.frames->frame(idx);
    if (rgb.empty() || rgb.type() != CV_8UC3) throw ValueError("cpu engine: frame " + std::to_string(idx) + " is not 8-bit RGB");
    // Masks, prompts and results are laid out on the session's video size, so a frame from a
    // source that delivers another size is brought to it before the working frame is made.
    if (rgb.size() != video_size(state)) cv::resize(rgb, rgb, video_size(state), 0, 0, cv::INTER_AREA);
    cpu::WorkFrame wf = cpu::make_work_frame(rgb, work);
    state.feature_cache[feature_key("gray", idx)] = tensor_of(wf.gray);
    state.feature_cache[feature_key("rgb", idx)] = tensor_of(wf.rgb);
    return wf;
}

// Margin around the regions the flow is asked for, so that DIS sees context.
constexpr int FLOW_MARGIN = 32;

// The flow from frame `to` to frame `from` over a region of the grid holding `need`. One
// flow per frame pair serves every object: a cached one is reused when it holds the
// region, else it is worked out again over both regions together.
std::pair<cv::Mat, cv::Rect> flow_for(InferenceState& state, int64_t to, int64_t from, cv::Rect need,
                                      const cv::Mat& gray_to, const cv::Mat& gray_from) {
    // The flow and the rectangle it covers are stored under two keys and are usable just as a
    // pair: without the rectangle nobody could tell where in the frame the flow's first pixel
    // lies.
    const std::string key = feature_key("flow", to, from), rect_key = feature_key("flowrect", to, from);
    const cv::Rect grid(0, 0, gray_to.cols, gray_to.rows);
    auto it = state.feature_cache.find(key);
    auto rt = state.feature_cache.find(rect_key);
    cv::Rect have;
    if (it != state.feature_cache.end() && rt != state.feature_cache.end()) {
        auto r = rt->second.to(torch::kInt).contiguous();
        have = cv::Rect(r[0].item<int>(), r[1].item<int>(), r[2].item<int>(), r[3].item<int>());
        // The cached flow serves when the wanted region lies wholly inside its rectangle. For a
        // cached x range of 0 to 200, a need of 50 to 120 is a hit, while 150 to 230 is a miss and
        // leads to a wider flow.
        if ((have & need) == need) {
            torch::Tensor t = it->second.contiguous();
            return {cv::Mat(static_cast<int>(t.size(0)), static_cast<int>(t.size(1)), CV_32FC2, t.data_ptr()).clone(), have};
        }
    }
    // The margin is added on all four sides and then cut to the frame. A need at x 10 with width
    // 40 asks for -22 to 82, which becomes 0 to 82 in a frame at least that wide.
    cv::Rect region = cv::Rect(need.x - FLOW_MARGIN, need.y - FLOW_MARGIN, need.width + 2 * FLOW_MARGIN,
                               need.height + 2 * FLOW_MARGIN) & grid;
    // The new region takes in the old one, so objects already served by the cached flow still find
    // theirs after the replacement. The union is a bounding rectangle and may also cover ground
    // between the two.
    if (have.area() > 0) region |= have;
    cv::Mat flow = cpu::flow_between(gray_to(region).clone(), gray_from(region).clone());
    // Two-channel float data is not among the types tensor_of accepts, so the flow is wrapped by
    // hand as H x W x 2 and cloned out of the local matrix.
    state.feature_cache[key] = torch::from_blob(flow.data, {flow.rows, flow.cols, 2}, torch::kFloat).clone();
    state.feature_cache[rect_key] = torch::tensor({region.x, region.y, region.width, region.height});
    return {flow, region};
}

// The entry's logits at working size, from the richest field that remains.
std::optional<cv::Mat> entry_logits(const FrameOutput& e, cv::Size work) {
    // The order matters for entries that thin_state_behind has stripped: maskmem_features is gone
    // there, and the full working-size logits still come from pred_masks_high_res. The
    // quarter-size pred_masks is the last resort and is enlarged bilinearly. With none of the
    // three there is no result, and the caller treats the entry as no memory.
    for (const torch::Tensor* t : {&e.maskmem_features, &e.pred_masks_high_res, &e.pred_masks}) {
        if (!t->defined() || t->numel() == 0) continue;
        cv::Mat m = mat_of(*t);
        if (m.size() != work) cv::resize(m, m, work, 0, 0, cv::INTER_LINEAR);
        return m;
    }
    return std::nullopt;
}

cpu::TrackStatus entry_status(const FrameOutput& e, const cv::Mat& logits) {
    // An obj_ptr of six or more values holds the status make_output packed, so the track's state
    // is restored from it. Entries without one get a status derived from their mask alone.
    if (e.obj_ptr.defined() && e.obj_ptr.numel() >= 6) {
        torch::Tensor p = e.obj_ptr.to(torch::kCPU, torch::kFloat).contiguous().view({-1});
        return cpu::TrackStatus::from_floats(p.data_ptr<float>());
    }
    // An OpenCV comparison yields 0 or 255; the division turns that into the 0 and 1 mask passed
    // on.
    cv::Mat on = logits > 0.0f;
    cpu::TrackStatus s = cpu::status_from_mask(on / 255);
    // A negative score marks the object as absent although the mask has pixels, so the status is
    // made to say lost too. One that is already lost keeps its own count.
    if (e.object_score_logits.defined() && e.object_score_logits.numel() > 0 &&
        e.object_score_logits.view({-1})[0].item<float>() < 0 && !s.lost())
        s.lost_frames = 1;
    return s;
}

// An entry of frame `frame_idx` (whose working frame work_frame() has put in the session's
// cache). Its heavy fields hold that working frame itself, not a copy: the entries of every
// object at the frame share it with the cache, where a copy on each entry of each object
// took more than the carried logits themselves.
FrameOutput make_output(const cv::Mat& logits, const cpu::TrackStatus& status, float score, InferenceState& state,
                        int64_t frame_idx, bool heavy) {
    FrameOutput out;
    torch::Tensor high = as_object_map(logits);
    out.pred_masks_high_res = high;
    cv::Mat low;
    // The low-resolution copy has a quarter of each side: logits of 504 x 280 give 126 x 70. The
    // lower bound of 1 keeps tiny pictures from reaching a zero size, which resize rejects.
    cv::resize(logits, low, cv::Size(std::max(1, logits.cols / 4), std::max(1, logits.rows / 4)), 0, 0, cv::INTER_AREA);
    out.pred_masks = as_object_map(low);
    out.object_score_logits = torch::full({1, 1}, score);
    const auto f = status.to_floats();
    // The six status floats travel in obj_ptr from entry to entry and are read back by
    // entry_status and prime_flow. The clone is needed because the array is local to this call.
    out.obj_ptr = torch::from_blob(const_cast<float*>(f.data()), {1, 6}, torch::kFloat).clone();
    if (heavy) {
        out.maskmem_features = high;  // never written in place, so shared
        // The box is stored as its corners: x 10, y 20, width 30, height 40 becomes 10, 20, 40,
        // 60.
        out.maskmem_pos_enc = torch::tensor({status.box.x, status.box.y, status.box.x + status.box.width,
                                             status.box.y + status.box.height}).view({1, 4});
        // at() throws if the frame's pictures are not cached, so work_frame must have run for this
        // frame beforehand, with no pruning in between that drops it.
        out.image_features = state.feature_cache.at(feature_key("gray", frame_idx));
        out.image_pos_enc = state.feature_cache.at(feature_key("rgb", frame_idx));
    }
    return out;
}

// A frame is prompted for an object when it has an entry in the prompted map. Such frames are
// answered from that entry and are not inferred.
bool is_cond(const TrackerState& t, int64_t f) { return t.output_dict.cond_frame_outputs.count(f) > 0; }

// Whether the object has a prompted frame at or behind `f` in the direction of travel.
bool started(const TrackerState& t, int64_t f, bool reverse) {
    // With a single prompt on frame 5, a forward pass has the object started from frame 5 on and a
    // backward pass from frame 5 down. Frames on the other side give false, and Stream leaves the
    // object out of them.
    for (const auto& [c, e] : t.output_dict.cond_frame_outputs) {
        if (reverse ? c >= f : c <= f) return true;
    }
    return false;
}

// Truth of a request value: absent, null, false, 0, empty text, list or map are false.
bool truthy(const Json& v) {
    if (v.is_null()) return false;
    if (v.is_boolean()) return v.get<bool>();
    if (v.is_number()) return v.get<double>() != 0;
    if (v.is_string() || v.is_array() || v.is_object()) return !v.empty();
    return true;
}

std::string text_of(const Json& request, const char* key) {
    if (!request.contains(key) || !request[key].is_string()) throw ValueError(std::string("cpu engine: the request needs a text '") + key + "'");
    return request[key].get<std::string>();
}

}  // namespace

// ---- records ------------------------------------------------------------------------------------

const std::vector<std::string>& FrameOutput::key_names() {
    // These names and the branches of find() have to stay in step: a name listed here but unknown
    // there would look like a field that is not set.
    static const std::vector<std::string> names = {"pred_masks",       "pred_masks_high_res", "object_score_logits",
                                                   "obj_ptr",          "maskmem_features",    "maskmem_pos_enc",
                                                   "image_features",   "image_pos_enc"};
    return names;
}

torch::Tensor* FrameOutput::find(std::string_view key) {
    if (key == "pred_masks") return &pred_masks;
    if (key == "pred_masks_high_res") return &pred_masks_high_res;
    if (key == "object_score_logits") return &object_score_logits;
    if (key == "obj_ptr") return &obj_ptr;
    if (key == "maskmem_features") return &maskmem_features;
    if (key == "maskmem_pos_enc") return &maskmem_pos_enc;
    if (key == "image_features") return &image_features;
    if (key == "image_pos_enc") return &image_pos_enc;
    return nullptr;
}
// Reuses the mutable lookup so that the name table exists once. The lookup itself writes nothing,
// and the pointer goes back out as const.
const torch::Tensor* FrameOutput::find(std::string_view key) const { return const_cast<FrameOutput*>(this)->find(key); }
// An unknown name and a known but undefined tensor both give false.
bool FrameOutput::contains(std::string_view key) const {
    const torch::Tensor* t = find(key);
    return t != nullptr && t->defined();
}
// Puts an undefined tensor in the field, which gives up this entry's hold on the memory. The
// storage is freed once no other holder is left; maskmem_features, for one, shares its storage
// with pred_masks_high_res. Returns whether there was something to drop.
bool FrameOutput::erase(std::string_view key) {
    torch::Tensor* t = find(key);
    if (t == nullptr || !t->defined()) return false;
    *t = torch::Tensor();
    return true;
}

// Creates the list on first use, so callers can loop over it or append to it without testing the
// optional.
std::vector<std::shared_ptr<TrackerState>>& InferenceState::trackers() {
    if (!sam2_inference_states) sam2_inference_states.emplace();
    return *sam2_inference_states;
}

std::shared_ptr<FrameSource> folder_frame_source(const fs::path& folder) { return std::make_shared<FolderFrames>(folder); }
std::shared_ptr<FrameSource> memory_frame_source(std::vector<cv::Mat> frames) {
    return std::make_shared<MemoryFrames>(std::move(frames));
}

// One counter for the process, so an injected memory error that has been raised its allowed number
// of times stays spent when a new session or stream is opened.
std::atomic<int>& injected_oom_count() {
    static std::atomic<int> count{0};
    return count;
}

// ---- the tracker proper ----------------------------------------------------------------------

namespace {

// Checks the index before the cast to an unsigned type, where a negative one would turn into a
// huge number.
int64_t id_at(const std::vector<int64_t>& obj_ids, int64_t obj_idx) {
    if (obj_idx < 0 || obj_idx >= static_cast<int64_t>(obj_ids.size())) {
        throw IndexError("cpu engine: object index " + std::to_string(obj_idx) + " is outside the tracker state");
    }
    return obj_ids[static_cast<size_t>(obj_idx)];
}

}  // namespace

int64_t Sam3VideoTrackingMultiplexDemo::_get_obj_num(const TrackerState& state) const {
    return static_cast<int64_t>(state.obj_ids.size());
}

int64_t Sam3VideoTrackingMultiplexDemo::_obj_idx_to_id(const TrackerState& state, int64_t obj_idx) const {
    return id_at(state.obj_ids, obj_idx);
}

int64_t Sam3VideoTrackingMultiplexDemo::_get_obj_num(const InferenceState& state) const {
    return static_cast<int64_t>(state.obj_ids.size());
}

int64_t Sam3VideoTrackingMultiplexDemo::_obj_idx_to_id(const InferenceState& state, int64_t obj_idx) const {
    return id_at(state.obj_ids, obj_idx);
}

std::pair<torch::Tensor, torch::Tensor> Sam3VideoTrackingMultiplexDemo::_get_orig_video_res_output(
    const TrackerState& state, const torch::Tensor& masks) const {
    if (!masks.defined() || masks.dim() != 4) throw ValueError("cpu engine: expected masks of objects x 1 x h x w");
    const int64_t h = state.video_size.height, w = state.video_size.width;
    // A tensor that is already float is returned by to() as it is, so when the size matches as
    // well, both halves of the result share one storage.
    torch::Tensor video = masks.to(torch::kFloat);
    if (masks.size(2) != h || masks.size(3) != w) {
        video = torch::nn::functional::interpolate(
            video, torch::nn::functional::InterpolateFuncOptions().size(std::vector<int64_t>{h, w}).mode(torch::kBilinear).align_corners(false));
    }
    return {masks, video};
}

Sam3VideoTrackingMultiplexDemo::SingleFrameInference Sam3VideoTrackingMultiplexDemo::_run_single_frame_inference(
    TrackerState& inference_state, const OutputDict& output_dict, int64_t frame_idx, int64_t batch_size,
    bool is_init_cond_frame, bool reverse, bool run_mem_encoder) const {
    (void)batch_size;
    // The session is held weakly by its tracker states, so it may be gone by now. The lock keeps
    // it alive for this call, which reads and fills its feature cache.
    auto owner = inference_state.owner.lock();
    if (!owner) throw std::runtime_error("cpu engine: the tracker state has no session");
    const int64_t obj = inference_state.obj_ids.empty() ? -1 : inference_state.obj_ids[0];
    // A prompted frame is answered from its stored entry without tracking. The returned record
    // shares its tensors with the stored one.
    if (is_init_cond_frame) {
        auto it = output_dict.cond_frame_outputs.find(frame_idx);
        if (it == output_dict.cond_frame_outputs.end()) {
            throw CacheMissError("frame " + std::to_string(frame_idx) + " has no prompt for object " + std::to_string(obj));
        }
        return {it->second, it->second.pred_masks_high_res};
    }
    cpu::TrackSettings settings;
    settings.flow_scale = value("flow_scale");
    settings.band_px = static_cast<int>(value("band_px"));
    const cv::Size work = inference_state.work_size;
    // The nearest memory behind this frame, within the mask-memory reach.
    const FrameOutput* memory = nullptr;
    int64_t from = -1;
    std::optional<cv::Mat> prev_logits;
    // At least one frame is looked at even if the setting is 0. With a reach of 7, a forward step
    // to frame 20 tries 19, then 18, down to 13; a backward step tries 21 up to 27.
    const int64_t reach = std::max<int64_t>(1, num_maskmem());
    for (int64_t d = 1; d <= reach && memory == nullptr; ++d) {
        const int64_t p = reverse ? frame_idx + d : frame_idx - d;
        // At equal distance the prompted entry is tried before the tracked one, so what the user
        // marked wins. An entry with no usable mask is passed over and the search goes on.
        for (const FrameOutputs* map : {&output_dict.cond_frame_outputs, &output_dict.non_cond_frame_outputs}) {
            auto it = map->find(p);
            if (it == map->end()) continue;
            prev_logits = entry_logits(it->second, work);
            if (prev_logits) {
                memory = &it->second;
                from = p;
                break;
            }
        }
    }
    // A missing memory is an error, not an empty mask, so a gap in the stored entries cannot pass
    // as the object having left the picture.
    if (memory == nullptr) {
        throw CacheMissError("no memory of object " + std::to_string(obj) + " within " + std::to_string(reach) +
                             " frames of frame " + std::to_string(frame_idx));
    }
    const cpu::TrackStatus status = entry_status(*memory, *prev_logits);
    const cpu::WorkFrame current = work_frame(*owner, frame_idx, work);
    cv::Mat flow;
    cv::Rect flow_rect;
    // A lost object has no region to carry, so the costly flow is skipped and track_step receives
    // an empty flow and rectangle.
    if (!status.lost()) {
        const cv::Rect need = cpu::carry_region(status, work, settings);
        if (need.area() > 0) {
            cv::Mat gray_from;
            // The grey picture kept on the memory entry spares a new decode when that frame has
            // been pruned from the cache. Entries whose heavy fields were stripped fall back to
            // work_frame, which reads the frame from the clip again if necessary.
            if (memory->image_features.defined()) gray_from = mat_of(memory->image_features);
            else gray_from = work_frame(*owner, from, work).gray;
            std::tie(flow, flow_rect) = flow_for(*owner, frame_idx, from, need, current.gray, gray_from);
        }
    }
    const cpu::StepResult step =
        cpu::track_step(*prev_logits, status, flow, flow_rect, current, inference_state.colours, settings);
    // The entry is returned, not stored: Stream::next puts it into the object's tracked outputs.
    // The second result is another handle on the same high-resolution logits, taken before the
    // entry is moved.
    FrameOutput out = make_output(step.logits, step.status, step.score, *owner, frame_idx, run_mem_encoder);
    torch::Tensor high = out.pred_masks_high_res;
    return {std::move(out), high};
}

// ---- the video model ----------------------------------------------------------------------------

Sam3Tracker::Sam3Tracker(std::shared_ptr<Sam3VideoTrackingMultiplexDemo> tracker_model) : EngineModule("Sam3Tracker") {
    if (!tracker_model) throw ValueError("cpu engine: the tracker needs its model");
    model = register_module("model", std::move(tracker_model));
}

Sam3VideoModel::Sam3VideoModel(std::shared_ptr<CpuImageModel> d, std::shared_ptr<Sam3Tracker> t,
                               std::shared_ptr<sam3_interactive_head::InteractiveHead> h)
    : EngineModule("Sam3VideoModel") {
    detector = register_module("detector", std::move(d));
    tracker = register_module("tracker", std::move(t));
    interactive_head = register_module("interactive_head", std::move(h));
}

// The first defined parameter speaks for the whole model; a model with none counts as being on the
// CPU.
torch::Device Sam3VideoModel::device() const {
    for (const auto& p : parameters(true)) {
        if (p.defined()) return p.device();
    }
    return torch::kCPU;
}

// Stores a key, not a hook. Stream::next looks the key up in the session's frame_hooks before each
// frame and ends the stream when that hook returns true; a session without a hook under the key
// runs on unhindered.
void Sam3VideoModel::install_external_frame_guard(const std::string& key) { frame_guard_key = key; }

cpu::TrackSettings Sam3VideoModel::track_settings() const {
    cpu::TrackSettings s;
    s.flow_scale = tracker->model->value("flow_scale");
    s.band_px = static_cast<int>(tracker->model->value("band_px"));
    return s;
}

void Sam3VideoModel::_prepare_backbone_feats(InferenceState& state, int64_t frame_idx, bool reverse) {
    (void)reverse;
    if (frame_idx < 0 || frame_idx >= state.num_frames) {
        throw IndexError("cpu engine: frame " + std::to_string(frame_idx) + " is outside session " + state.session_id);
    }
    // Called for its effect on the session's cache; the returned pictures are dropped.
    work_frame(state, frame_idx, cpu::work_size(video_size(state), track_settings()));
}

// Makes the mask the object's prompt on the frame, replacing one already there, and creates the
// object's tracker state if the id is new. The mask is brought to working size and made binary,
// the object's colours are gathered again, and the prompted entry is stored. Tracked frames of the
// object are thrown away, so a new propagation is needed to have them back.
void Sam3VideoModel::add_sam2_new_mask(InferenceState& state, int64_t frame_idx, int64_t obj_id, const torch::Tensor& mask) {
    if (frame_idx < 0 || frame_idx >= state.num_frames) {
        throw IndexError("cpu engine: frame " + std::to_string(frame_idx) + " is outside session " + state.session_id);
    }
    if (!mask.defined() || mask.dim() != 2) throw ValueError("cpu engine: add_sam2_new_mask expects a 2-D mask");
    const cv::Size work = cpu::work_size(video_size(state), track_settings());
    cv::Mat m = mat_of(mask);
    if (m.type() != CV_32F) m.convertTo(m, CV_32F);
    // Area averaging suits shrinking, where bilinear sampling would skip over thin parts of the
    // mask; enlarging uses bilinear. Both leave fractions along the edge, which is why the
    // threshold comes after the resize: a pixel averaging 0.6 counts as object, one at exactly 0.5
    // does not.
    if (m.size() != work) cv::resize(m, m, work, 0, 0, m.cols > work.width ? cv::INTER_AREA : cv::INTER_LINEAR);
    cv::Mat on = (m > 0.5f) / 255;

    auto& trackers = state.trackers();
    std::shared_ptr<TrackerState> tracker_state;
    for (const auto& t : trackers) {
        if (t && !t->obj_ids.empty() && t->obj_ids[0] == obj_id) tracker_state = t;
    }
    if (!tracker_state) {
        tracker_state = std::make_shared<TrackerState>();
        tracker_state->obj_ids = {obj_id};
        tracker_state->num_frames = state.num_frames;
        tracker_state->video_size = video_size(state);
        tracker_state->work_size = work;
        trackers.push_back(tracker_state);
        // Keeps automatic numbering clear of ids chosen by the caller: after object 7 the next
        // free id is at least 8. An id below the current value leaves it as it is.
        state.next_obj_id = std::max(state.next_obj_id, obj_id + 1);
    }
    // weak_from_this needs the session to be held by a shared_ptr, as start_session creates it.
    // The link is weak because the session owns its tracker states, and two strong links would
    // keep both alive for good.
    tracker_state->owner = state.weak_from_this();
    tracker_state->mask_inputs_per_frame[frame_idx] = on;
    // The colours of every prompted frame of the object.
    tracker_state->colours.clear();
    for (const auto& [f, prompt] : tracker_state->mask_inputs_per_frame) {
        tracker_state->colours.add(work_frame(state, f, work).rgb, prompt);
    }
    work_frame(state, frame_idx, work);  // in the session's cache, where the entry takes it from
    const cpu::TrackStatus status = cpu::status_from_mask(on);
    const int band = track_settings().band_px;
    // The entry is stored in heavy form, so tracking away from this frame has its grey picture at
    // hand. A mask whose status is lost gets the absent score, and frame_result then reports it
    // with an all-false mask.
    tracker_state->output_dict.cond_frame_outputs[frame_idx] = make_output(
        cpu::logits_from_mask(on, band), status, status.lost() ? SCORE_ABSENT : SCORE_PRESENT, state, frame_idx, true);
    // What was tracked from the old prompts no longer holds.
    tracker_state->output_dict.non_cond_frame_outputs.clear();
    // The cached results hold the masks of every object on a frame, so they cannot be kept for the
    // other objects alone.
    if (state.cached_frame_outputs) state.cached_frame_outputs->clear();
}

SingleFrameFeatures Sam3VideoModel::frame_features(const cv::Mat& rgb) const {
    if (rgb.empty() || rgb.type() != CV_8UC3) throw ValueError("cpu engine: frame_features expects an 8-bit RGB image");
    auto features = std::make_shared<sam3_interactive_head::HeadFeatures>();
    // The features own their pixels, so the caller may reuse or free its image afterwards.
    features->rgb = rgb.clone();
    return {features, rgb.cols, rgb.rows};
}

sam3_interactive_head::DecodeResult Sam3VideoModel::decode_single_frame(
    const SingleFrameFeatures& features, const std::vector<sam3_interactive_head::Point>& points,
    const std::vector<int>& labels, const torch::Tensor& prior) const {
    if (!interactive_head) throw std::runtime_error("cpu engine: the video model has no interactive head");
    return interactive_head->decode(features.head, {features.width, features.height}, points, labels, std::nullopt, prior);
}

// ---- the stream ---------------------------------------------------------------------------------

namespace {

// Lays out one row per given object, in the given order: id, probability and a mask at video size.
// Masks start all false and probabilities at 0, so an object without an entry, with a negative
// score or with no logits left keeps a row with an empty mask, and rows stay aligned across the
// three tensors.
FrameResult frame_result(const Sam3VideoModel& model, InferenceState& state, int64_t frame_idx,
                         const std::vector<std::pair<int64_t, const FrameOutput*>>& outputs) {
    const cv::Size full = video_size(state);
    const cv::Size work = cpu::work_size(full, model.track_settings());
    const auto n = static_cast<int64_t>(outputs.size());
    FrameResult r;
    r.frame_index = frame_idx;
    r.out_obj_ids = torch::empty({n}, torch::kLong);
    r.out_probs = torch::zeros({n});
    r.out_binary_masks = torch::zeros({n, full.height, full.width}, torch::kBool);
    for (int64_t i = 0; i < n; ++i) {
        const auto& [id, e] = outputs[static_cast<size_t>(i)];
        r.out_obj_ids[i] = id;
        if (e == nullptr) continue;
        // An entry that carries no score is reported as absent, so its mask is not drawn either.
        float score = SCORE_ABSENT;
        if (e->object_score_logits.defined() && e->object_score_logits.numel() > 0)
            score = e->object_score_logits.view({-1})[0].item<float>();
        r.out_probs[i] = 1.0f / (1.0f + std::exp(-score));
        if (score < 0) continue;
        auto logits = entry_logits(*e, work);
        if (!logits) continue;
        cv::Mat m = cpu::full_mask(*logits, full);
        r.out_binary_masks[i].copy_(torch::from_blob(m.data, {m.rows, m.cols}, torch::kUInt8).to(torch::kBool));
    }
    return r;
}

// Works out the flow from frame t to the frame before it over the regions of every object
// carried from there, so that one flow serves them all.
void prime_flow(InferenceState& state, int64_t t, bool reverse, const Sam3VideoModel& model) {
    const int64_t p = reverse ? t + 1 : t - 1;
    // The first frame of the clip in a forward pass and the last one in a backward pass have no
    // neighbour to take a flow from.
    if (p < 0 || p >= state.num_frames) return;
    const cpu::TrackSettings settings = model.track_settings();
    const cv::Size work = cpu::work_size(video_size(state), settings);
    cv::Rect need;
    for (const auto& ts : state.trackers()) {
        // Objects prompted on this frame, or not yet started in this direction, will not be
        // carried into it, so their regions would just make the flow larger.
        if (!ts || is_cond(*ts, t) || !started(*ts, t, reverse)) continue;
        const FrameOutput* e = nullptr;
        for (const FrameOutputs* map : {&ts->output_dict.cond_frame_outputs, &ts->output_dict.non_cond_frame_outputs}) {
            auto it = map->find(p);
            if (it != map->end()) e = &it->second;
        }
        if (e == nullptr || !e->obj_ptr.defined() || e->obj_ptr.numel() < 6) continue;
        torch::Tensor ptr = e->obj_ptr.to(torch::kCPU, torch::kFloat).contiguous().view({-1});
        const cpu::TrackStatus status = cpu::TrackStatus::from_floats(ptr.data_ptr<float>());
        if (status.lost()) continue;
        const cv::Rect r = cpu::carry_region(status, work, settings);
        // Grows one bounding rectangle over the objects, starting from the first region found.
        // Regions spanning x 10 to 50 and 200 to 260 give one from 10 to 260, and each object's
        // later flow_for call then finds its own part inside the cached flow.
        need = need.area() > 0 ? (need | r) : r;
    }
    if (need.area() == 0) return;
    const cpu::WorkFrame to = work_frame(state, t, work);
    const cpu::WorkFrame from = work_frame(state, p, work);
    // The result is left in the cache and not used here. Without this step, the first object's
    // flow would be computed for its region alone and then again, larger, for an object outside
    // it.
    flow_for(state, t, p, need, to.gray, from.gray);
}

// Walks a fixed plan of frames, one per next(), so the work is done when the caller asks for it.
// Its results live in the session: tracked entries and cached outputs remain after the stream
// ends. Both the model and the session are held by shared_ptr, so closing the session during a
// stream does not take them away. The end of the plan, a hook's stop, an injected fault and
// close() each end it for good, and further calls return nothing.
class Stream : public PropagationStream {
public:
    Stream(std::shared_ptr<Sam3VideoModel> model, std::shared_ptr<InferenceState> state, std::vector<std::pair<int64_t, bool>> plan,
           Faults faults)
        : model_(std::move(model)), state_(std::move(state)), plan_(std::move(plan)), faults_(faults) {}

    std::optional<FrameResult> next() override {
        if (done_ || pos_ >= plan_.size()) {
            done_ = true;
            return std::nullopt;
        }
        const auto [t, reverse] = plan_[pos_];
        InferenceState& state = *state_;
        if (model_->frame_guard_key) {
            auto it = state.frame_hooks.find(*model_->frame_guard_key);
            // The hook runs before anything is computed or stored for the frame, so a stop leaves
            // the session as the previous frame left it.
            if (it != state.frame_hooks.end() && it->second && (*it->second)(t, reverse)) {
                log().info("cpu engine: frame hook stopped the stream before frame %d", static_cast<int>(t));
                done_ = true;
                return std::nullopt;
            }
        }
        // The comparison is made before the frame's work: with oom_after_frames at 0 the very
        // first call throws, and with 3 it is the fourth. The shared counter is raised before the
        // throw.
        if (faults_.oom_after_frames && inferred_ >= *faults_.oom_after_frames && injected_oom_count().load() < faults_.times) {
            injected_oom_count().fetch_add(1);
            done_ = true;
            throw std::runtime_error("CUDA out of memory. Tried to allocate 2.00 GiB (cpu engine fault injection after " +
                                     std::to_string(inferred_) + " frames)");
        }
        if (faults_.context_lost_after_frames && inferred_ >= *faults_.context_lost_after_frames) {
            done_ = true;
            throw GPUContextLostError(
                "CUDA error: an illegal memory access was encountered (cpu engine fault injection after " +
                std::to_string(inferred_) + " frames)");
        }
        if (faults_.frame_delay_ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(faults_.frame_delay_ms));
        if (faults_.hog_mb_per_frame > 0) hog_memory(faults_.hog_mb_per_frame);
        ++pos_;
        const auto& tracker_model = *model_->tracker->model;
        // Pruning goes first, then the flow is prepared: the pictures and flow made for this frame
        // have to stay cached until the loop below has used them, since make_output takes the
        // pictures from there.
        prune_features(state, t);
        prime_flow(state, t, reverse, *model_);
        std::vector<std::pair<int64_t, const FrameOutput*>> outputs;
        // Each tracker state stands for one object, named by its first id. The pointers collected
        // here lead into the output maps, so the frame's result has to be built before those maps
        // change again.
        for (const auto& ts : state.trackers()) {
            if (!ts || ts->obj_ids.empty()) continue;
            const int64_t id = ts->obj_ids[0];
            auto& od = ts->output_dict;
            if (is_cond(*ts, t)) {
                outputs.emplace_back(id, &od.cond_frame_outputs.at(t));
            } else if (started(*ts, t, reverse)) {
                auto inferred = tracker_model._run_single_frame_inference(*ts, od, t, 1, false, reverse, true);
                // Stored before the next frame is asked for, because it is the nearest memory for
                // that frame. The pointer is taken from the map, since the local record has been
                // moved from.
                od.non_cond_frame_outputs[t] = std::move(inferred.current_out);
                outputs.emplace_back(id, &od.non_cond_frame_outputs.at(t));
            }
            // An object that no prompt has started in this direction yet has no mask here:
            // it is left out of the frame, so that no empty mask stands in for one that an
            // earlier pass or track made.
        }
        // Counts frames for the fault limits, including those answered from prompts alone.
        ++inferred_;
        FrameResult r = frame_result(*model_, state, t, outputs);
        if (!state.cached_frame_outputs) state.cached_frame_outputs.emplace();
        (*state.cached_frame_outputs)[t] = r;
        return r;
    }

    // Takes effect at the next call of next(); the session and what was tracked so far are left as
    // they are.
    void close() override { done_ = true; }

private:
    std::shared_ptr<Sam3VideoModel> model_;
    std::shared_ptr<InferenceState> state_;
    std::vector<std::pair<int64_t, bool>> plan_;
    Faults faults_;
    size_t pos_ = 0;
    int64_t inferred_ = 0;
    bool done_ = false;
};

}  // namespace

// Gives ids and probabilities as two lists in the same order. The masks are left out, being far
// too large for a JSON answer; they travel in the FrameResult itself.
Json FrameResult::to_outputs_summary() const {
    Json ids = Json::array(), probs = Json::array();
    for (int64_t i = 0; i < out_obj_ids.numel(); ++i) {
        ids.push_back(out_obj_ids[i].item<int64_t>());
        probs.push_back(static_cast<double>(out_probs[i].item<float>()));
    }
    return Json{{"out_obj_ids", ids}, {"out_probs", probs}};
}

// ---- the predictor --------------------------------------------------------------------------------

Sam3VideoPredictor::Sam3VideoPredictor(std::shared_ptr<Sam3VideoModel> m, PredictorOptions o)
    : model(std::move(m)), options(std::move(o)) {
    if (!model) throw ValueError("cpu engine: a video predictor needs its model");
    // The default source reads a folder of pictures and ignores the second argument, the offload
    // flag that start_session passes on.
    frame_source_factory = [](const std::string& resource_path, bool) { return folder_frame_source(resource_path); };
}

// Finds the session named in the request and fails with a runtime error if there is none. The
// shared pointer keeps it alive for the caller even if it is closed meanwhile.
std::shared_ptr<InferenceState> Sam3VideoPredictor::session(const Json& request) {
    const std::string id = text_of(request, "session_id");
    auto it = _all_inference_states.find(id);
    if (it == _all_inference_states.end() || !it->second.state) {
        throw std::runtime_error("cpu engine: no session " + id);
    }
    return it->second.state;
}

PredictorResponse Sam3VideoPredictor::handle_request(const Json& request) {
    const std::string type = text_of(request, "type");
    if (type == "start_session") return start_session(request);
    if (type == "add_prompt") return add_prompt(request);
    PredictorResponse resp;
    // Empties the session but leaves it open: clip, size and id stay, while objects, prompts,
    // results and cached pictures go. Numbering starts again at 0, so ids from before the reset
    // will be given to new objects.
    if (type == "reset_session") {
        auto s = session(request);
        s->trackers().clear();
        s->text_prompt.reset();
        s->input_batch.texts.clear();
        s->cached_frame_outputs.emplace();
        s->feature_cache.clear();
        s->next_obj_id = 0;
        resp.data = Json{{"is_success", true}};
        return resp;
    }
    if (type == "remove_object") {
        auto s = session(request);
        if (!request.contains("obj_id") || !request["obj_id"].is_number_integer()) {
            throw ValueError("cpu engine: remove_object needs a whole-number obj_id");
        }
        const int64_t id = request["obj_id"].get<int64_t>();
        auto& trackers = s->trackers();
        // Null entries are swept out along with the object. An id that is not tracked is no error
        // and still reports success. next_obj_id stays where it is, so the removed number is not
        // handed out again automatically.
        trackers.erase(std::remove_if(trackers.begin(), trackers.end(),
                                      [&](const auto& t) { return !t || (!t->obj_ids.empty() && t->obj_ids[0] == id); }),
                       trackers.end());
        // Cached results still contain the removed object's mask, so they are all dropped.
        if (s->cached_frame_outputs) s->cached_frame_outputs->clear();
        resp.data = Json{{"is_success", true}};
        return resp;
    }
    if (type == "close_session") {
        const std::string id = text_of(request, "session_id");
        // Takes the session out of the table; a stream still running on it holds its own reference
        // and can finish. Closing an unknown id is reported as success too.
        _all_inference_states.erase(id);
        resp.data = Json{{"is_success", true}};
        return resp;
    }
    throw ValueError("cpu engine: unknown request type '" + type + "'");
}

PredictorResponse Sam3VideoPredictor::start_session(const Json& request) {
    const std::string path = text_of(request, "resource_path");
    const Faults faults = read_faults(model->checkpoint_folder);
    // Thrown before anything is created, so a failed start leaves no trace in the session table.
    if (faults.start_session_error) throw std::runtime_error(*faults.start_session_error);
    const bool offload = request.contains("offload_video_to_cpu") && truthy(request["offload_video_to_cpu"]);
    auto state = std::make_shared<InferenceState>();
    state->resource_path = path;
    state->frames = frame_source_factory(path, offload);
    if (!state->frames) throw std::runtime_error("cpu engine: no frame source for " + path);
    state->num_frames = state->frames->num_frames();
    if (state->num_frames <= 0) throw ValueError("cpu engine: no frames in " + path);
    // Decoding the first frame fixes the session's video size, to which later frames are resized,
    // and makes a clip with an unreadable first picture fail here and not at the first prompt.
    const cv::Mat first = state->frames->frame(0);
    state->video_width = first.cols;
    state->video_height = first.rows;
    state->device = model->device().str();
    state->shared_memory_grantable = faults.shared_memory;
    state->sam2_inference_states.emplace();
    state->cached_frame_outputs.emplace();
    state->session_id = "cpu-" + std::to_string(++session_counter_);
    // Entered in the table last, after the source and first frame have proved readable, so a start
    // that fails cannot leave a half-built session behind. The counter just rises, so an id is not
    // reused by this predictor after a close.
    _all_inference_states[state->session_id] = SessionRecord{state};
    log().info("cpu engine: session %s opened on %s (%d frames, %dx%d)", state->session_id, path,
               static_cast<int>(state->num_frames), first.cols, first.rows);
    PredictorResponse resp;
    resp.data = Json{{"session_id", state->session_id}};
    return resp;
}

// Turns a phrase, pins or both into prompted entries on one frame and answers with that frame's
// masks. The phrase is handled first; each found mask goes through add_sam2_new_mask, which stores
// it and discards stale tracking. A request with neither adds nothing and returns the masks of the
// objects already prompted on the frame.
PredictorResponse Sam3VideoPredictor::add_prompt(const Json& request) {
    auto state = session(request);
    if (!request.contains("frame_index") || !request["frame_index"].is_number_integer()) {
        throw ValueError("cpu engine: add_prompt needs a whole-number frame_index");
    }
    const int64_t f = request["frame_index"].get<int64_t>();
    if (f < 0 || f >= state->num_frames) {
        throw IndexError("cpu engine: frame " + std::to_string(f) + " is outside session " + state->session_id);
    }
    std::optional<int64_t> obj_id;
    if (request.contains("obj_id") && !request["obj_id"].is_null()) {
        if (!request["obj_id"].is_number_integer()) throw ValueError("cpu engine: obj_id must be a whole number");
        obj_id = request["obj_id"].get<int64_t>();
    }
    const cv::Size full = video_size(*state);
    cv::Mat rgb = state->frames->frame(f);
    if (rgb.size() != full) cv::resize(rgb, rgb, full, 0, 0, cv::INTER_AREA);
    auto bind = [&](std::shared_ptr<TrackerState> ts) { ts->owner = state; };
    // Must run before an object is added. An id already tracked passes even when the session is
    // full, since a new prompt for it takes no further place: with a limit of 2 and objects 0 and
    // 1, id 1 is accepted and id 2 is refused.
    auto ensure_room = [&](int64_t id) {
        for (const auto& t : state->trackers())
            if (t && !t->obj_ids.empty() && t->obj_ids[0] == id) return;
        if (static_cast<int64_t>(state->trackers().size()) >= options.max_num_objects) {
            throw std::runtime_error("cpu engine: session " + state->session_id + " already tracks " +
                                     std::to_string(options.max_num_objects) + " objects");
        }
    };

    // Ids this request has prompted. For a phrase they decide which objects are in the answer;
    // numbered holds the first of them when the request named no object.
    std::vector<int64_t> touched;
    std::optional<int64_t> numbered;
    if (request.contains("text") && request["text"].is_string()) {
        const std::string text = request["text"].get<std::string>();
        state->text_prompt = text;
        state->input_batch.texts = {text};
        Sam3Processor processor(model->detector, options.default_output_prob_thresh);
        auto image = processor.set_image(rgb);
        PromptOutput found = processor.set_text_prompt(*image, text);
        if (obj_id) {
            // A phrase for a named object: all its detections together are that object's
            // prompt on the frame, replacing the one it had there; no detection leaves the
            // object without a prompt on the frame.
            ensure_room(*obj_id);
            if (found.masks.size(0) > 0) {
                // The maximum over the detections is their union: N x 1 x H x W becomes 1 x H x W,
                // and the index takes the H x W mask. A pixel at 0.2 in one mask and 0.9 in
                // another ends at 0.9 and passes the later 0.5 threshold.
                const torch::Tensor merged = std::get<0>(found.masks.to(torch::kFloat).max(0))[0];
                model->add_sam2_new_mask(*state, f, *obj_id, merged);
                touched.push_back(*obj_id);
            } else {
                for (const auto& t : state->trackers()) {
                    if (!t || t->obj_ids.empty() || t->obj_ids[0] != *obj_id) continue;
                    t->output_dict.cond_frame_outputs.erase(f);
                    t->mask_inputs_per_frame.erase(f);
                    t->point_inputs_per_frame.erase(f);
                }
            }
        } else {
            // Each detection a new object; the answer names the first of them.
            for (int64_t i = 0; i < found.masks.size(0); ++i) {
                // add_sam2_new_mask raises next_obj_id past the id it is given, so each turn of
                // the loop reads a fresh number. Starting from 2, three detections become objects
                // 2, 3 and 4, and the answer names 2.
                const int64_t id = state->next_obj_id;
                ensure_room(id);
                model->add_sam2_new_mask(*state, f, id, found.masks[i][0]);
                touched.push_back(id);
            }
            if (!touched.empty()) numbered = touched.front();
        }
    }
    if (request.contains("points") && !request["points"].is_null()) {
        const Json& points = request["points"];
        const Json labels = request.contains("point_labels") ? request["point_labels"] : Json::array();
        if (!points.is_array() || !labels.is_array() || points.size() != labels.size()) {
            throw ValueError("cpu engine: points and point_labels must be lists of the same length");
        }
        std::vector<cpu::Pin> pins;
        for (size_t i = 0; i < points.size(); ++i) {
            const Json& p = points[i];
            if (!p.is_array() || p.size() != 2 || !p[0].is_number() || !p[1].is_number() || !labels[i].is_number()) {
                throw ValueError("cpu engine: a pin is a pair [x, y] of numbers with a numeric label");
            }
            const double x = p[0].get<double>(), y = p[1].get<double>();
            if (!std::isfinite(x) || !std::isfinite(y)) throw ValueError("cpu engine: pin coordinates must be finite numbers");
            // Pins arrive as fractions of the picture and become pixels: x 0.5 in a 640 wide video
            // is 320. Any label other than 0 makes a plus pin.
            pins.push_back({x * full.width, y * full.height, labels[i].get<double>() != 0});
        }
        if (!pins.empty()) {
            // Without a named object the pins start a new one under the next free id.
            const int64_t id = obj_id.value_or(state->next_obj_id);
            ensure_room(id);
            std::shared_ptr<TrackerState> ts;
            for (const auto& t : state->trackers())
                if (t && !t->obj_ids.empty() && t->obj_ids[0] == id) ts = t;
            std::vector<cpu::Pin> all;
            // Old pins are replaced unless the request says otherwise. With clear_old_points
            // false, the pins stored for this object and frame come first and the new ones are
            // added after them.
            const bool clear_old = !request.contains("clear_old_points") || truthy(request["clear_old_points"]);
            if (ts && !clear_old) {
                auto it = ts->point_inputs_per_frame.find(f);
                if (it != ts->point_inputs_per_frame.end()) all = it->second;
            }
            all.insert(all.end(), pins.begin(), pins.end());
            // The mask is decoded afresh from the whole set of pins and not refined from the
            // previous mask, so the result follows from the pins and the picture. The first of the
            // returned levels becomes the prompt.
            const auto levels = cpu::decode_levels(rgb, all, std::nullopt, cv::Mat(), model->interactive_head->settings());
            if (cv::countNonZero(levels.masks[0]) > 0) {
                cv::Mat object;
                levels.masks[0].convertTo(object, CV_32F);
                model->add_sam2_new_mask(*state, f, id, tensor_of(object));
            } else {
                // Pins that found nothing (a minus pin alone) leave the object without a
                // prompt on the frame, as a phrase that found nothing does: an empty mask
                // would be tracked and published as if the object had left.
                for (const auto& t : state->trackers()) {
                    if (!t || t->obj_ids.empty() || t->obj_ids[0] != id) continue;
                    t->output_dict.cond_frame_outputs.erase(f);
                    t->mask_inputs_per_frame.erase(f);
                }
            }
            // The list is searched again because a new object had no tracker state until
            // add_sam2_new_mask ran. Pins of an object already tracked are remembered even if they
            // found nothing, so a later request can add to them.
            for (const auto& t : state->trackers())
                if (t && !t->obj_ids.empty() && t->obj_ids[0] == id) t->point_inputs_per_frame[f] = all;
            touched.push_back(id);
            // Makes the answer name the object the pins created or changed.
            obj_id = id;
        }
    }
    for (const auto& t : state->trackers()) bind(t);

    // The frame's masks of every object prompted on it; a phrase answers only with what
    // it found, so that its detections are not mixed with the objects prompted before.
    const bool phrase = request.contains("text") && request["text"].is_string();
    std::vector<std::pair<int64_t, const FrameOutput*>> outputs;
    for (const auto& t : state->trackers()) {
        if (!t || t->obj_ids.empty()) continue;
        if (phrase && std::find(touched.begin(), touched.end(), t->obj_ids[0]) == touched.end()) continue;
        auto it = t->output_dict.cond_frame_outputs.find(f);
        if (it != t->output_dict.cond_frame_outputs.end()) outputs.emplace_back(t->obj_ids[0], &it->second);
    }
    PredictorResponse resp;
    resp.outputs = frame_result(*model, *state, f, outputs);
    resp.data = Json{{"frame_index", f}};
    if (obj_id) resp.data["obj_id"] = *obj_id;
    else if (numbered) resp.data["obj_id"] = *numbered;
    resp.data["outputs"] = resp.outputs->to_outputs_summary();
    return resp;
}

std::unique_ptr<PropagationStream> Sam3VideoPredictor::handle_stream_request(const Json& request) {
    const std::string type = text_of(request, "type");
    if (type != "propagate_in_video") throw ValueError("cpu engine: unknown stream request type '" + type + "'");
    auto state = session(request);
    const std::string direction = request.contains("propagation_direction") && request["propagation_direction"].is_string()
                                      ? request["propagation_direction"].get<std::string>()
                                      : std::string("both");
    if (direction != "forward" && direction != "backward" && direction != "both") {
        throw ValueError("cpu engine: propagation_direction must be forward, backward or both, not '" + direction + "'");
    }
    // The earliest and latest prompted frame over all objects; they serve as starting points when
    // the request gives no start frame, and their absence means there is nothing to propagate.
    std::optional<int64_t> lo, hi;
    for (const auto& t : state->trackers()) {
        if (!t) continue;
        for (const auto& [c, e] : t->output_dict.cond_frame_outputs) {
            lo = lo ? std::min(*lo, c) : c;
            hi = hi ? std::max(*hi, c) : c;
        }
    }
    if (!lo) throw std::runtime_error("cpu engine: propagate_in_video: there are no prompts in session " + state->session_id);
    std::optional<int64_t> start;
    if (request.contains("start_frame_index") && !request["start_frame_index"].is_null()) {
        if (!request["start_frame_index"].is_number_integer()) throw ValueError("cpu engine: start_frame_index must be a whole number");
        start = request["start_frame_index"].get<int64_t>();
        if (*start < 0 || *start >= state->num_frames) {
            throw IndexError("cpu engine: start frame " + std::to_string(*start) + " is outside session " + state->session_id);
        }
    }
    // A pass from a start frame that is no object's keyframe begins at the nearest keyframe
    // behind it (in the pass's direction) of every object that has one there, so that the
    // object is tracked from its prompt through the start frame instead of being carried
    // from nothing; the frames walked to get there come first in the stream.
    auto run_up = [&](int64_t from, bool reverse) {
        // Takes each object's nearest keyframe at or behind the start, then the farthest of those.
        // Going forward from 10 with one object prompted at 4 and 8 and another at 6, the nearest
        // are 8 and 6, so the pass begins at 6. Objects with no keyframe on that side do not move
        // the start.
        int64_t begin = from;
        for (const auto& t : state->trackers()) {
            if (!t) continue;
            std::optional<int64_t> nearest;
            for (const auto& [c, e] : t->output_dict.cond_frame_outputs) {
                if (reverse ? c < from : c > from) continue;
                if (!nearest || (reverse ? c < *nearest : c > *nearest)) nearest = c;
            }
            if (nearest) begin = reverse ? std::max(begin, *nearest) : std::min(begin, *nearest);
        }
        return begin;
    };
    // Frames with their direction, in the order they will be delivered. With 10 frames, prompts at
    // 3 and 6 and no start frame, "both" gives 3 to 9 forward and then 2 down to 0; "backward"
    // alone gives 6 down to 0.
    std::vector<std::pair<int64_t, bool>> plan;
    if (direction != "backward") {
        const int64_t from = start ? run_up(*start, false) : *lo;
        for (int64_t t = from; t < state->num_frames; ++t) plan.emplace_back(t, false);
    }
    if (direction != "forward") {
        int64_t from = start.value_or(direction == "both" ? *lo : *hi);
        // The forward pass already delivers the starting frame, so the backward one begins a frame
        // earlier. From frame 0 this gives -1, and the backward pass is empty.
        if (direction == "both") --from;
        if (start && from >= 0) from = run_up(from, true);
        for (int64_t t = from; t >= 0; --t) plan.emplace_back(t, true);
    }
    for (const auto& t : state->trackers())
        if (t) t->owner = state;
    return std::make_unique<Stream>(model, state, std::move(plan), read_faults(model->checkpoint_folder));
}

// ---- builder ------------------------------------------------------------------------------------

std::shared_ptr<Sam3VideoPredictor> build_sam3_predictor(const PredictorOptions& options) {
    if (options.load_from_HF) {
        throw ValueError("cpu engine: loading weights from a model hub is refused; give checkpoint_path");
    }
    const MultiplexOptions tracker_options{
        .checkpoint_path = options.checkpoint_path, .load_from_HF = false, .device = options.device,
        .strict = options.strict};
    // The builder is fetched from its slot at the time of the call, so a replacement in force now
    // is the one used. get() returns a copy, and the slot's lock is not held while the builder
    // runs.
    auto builder = model_builder::build_sam3_multiplex_video_model().get();
    std::shared_ptr<Sam3VideoTrackingMultiplexDemo> tracker_model = builder(tracker_options);
    if (!tracker_model) throw std::runtime_error("cpu engine: the multiplex builder gave no tracker model");
    auto detector = std::make_shared<CpuImageModel>();
    auto head = std::make_shared<sam3_interactive_head::InteractiveHead>();
    // The checkpoint is split by name prefix into the three parts. Each part is loaded before the
    // model is put together and before the detector and head are moved to the device. The tracker
    // model is loaded here as well, over whatever its builder left in it.
    if (options.checkpoint_path) {
        const StateDict ckpt = read_checkpoint(*options.checkpoint_path);
        report_missing("detector", load_state_dict(*detector, sub_dict(ckpt, "detector"), options.strict, false));
        report_missing("tracker", load_state_dict(*tracker_model, sub_dict(ckpt, "tracker"), options.strict, false));
        report_missing("interactive_head", load_state_dict(*head, sub_dict(ckpt, "interactive_head"), options.strict, false));
    }
    // The tensors of this engine are only copied, never computed on: the tensor library's
    // worker pool would spin on every copy and fight the image processing's own threads.
    // Setting the count also makes the library's second pool, at the machine's core count
    // unless told a size; it starts those threads unchecked and waits for all of them, so
    // under a pids limit with less room it would wait forever. Told one thread, it starts none.
    FLAGS_pthreadpool_size = 1;
    if (torch::get_num_threads() != 1) torch::set_num_threads(1);
    auto model = std::make_shared<Sam3VideoModel>(detector, std::make_shared<Sam3Tracker>(tracker_model), head);
    // The folder is remembered as the place where read_faults looks for the fault file. A
    // predictor built without a checkpoint has no folder and so no injected faults.
    if (options.checkpoint_path) model->checkpoint_folder = options.checkpoint_path->parent_path();
    // The detector and head are moved here; the tracker model's builder was given the device in
    // its options.
    if (options.device) {
        detector->to(torch::Device(*options.device));
        head->to(torch::Device(*options.device));
    }
    model->eval();
    log().info("cpu engine: video predictor built (%s, up to %d objects)", options.version,
               static_cast<int>(options.max_num_objects));
    return std::make_shared<Sam3VideoPredictor>(model, options);
}

// ---- thinning ---------------------------------------------------------------------------------------

void thin_state_behind(InferenceState& state, int64_t frame_idx, bool reverse, int keep_recent, int keep_entries,
                       int strip_beyond) {
    // Says whether a frame lies farther back than the window allows, seen in the direction of
    // travel. At frame 100 with a window of 16, a forward pass lets go of frames below 84 and a
    // backward pass of frames above 116; frames 84 and 116 themselves stay, as does all that lies
    // ahead.
    auto behind = [&](int64_t key, int window) { return reverse ? key > frame_idx + window : key < frame_idx - window; };
    if (state.cached_frame_outputs) {
        for (auto it = state.cached_frame_outputs->begin(); it != state.cached_frame_outputs->end();) {
            if (behind(it->first, keep_recent)) it = state.cached_frame_outputs->erase(it);
            else ++it;
        }
    }
    for (const auto& t : state.trackers()) {
        if (!t) continue;
        // Prompted entries are not thinned, since they are the user's input and the start of any
        // later pass. An erased tracked entry can no longer serve as memory, so keep_entries has
        // to reach at least as far back as tracking looks.
        auto& nc = t->output_dict.non_cond_frame_outputs;
        for (auto it = nc.begin(); it != nc.end();) {
            if (behind(it->first, keep_entries)) {
                it = nc.erase(it);
                continue;
            }
            if (behind(it->first, strip_beyond)) {
                // Stripping makes a difference where strip_beyond is smaller than keep_entries.
                // The entry keeps its mask logits, score and status, so it can still be shown and
                // tracked from; the grey picture it lacks is then read again from the clip. The
                // pictures' memory is freed once the session's cache and the other objects'
                // entries have let go of them too.
                for (const char* k : {"maskmem_features", "maskmem_pos_enc", "image_features", "image_pos_enc"}) it->second.erase(k);
            }
            ++it;
        }
    }
}

}  // namespace tsy::segmentation
