// The interactive calls of SegmentationMixin: the one-frame preview and the pin edit.
#include <openssl/sha.h>
#include <sys/types.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <sstream>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/app_paths.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/frame_margin.h"
#include "backend/base/clip/layer_crop.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/file_identity.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/values.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/mattes/crop_window.h"
#include "backend/masktrack/masktrack.h"

namespace tsy::masktrack {

namespace {

// The caller's context named for the preview when it has no name; else a context of our own.
progress::ProgressContext& named_context(progress::ProgressContext* given,
                                         std::optional<progress::ProgressContext>& own, std::string_view name) {
    // `own` belongs to the caller because the returned reference may point into it; it must live
    // as long as the context is used. A name given to the caller's own context stays on it after
    // the call.
    if (!given) {
        own.emplace(progress::ContextFields{.pipeline_name = std::string(name)});
        return *own;
    }
    if (given->pipeline_name.empty()) given->pipeline_name = std::string(name);
    return *given;
}

// An absent value becomes JSON null, so the key is still sent.
Json opt(const std::optional<Json>& v) { return v ? *v : Json(nullptr); }
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }
// A path parameter: an empty text travels as no value.
Json path_or_none(const std::optional<std::string>& v) { return v && !v->empty() ? Json(*v) : Json(nullptr); }

// Two lowercase digits per byte, high half first: the byte 0x3f adds "3f", and the 20-byte digest
// gives 40 characters.
std::string sha1_hex(const std::string& text) {
    unsigned char digest[SHA_DIGEST_LENGTH];
    SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned char b : digest) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

// Ties a path to the file's present state: device, inode, size and modification time join it, so a
// file rewritten under the same name with a new size or time gives a different stamp. A missing or
// empty path gives null.
Json stamp(const Json& path) {
    if (!path.is_string() || path.get<std::string>().empty()) return nullptr;
    const auto key = file_identity::file_key(path.get<std::string>());
    return Json::array({path, Json::array({key.device, key.inode, key.size, key.mtime_ns})});
}

// Part of the name of the scratch mask, so two threads working on the same cache entry do not
// write over each other's file.
std::string thread_tag() {
    std::ostringstream s;
    s << std::this_thread::get_id();
    return s.str();
}

}  // namespace

namespace detail {

// The file name is a hash of what the key lists: the stamped frame, the overscan and margin
// settings, and six fields of each search. A change in one of them leads to another entry, so the
// old union is not picked up. The order of the searches counts too. The literal at the front is
// hashed as well, so changing it leaves all earlier entries unused.
fs::path edit_base_cache_path(const std::string& frame_path, const std::vector<Json>& searches) {
    Json key = Json::array({"edit-base-4", stamp(frame_path), layer_crop::overscan(), frame_margin::enabled()});
    for (const Json& s : searches) {
        key.push_back(Json::array({json_fields::get(s, "text"), json_fields::get(s, "box"), json_fields::get(s, "box_level"),
                                   json_fields::get(s, "threshold"), stamp(json_fields::get(s, "reference_mask_path")),
                                   stamp(json_fields::get(s, "mask_path"))}));
    }
    const std::string text = json::dumps(key, {.ensure_ascii = true, .sort_keys = true});
    const fs::path folder = app_paths::cache_root() / "sam3_edit_base";
    (void)held_folder::HeldFolder::make(folder);
    return folder / names::name({std::string("base"), sha1_hex(text)}, {.ext = "png"});
}

}  // namespace detail

// The lock covers only getting the tracker and is released on return; the calls made on the
// tracker afterwards run without it.
std::shared_ptr<clients::SAM3Tracker> SegmentationMixin::tracker_for(progress::ProgressContext& ctx) {
    std::lock_guard<weightbook::GpuLock> hold(_gpu_lock);
    return _get_sam3_tracker({.on_status = ctx.on_status});
}

Json SegmentationMixin::preview_segmentation_frame(const PreviewSegmentationOptions& o) {
    // Declared before the tracker is fetched, so it is still in place while the tracker call below
    // runs and goes only when the method returns.
    weightbook::pins_resident_model resident(*this);
    std::optional<progress::ProgressContext> own;
    progress::ProgressContext& ctx = named_context(o.ctx, own, PREVIEW_PIPELINE);
    ctx.status(std::string(progress_texts::WAKING_TRACKER));
    auto tracker = tracker_for(ctx);
    Json params = Json::object();
    params["image_path"] = o.frame_path;
    params["points"] = opt(o.points);
    params["point_labels"] = opt(o.point_labels);
    params["box"] = opt(o.box);
    params["text"] = opt(o.text);
    params["threshold"] = o.threshold;
    params["output_path"] = path_or_none(o.output_path);
    params["cache_key"] = opt(o.cache_key);
    params["mask_path"] = path_or_none(o.mask_path);
    params["want_instances"] = o.want_instances;
    params["correction"] = o.correction;
    params["reference_mask_path"] = path_or_none(o.reference_mask_path);
    params["frame_margin"] = o.frame_margin ? Json(*o.frame_margin) : Json(nullptr);
    params["point_levels"] = opt(o.point_levels);
    params["box_level"] = opt(o.box_level);
    return tracker->segment_frame_interactive(params);
}

