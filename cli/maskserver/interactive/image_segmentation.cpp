// Single-frame segmentation: the encoder and text caches, the interactive head, and the
// segment-frame commands.
#include "cli/maskserver/interactive/image_segmentation.h"

#include <chrono>
#include <cmath>

#include <fmt/format.h>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/tsy_text.h"
#include "backend/base/core/values.h"
#include "backend/base/mattes/sam3_prompt_plan.h"
#include "cli/maskserver/checkpoint.h"
#include "cli/maskserver/diagnostics.h"
#include "cli/maskserver/mask_arrays.h"
#include "cli/maskserver/mask_tensors.h"
#include "cli/maskserver/model_slots.h"
#include "cli/maskserver/vram_census.h"

namespace tsy::maskserver {

namespace fs = std::filesystem;
namespace seg = tsy::segmentation;

namespace {

using json_fields::required;

// Lenient on purpose of input: a prompt or image path that arrives as a number or another JSON
// value is used in its text form. Paths that are written to go through path_text, which refuses
// such values.
std::string text_of(const Json& v) { return v.is_string() ? v.get<std::string>() : values::str(v); }

// A path the command writes to. Only a text names one: the text form of a number, a
// switch, a list or null would make files and folders named after it in the working
// folder.
std::string path_text(const Json& v, const char* key, const char* what) {
    if (!v.is_string()) throw TypeError(std::string(key) + " must be " + what + " (text), not " + values::repr(v));
    return v.get<std::string>();
}

// The frame as 8-bit RGB: alpha dropped, grey expanded, deeper pictures scaled down.
cv::Mat read_rgb(const std::string& path) {
    // A failed read becomes an empty matrix, so the one check below covers both a missing result
    // and an empty picture.
    cv::Mat bgr = frame_io::read_cv_image(path, cv::IMREAD_COLOR).value_or(cv::Mat());
    if (bgr.empty()) throw ValueError("cannot read the image " + path);
    cv::Mat rgb;
    // OpenCV decodes to blue-green-red order. Without this swap the encoder would get red and blue
    // exchanged, since the picture goes to set_image as it is.
    cv::cvtColor(bgr, rgb, cv::COLOR_BGR2RGB);
    return rgb;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Caches

std::string _state_cache_key(const std::string& cache_key, const frame_margin::Margin& margin,
                             const std::optional<FrameWindow>& crop) {
    // A window (10, 20, 110, 220) on the key "sf:a.png" without a margin gives
    // "sf:a.png|crop10_20_110_220". A whole frame without a margin keeps the caller's key
    // unchanged. Every value that alters the encoded pixels has to be in the key, or states of
    // different geometry would be mixed up.
    std::string key = cache_key;
    if (crop) key += fmt::format("|crop{}_{}_{}_{}", (*crop)[0], (*crop)[1], (*crop)[2], (*crop)[3]);
    if (margin) key += fmt::format("|margin{}_{}_{}_{}", margin.left, margin.top, margin.right, margin.bottom);
    return key;
}

// A hit needs an entry of the right type with a state, the same file identity, and the interactive
// features when they are wanted. Anything less falls through to a full read and encode, whose
// result is stored under the same key.
std::shared_ptr<seg::ImageState> _get_encoder_state(SAM3Server& server, const std::string& image_path,
                                                    const std::optional<std::string>& cache_key,
                                                    const frame_margin::Margin& margin,
                                                    const std::optional<FrameWindow>& crop, bool want_interactive) {
    std::string key;
    std::optional<file_identity::FileKey> file;
    if (cache_key) {
        key = _state_cache_key(*cache_key, margin, crop);
        try {
            // The identity is taken before the pixels are read. If the file is rewritten in
            // between, the entry carries the older identity, so the next lookup finds a difference
            // and encodes again.
            file = file_identity::file_key(image_path);
        } catch (const std::exception&) {
            file.reset();  // the read below reports the missing file by name
        }
        std::any found = server._encoder_cache.get(key);
        // The pointer form of any_cast gives null for an empty or foreign value instead of
        // throwing, so a cache miss needs no test of its own.
        if (const auto* entry = std::any_cast<EncoderEntry>(&found); entry && entry->state && file &&
                                                                     entry->file == *file) {
            // A state encoded without the head lacks its features and cannot get them without
            // another encode, so it counts as a miss here. The reverse works: a state with the
            // features also serves a request that does not want them.
            if (!want_interactive || entry->state->entries.count(INTERACTIVE_FEATURES)) {
                debug("[ENCODER CACHE] HIT key=" + key);
                // The caller shares this object with the cache, so what it changes on the state is
                // seen by the next request with the same key. The interactive command therefore
                // resets the prompts before it uses the state.
                server._last_encoder_cache_hit = true;
                return entry->state;
            }
        }
    }
    server._last_encoder_cache_hit = false;
    cv::Mat picture = read_rgb(image_path);
    // The first attempt failed although the picture could then be read. If the identity fails
    // again, the exception leaves the function, so `file` holds a value whenever the entry is
    // stored below.
    if (!file && cache_key) file = file_identity::file_key(image_path);
    if (crop) {
        // Right and bottom are exclusive, which is how a rectangle built from two points treats
        // its second corner. The intersection cuts off what reaches past the picture; an empty
        // remainder is refused.
        const cv::Rect window = cv::Rect(cv::Point((*crop)[0], (*crop)[1]), cv::Point((*crop)[2], (*crop)[3])) &
                                cv::Rect(0, 0, picture.cols, picture.rows);
        if (window.area() == 0) throw ValueError("the crop window lies outside the image " + image_path);
        // The sub-picture is a view into the full frame. The clone gives it memory of its own and
        // lets the rest of the frame go.
        picture = picture(window).clone();
    }
    // Padding comes after the cut, so the margin surrounds the window and not the whole frame. The
    // pin shift in the interactive command relies on this order.
    if (margin) picture = frame_margin::pad(picture, margin);
    std::shared_ptr<sam3_interactive_head::InteractiveHead> head;
    if (want_interactive) {
        // The head has to be armed before set_image runs and its features taken after it. Arming
        // later would miss the encode that the features belong to.
        head = _interactive_head(server);
        if (head) head->arm();
    }
    if (!server.processor || !server.processor->processor) throw ValueError("no image model is loaded");
    // The CPU engine computes in 8-bit and 32-bit arithmetic: there is no reduced-precision
    // pass to switch on around the encode.
    auto state = server.processor->processor->set_image(picture);
    // The features travel inside the state, so a later cache hit brings them along.
    if (head) state->entries[INTERACTIVE_FEATURES] = head->take_features();
    if (cache_key) {
        server._encoder_cache.put(key, EncoderEntry{*file, state});
        debug("[ENCODER CACHE] STORED key=" + key + ", size=" + std::to_string(server._encoder_cache.size()));
    }
    return state;
}

// `stored` points either into `found` or at `fresh`; both live until the function returns, so keep
// their declarations outside the branches.
LanguageFeatures _text_features(SAM3Server& server, const std::string& text, const ForwardText& forward_text) {
    std::any found = server._text_feature_cache.get(text);
    const LanguageFeatures* stored = std::any_cast<LanguageFeatures>(&found);
    LanguageFeatures fresh;
    if (stored == nullptr) {
        const torch::Device device =
            server.processor && server.processor->processor ? server.processor->processor->device() : torch::kCPU;
        // The forward pass runs on the processor's device, or on the CPU when no processor is
        // loaded.
        fresh = forward_text({text}, device);
        server._text_feature_cache.put(text, fresh);
        debug("[TEXT CACHE] STORED text=" + values::repr(text) +
              ", size=" + std::to_string(server._text_feature_cache.size()));
        stored = &fresh;
    } else {
        debug("[TEXT CACHE] HIT text=" + values::repr(text));
    }
    LanguageFeatures out;
    // Copying a tensor handle shares its memory, so without clone() an in-place change by the
    // caller would alter the cached features. An undefined tensor has nothing to clone and is
    // passed on as it is.
    for (const auto& [name, tensor] : *stored) out.emplace(name, tensor.defined() ? tensor.clone() : tensor);
    return out;
}

std::shared_ptr<sam3_interactive_head::InteractiveHead> _interactive_head(SAM3Server& server) {
    if (!server.image_model || !server.image_model->model) return nullptr;
    auto& model = *server.image_model->model;
    // A head already on the model is returned at once, so the checkpoint is looked up just when a
    // head has to be attached.
    if (auto head = sam3_interactive_head::InteractiveHead::attached_to(model)) return head;
    const auto ckpt = _resolve_checkpoint(server.checkpoint_dir);
    // Throws when no checkpoint was found, which is what makes the dereference of `ckpt` below
    // valid.
    _refuse_without_checkpoint(ckpt);
    const auto start = std::chrono::steady_clock::now();
    auto head = sam3_interactive_head::InteractiveHead::attach(model, *ckpt);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    debug(fmt::format("interactive head attached in {:.2f}s", took));
    return head;
}

namespace detail {
// Hands the cached tensors to the visitor, labelled by their holder: "ImageState" for the
// encoder's backbone outputs, "LRUCache" for text features. Values of another type are passed
// over.
void visit_result_caches(SAM3Server& server, const CensusVisit& visit) {
    server._encoder_cache.each([&](const std::string&, const std::any& value) {
        if (const auto* entry = std::any_cast<EncoderEntry>(&value); entry && entry->state)
            for (const auto& [name, t] : entry->state->backbone_out) visit("ImageState", t);
    });
    server._text_feature_cache.each([&](const std::string&, const std::any& value) {
        if (const auto* features = std::any_cast<LanguageFeatures>(&value))
            for (const auto& [name, t] : *features) visit("LRUCache", t);
    });
}
}  // namespace detail

// ---------------------------------------------------------------------------------------
// Commands

void SAM3Server::_apply_confidence_threshold(const Json& threshold) {
    if (!processor || !processor->processor) return;
    auto& target = *processor->processor;
    // A value that cannot be converted is logged and leaves the processor's threshold as it was.
    // The commands convert the same value again, outside this catch, when they filter detections.
    try {
        const double old = target.confidence_threshold;
        const double wanted = values::to_float(threshold);
        // The tolerance skips the assignment and the log line when the values differ by no more
        // than 1e-9.
        if (std::fabs(old - wanted) > 1e-9) {
            target.confidence_threshold = wanted;
            debug("confidence threshold: " + json::float_repr(old) + " -> " + json::float_repr(wanted));
        }
    } catch (const std::exception& e) {
        debug(std::string("could not set the confidence threshold: ") + e.what());
    }
}

namespace {

// The model's answer moved to the CPU as 32-bit floats, so that the commands can read single
// values with item<float>() and hand the masks to the host array helpers.
struct PromptResult {
    torch::Tensor masks;   // N x 1 x H x W float
    torch::Tensor scores;  // N float
    torch::Tensor boxes;   // N x 4 float, or undefined
};

// Finding nothing is a defined tensor whose first axis is 0, which the commands accept; a missing
// masks or scores tensor is an error. Scores are flattened so that scores[i] is a single number,
// while missing boxes stay undefined.
PromptResult prompt_frame(SAM3Server& server, seg::ImageState& state, const std::string& prompt) {
    const seg::PromptOutput out = server.processor->processor->set_text_prompt(state, prompt);
    if (!out.masks.defined() || !out.scores.defined()) throw KeyError("masks");
    return {out.masks.to(torch::kCPU).to(torch::kFloat), out.scores.to(torch::kCPU).to(torch::kFloat).flatten(),
            out.boxes.defined() ? out.boxes.to(torch::kCPU).to(torch::kFloat) : torch::Tensor()};
}

// A detection's mask as one plane: leading axes of length one go.
torch::Tensor plane_of(torch::Tensor mask) {
    while (mask.dim() > 2) mask = mask.select(0, 0);
    // A 1 x H x W mask comes out as H x W; one that is already a plane passes unchanged.
    return mask;
}

Json progress_line() {
    return Json{{"type", "progress"}, {"current", 0}, {"total", 1}, {"message", tsy_text::tr("Segmenting...")}};
}

}  // namespace

// Joins the detections that reach the threshold into one mask file. Finding nothing is a success
// too: an all-zero mask is written and masks_found is 0.
void SAM3Server::handle_segment_frame(const Json& req_id, const Json& params) {
    const std::string image_path = text_of(required(params, "image_path"));
    const std::string prompt = text_of(required(params, "prompt"));
    const Json threshold = json_fields::get(params, "threshold", sam3_prompt_plan::default_detection_threshold());
    const Json mask_threshold = json_fields::get(params, "mask_threshold", 0.5);
    const Json output_path = required(params, "output_path");
    // Checked before the model is loaded, so a wrong type fails early, before any folder is made.
    const std::string output = path_text(output_path, "output_path", "a file path");

    _ensure_model("image_text");
    _respond(req_id, progress_line());
    // The commands use different prefixes ("sf:", "mt:", "iv:"), so each has its own state for a
    // frame and does not meet prompts set by another.
    auto state = _get_encoder_state(*this, image_path, "sf:" + image_path);
    // The processor outlives the request and keeps its threshold, so it has to be set before each
    // prompt.
    _apply_confidence_threshold(threshold);
    const PromptResult result = prompt_frame(*this, *state, prompt);

    std::int64_t count = 0;
    cv::Mat merged;
    if (result.masks.size(0) > 0) {
        // Scores are 32-bit and are widened for the comparison. An exact 0.5 passes a threshold of
        // 0.5, whereas a score stored as the nearest float to 0.7 (0.69999999) stays under a
        // threshold of 0.7.
        const double t = values::to_float(threshold);
        std::vector<torch::Tensor> marked;
        for (std::int64_t i = 0; i < result.masks.size(0); ++i)
            if (static_cast<double>(result.scores[i].item<float>()) >= t) marked.push_back(plane_of(result.masks[i]));
        if (!marked.empty()) {
            // max over axis 0 returns values and positions, and the first part is the values. A
            // pixel with 0.2 in one mask and 0.9 in another becomes 0.9.
            torch::Tensor merged_t = marked.size() == 1 ? marked.front() : std::get<0>(torch::stack(marked).max(0));
            merged = _mask_2d(_as_host_array(merged_t)).values;
            count = static_cast<std::int64_t>(marked.size());
        }
    }
    // Reached with an empty plane when there were no detections or none met the threshold. The
    // zeros have the picture's original size, so the file matches the frame.
    if (merged.empty())
        merged = cv::Mat::zeros(static_cast<int>(state->original_height), static_cast<int>(state->original_width),
                                CV_32F);
    const fs::path out_path(output);
    // A bare file name has no parent folder, so there is nothing to make.
    if (out_path.has_parent_path()) (void)tsy::held_folder::HeldFolder::make(out_path.parent_path());
    save_binary_mask(HostArray(merged), out_path, values::to_float(mask_threshold));
    _respond(req_id, Json{{"type", "response"},
                          {"success", true},
                          {"data", {{"mask_path", output_path}, {"masks_found", count}}}});
}

// Writes one file per detection that reaches the threshold. The output folder is made even when
// nothing is found, and the answer then holds an empty list.
void SAM3Server::handle_segment_frame_multi(const Json& req_id, const Json& params) {
    const std::string image_path = text_of(required(params, "image_path"));
    const std::string prompt = text_of(required(params, "prompt"));
    const Json threshold = json_fields::get(params, "threshold", sam3_prompt_plan::default_detection_threshold());
    const Json mask_threshold = json_fields::get(params, "mask_threshold", 0.5);
    const fs::path output_dir(path_text(required(params, "output_dir"), "output_dir", "a folder path"));
    const std::int64_t frame_index = values::to_int(json_fields::get(params, "frame_index", 0));

    _ensure_model("image_text");
    _respond(req_id, progress_line());
    auto state = _get_encoder_state(*this, image_path, "mt:" + image_path);
    _apply_confidence_threshold(threshold);
    const PromptResult result = prompt_frame(*this, *state, prompt);
    (void)tsy::held_folder::HeldFolder::make(output_dir);

    Json objects = Json::array();
    const std::int64_t n = result.masks.size(0);
    if (n > 0) {
        const double t = values::to_float(threshold);
        const double cut = values::to_float(mask_threshold);
        // `i` is the detection's position in the model's output and becomes both its obj_id and
        // part of its file name. Scores 0.9, 0.2 and 0.8 with a threshold of 0.5 therefore give
        // the ids 0 and 2, with a gap.
        for (std::int64_t i = 0; i < n; ++i) {
            if (i >= result.scores.size(0)) throw IndexError("index " + std::to_string(i) + " is out of bounds for the scores");
            const double score = static_cast<double>(result.scores[i].item<float>());
            if (score < t) continue;
            const fs::path path = output_dir / names::name("obj", i, {.frame = frame_index, .ext = "png"});
            save_binary_mask(_mask_2d(_as_host_array(result.masks[i])), path, cut);
            // Stays null in the answer when the model gave no boxes.
            Json bbox = nullptr;
            if (result.boxes.defined()) {
                if (i >= result.boxes.size(0)) throw IndexError("index " + std::to_string(i) + " is out of bounds for the boxes");
                bbox = Json::array();
                const torch::Tensor row = result.boxes[i].flatten();
                for (std::int64_t k = 0; k < row.size(0); ++k) bbox.push_back(static_cast<double>(row[k].item<float>()));
            }
            // Rounding touches the reported number alone. A score of 0.49996 is dropped at a
            // threshold of 0.5, although it would round to 0.5.
            objects.push_back(Json{{"obj_id", i},
                                   {"score", values::round_to(score, 4)},
                                   {"mask_path", path.string()},
                                   {"bbox", std::move(bbox)}});
        }
    }
    _respond(req_id, Json{{"type", "response"}, {"success", true}, {"data", {{"objects", std::move(objects)}}}});
}

}  // namespace tsy::maskserver
