#include "cli/maskserver/publishing.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/names.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "cli/maskserver/mask_arrays.h"
#include "cli/maskserver/model_slots.h"

namespace tsy::maskserver {

namespace fs = std::filesystem;

namespace detail {

std::string base64(const std::string& bytes) {
    static const char* const alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const auto n = (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16) |
                       (static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8) |
                       static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 2]));
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += alphabet[(n >> 6) & 63];
        out += alphabet[n & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        std::uint32_t n = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
        if (rest == 2) n |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
        out += alphabet[(n >> 18) & 63];
        out += alphabet[(n >> 12) & 63];
        out += rest == 2 ? alphabet[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string published_mask_name(std::int64_t obj_id, std::int64_t frame) {
    return names::name("obj", obj_id, {.frame = frame, .ext = "png"});
}

}  // namespace detail

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

// Writes all bytes to `path`, created or truncated.
void write_file(const fs::path& path, const std::string& bytes) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) throw fs::filesystem_error("cannot write the mask", path, last_error());
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const std::error_code ec = n < 0 ? last_error() : std::make_error_code(std::errc::io_error);
            ::close(fd);
            throw fs::filesystem_error("cannot write the mask", path, ec);
        }
        done += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0) throw fs::filesystem_error("cannot write the mask", path, last_error());
}

}  // namespace

void SAM3Server::_publish_obj_mask(const Json& req_id, const PublishItem& item) {
    // 1-2. The plate mask.
    const cv::Mat plate = module_state().geometry._restore_to_plate(_denoise_mask(item.binary_mask), item.frame_idx);
    // 3. Support rows are not captured by this build.
    // 4. One PNG for the file and the message.
    std::vector<uchar> png;
    if (!cv::imencode(".png", plate, png)) throw ValueError("cannot encode the mask of object " + std::to_string(item.obj_id) + " as PNG");
    const std::string bytes(png.begin(), png.end());
    // 5.
    if (item.output_dir && !item.output_dir->empty()) {
        const fs::path final_path = *item.output_dir / detail::published_mask_name(item.obj_id, item.orig_frame_idx);
        fs::path tmp = final_path;
        tmp += ".tmp";
        write_file(tmp, bytes);
        atomic_io::atomic_replace(tmp, final_path);
    }
    // 6-7.
    Json message = Json::object();
    message["type"] = "frame_mask";
    message["frame_index"] = item.orig_frame_idx;
    message["obj_id"] = item.obj_id;
    message["mask_b64"] = detail::base64(bytes);
    if (item.confidence) message["confidence"] = values::round_to(*item.confidence, 4);
    if (const auto box = _mask_norm_bbox(plate)) message["bbox"] = Json::array({(*box)[0], (*box)[1], (*box)[2], (*box)[3]});
    _respond(req_id, std::move(message));
}

std::function<void(PublishBatch&)> make_publish_frame(SAM3Server& server, Json req_id) {
    return [&server, req_id = std::move(req_id)](PublishBatch& items) {
        for (const PublishItem& item : items) server._publish_obj_mask(req_id, item);
    };
}

std::set<std::int64_t> SAM3Server::_emit_video_res_frame_masks(const Json& req_id,
                                                              const std::optional<fs::path>& output_dir,
                                                              const segmentation::Sam3VideoTrackingMultiplexDemo& tracker,
                                                              const segmentation::TrackerState& sam2_state,
                                                              const at::Tensor& video_res_masks, std::int64_t frame_idx,
                                                              std::int64_t frame_offset,
                                                              const std::string& support_run_id) {
    std::set<std::int64_t> published;
    std::int64_t count = 0;
    try {
        count = tracker._get_obj_num(sam2_state);
    } catch (const std::exception&) {
        return published;
    }
    const std::int64_t orig = frame_idx + frame_offset;
    const std::int64_t n = std::min<std::int64_t>(video_res_masks.defined() ? video_res_masks.size(0) : 0, count);
    for (std::int64_t p = 0; p < n; ++p) {
        const std::int64_t id = tracker._obj_idx_to_id(sam2_state, p);
        torch::Tensor mask = video_res_masks[p];
        while (mask.dim() > 2) {
            if (mask.size(0) != 1) throw ValueError("a mask of the tracker has more than one plane");
            mask = mask[0];
        }
        const torch::Tensor host = mask.to(torch::kCPU, torch::kFloat).contiguous();
        const cv::Mat values(static_cast<int>(host.size(0)), static_cast<int>(host.size(1)), CV_32F,
                             const_cast<float*>(host.data_ptr<float>()));
        cv::Mat binary = (values > 0.0f);  // 255 inside, 0 elsewhere
        PublishItem item;
        item.output_dir = output_dir;
        item.obj_id = id;
        item.frame_idx = frame_idx;
        item.orig_frame_idx = orig;
        item.binary_mask = binary;
        item.support_run_id = support_run_id;
        _publish_obj_mask(req_id, item);
        published.insert(id);
    }
    return published;
}

std::vector<segmentation::OutputDict*> _iter_tracking_output_dicts(segmentation::InferenceState* inference_state) {
    std::vector<segmentation::OutputDict*> out;
    if (inference_state == nullptr) return out;
    std::vector<segmentation::OutputDict*> candidates{&inference_state->output_dict};
    if (inference_state->sam2_inference_states)
        for (const auto& t : *inference_state->sam2_inference_states)
            if (t) candidates.push_back(&t->output_dict);
    for (auto* c : candidates)
        if (std::find(out.begin(), out.end(), c) == out.end()) out.push_back(c);
    return out;
}

}  // namespace tsy::maskserver