// Finds a base mask first, then lets the tracker apply the points to it. The base is the union of
// the searches when there are some, else `base_mask_path`. Without a usable base the method
// returns early with a null "mask_path" and edits nothing.
Json SegmentationMixin::preview_mask_edit(const PreviewMaskEditOptions& o) {
    weightbook::pins_resident_model resident(*this);
    std::optional<progress::ProgressContext> own;
    progress::ProgressContext& ctx = named_context(o.ctx, own, PREVIEW_PIPELINE);
    ctx.status(std::string(progress_texts::WAKING_TRACKER));
    auto tracker = tracker_for(ctx);

    Json result = Json::object();
    // Defaults set up front, so an early return still carries these three keys.
    result["mask_path"] = nullptr;
    result["applied"] = Json::array();
    result["notice"] = nullptr;

    std::optional<fs::path> base;
    if (o.base_mask_path && !o.base_mask_path->empty()) base = *o.base_mask_path;

    // Searches win over `base_mask_path`: if they find nothing, the method returns below and does
    // not fall back to the given mask.
    if (o.searches && !o.searches->empty()) {
        const fs::path entry = detail::edit_base_cache_path(o.frame_path, *o.searches);
        std::error_code ec;
        // A cached union skips the searches, so the result then has no "search_box" or "objects".
        if (fs::is_regular_file(entry, ec)) {
            base = entry;
        } else {
            const fs::path part = entry.parent_path() /
                                  names::name({std::string("part"), entry.stem().string(), atomic_io::writer_tag(),
                                               thread_tag()},
                                              {.ext = "png"});
            cv::Mat unioned;
            for (const Json& search : *o.searches) {
                Json params = Json::object();
                params["image_path"] = o.frame_path;
                params["output_path"] = part.string();
                params["correction"] = true;
                if (search.is_object()) {
                    for (auto it = search.begin(); it != search.end(); ++it) {
                        // The three keys set above are reserved: a search that brings its own
                        // "image_path", "output_path" or "correction" raises an error instead of
                        // redirecting the call.
                        if (params.contains(it.key()))
                            throw TypeError("segment_frame_interactive() got multiple values for keyword argument '" +
                                            it.key() + "'");
                        params[it.key()] = it.value();
                    }
                }
                Json answer = tracker->segment_frame_interactive(params);
                if (!answer.is_object()) answer = Json::object();
                // With several searches, the last non-null value of each key stands.
                for (const char* key : {"notice", "search_box", "objects"}) {
                    auto it = answer.find(key);
                    if (it != answer.end() && !it->is_null()) result[key] = *it;
                }
                // An empty mask adds nothing. The first one with foreground sets the size, and a
                // later one of another size is left out. The maximum keeps a pixel set in either
                // mask: 0 and 255 give 255.
                if (auto mask = frame_io::read_cv_image(part.string(), cv::IMREAD_GRAYSCALE);
                    mask && crop_window::mask_has_foreground(*mask)) {
                    if (unioned.empty())
                        unioned = mask->clone();
                    else if (unioned.size() == mask->size())
                        unioned = cv::max(unioned, *mask);
                }
                // Each search writes to the same scratch path, so it is cleared every time;
                // otherwise a search that wrote nothing would be credited with the mask of the one
                // before.
                held_folder::remove_file(part);
            }
            // Nothing is cached when no search found foreground, so the next call searches again.
            // A notice from the searches survives on this path.
            if (unioned.empty()) return result;
            // Written atomically because the check above takes any regular file at `entry` as a
            // finished union.
            if (!atomic_io::atomic_imwrite(entry.string(), unioned))
                throw RuzevuzidError("Could not publish the mask for editing: " + entry.string());
            base = entry;
        }
    }
    std::error_code ec;
    if (!base || !fs::is_regular_file(*base, ec)) return result;

    Json params = Json::object();
    params["image_path"] = o.frame_path;
    params["base_mask_path"] = base->string();
    params["points"] = o.points;
    params["point_labels"] = o.point_labels;
    params["output_path"] = o.output_path;
    Json answer = tracker->edit_frame_mask(params);
    if (!answer.is_object()) answer = Json::object();
    result["mask_path"] = answer.contains("mask_path") ? answer["mask_path"] : Json(nullptr);
    result["applied"] = Json::array();
    if (auto it = answer.find("applied"); it != answer.end() && it->is_array()) result["applied"] = *it;
    // A missing or null "changed_px" counts as 0 and so leads to the notice below.
    std::int64_t changed = 0;
    if (auto it = answer.find("changed_px"); it != answer.end() && !it->is_null()) changed = values::to_int(*it);
    const Json& applied = result["applied"];
    // The last entry of "applied" decides as well: with [true, false] the notice is set even if 40
    // pixels changed. In the other case the notice is cleared, including one left by the searches.
    if (changed == 0 || (!applied.empty() && !values::truthy(applied.back())))
        result["notice"] = pins_changed_nothing_message();
    else
        result["notice"] = nullptr;
    return result;
}

}  // namespace tsy::masktrack
