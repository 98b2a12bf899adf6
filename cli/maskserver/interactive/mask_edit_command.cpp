// The edit_frame_mask command: a frame's stored mask edited with pins on the tracker
// model, whose decode takes the mask as its prior (the image detector would read a minus
// pin as a rejection of the whole instance). The last edited frame's features stay in the
// server's one-entry slot, keyed by the path text and the file's identity, so a series of
// edits of one unchanged frame encodes it once.
#include <chrono>
#include <cmath>
#include <cstdint>
#include <fstream>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <torch/torch.h>

#include "backend/base/clip/still_reader.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/file_identity.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/tsy_text.h"
#include "backend/base/core/values.h"
#include "cli/maskserver/diagnostics.h"
#include "cli/maskserver/mask_arrays.h"
#include "cli/maskserver/model_slots.h"
#include "cli/maskserver/server.h"
#include "engines/segmentation/sam3_mask_refine.h"

namespace tsy::maskserver {

namespace fs = std::filesystem;

namespace {

using json_fields::required;

std::string text_of(const Json& value) { return value.is_string() ? value.get<std::string>() : values::str(value); }

// The size of the frame from its header alone.
cv::Size image_size(const fs::path& path) {
    try {
        return still_reader::size_of(path);
    } catch (const std::exception& e) {
        throw ValueError("cannot open the frame image " + path.string() + ": " + e.what());
    }
}

std::vector<sam3_mask_refine::Point> pins_of(const Json& points) {
    std::vector<sam3_mask_refine::Point> out;
    if (!points.is_array()) throw TypeError("points must be a list of [x, y] pairs");
    for (const Json& p : points) {
        if (!p.is_array() || p.size() != 2) throw ValueError("a pin must be a pair [x, y]");
        const double x = values::to_float(p[0]);
        const double y = values::to_float(p[1]);
        // NaN and Infinity pass the JSON reader but name no pixel.
        if (!std::isfinite(x) || !std::isfinite(y)) throw ValueError("a pin's coordinates must be finite numbers");
        out.push_back({x, y});
    }
    return out;
}

std::string flags_text(const std::vector<bool>& flags) {
    std::string out = "[";
    for (size_t i = 0; i < flags.size(); ++i) out += std::string(i ? ", " : "") + (flags[i] ? "True" : "False");
    return out + "]";
}

std::string normalised(const fs::path& path) {
    std::string text = path.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

void SAM3Server::handle_edit_frame_mask(const Json& req_id, const Json& params) {
    const std::string image_path = text_of(required(params, "image_path"));
    const Json points_value = params.contains("points") ? params["points"] : Json(nullptr);
    const std::vector<sam3_mask_refine::Point> pins =
        values::truthy(points_value) ? pins_of(points_value) : std::vector<sam3_mask_refine::Point>{};
    std::vector<int> labels(pins.size(), 1);
    if (auto it = params.find("point_labels"); it != params.end() && it->is_array() && it->size() == pins.size()) {
        for (size_t i = 0; i < pins.size(); ++i) {
            const double l = values::to_float((*it)[i]);
            if (!std::isfinite(l)) throw ValueError("a pin label must be a finite number");
            labels[i] = std::trunc(l) == 1.0 ? 1 : 0;
        }
    }
    const fs::path output_path = text_of(required(params, "output_path"));
    const auto started = std::chrono::steady_clock::now();

    _ensure_model("video_track");
    _respond(req_id, Json{{"type", "progress"}, {"current", 0}, {"total", 1}, {"message", tsy_text::tr("Editing the mask...")}});

    const cv::Size size = image_size(image_path);
    const std::string base_path = text_of(required(params, "base_mask_path"));
    const cv::Mat base = sam3_mask_refine::load_base_mask(base_path, size);
    if (!video_predictor || !video_predictor->predictor || !video_predictor->predictor->model) {
        throw RuzevuzidError("the video tracking model is not loaded");
    }
    const auto& model = video_predictor->predictor->model;
    // The path text cannot hold a NUL, so the joined key is one-to-one.
    const std::string key = image_path + std::string(1, '\0') + file_identity::file_key(image_path).text();

    cv::Mat edited;
    std::vector<bool> applied;
    {
        torch::InferenceMode no_grad;
        if (!_mask_edit_features || _mask_edit_features->first != key) {
            auto features = sam3_mask_refine::frame_features(*model, image_path);
            _mask_edit_features = std::make_pair(key, std::any(features));
        }
        const auto& features = std::any_cast<const sam3_mask_refine::Features&>(_mask_edit_features->second);
        std::tie(edited, applied) = sam3_mask_refine::edit_mask(model.get(), features, base, pins, labels);
    }
    if (output_path.has_parent_path()) (void)tsy::held_folder::HeldFolder::make(output_path.parent_path());
    save_binary_mask(HostArray::of_bool(edited), output_path);
    const int changed = cv::countNonZero(edited != base);
    const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - started).count();
    debug(fmt::format("edit_frame_mask: pins={} applied={} changed_px={} base_px={} ms={}", pins.size(),
                      flags_text(applied), changed, cv::countNonZero(base),
                      static_cast<long long>(values::round_half_even(ms))));
    Json flags = Json::array();
    for (bool f : applied) flags.push_back(f);
    Json data = Json::object();
    data["mask_path"] = normalised(output_path);
    data["applied"] = std::move(flags);
    data["changed_px"] = changed;
    _respond(req_id, Json{{"type", "response"}, {"success", true}, {"data", std::move(data)}});
}

}  // namespace tsy::maskserver
