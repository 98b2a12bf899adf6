// Keyframe anchors of a track: a keyframe of texts, pins or a box becomes a prompt mask
// through the one-frame segmentation, and a search that finds several objects gives the
// layer one tracked instance per object. Methods of the track run state.
#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/frame_naming.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/tsy_text.h"
#include "backend/base/core/values.h"
#include "backend/base/mattes/track_record.h"
#include "backend/masktrack/track_prompts.h"
#include "backend/masktrack/track_state.h"
#include "backend/shotdirs/tree.h"

namespace tsy::masktrack {

using detail::log;

namespace {

namespace fs = std::filesystem;
namespace pb = promptbench;

std::string id_list(const std::vector<pb::ObjectPtr>& objects) {
    std::vector<std::int64_t> ids;
    for (const auto& object : objects) ids.push_back(object->sam3_obj_id);
    return detail::int_list(ids);
}

std::string joined(const std::vector<std::string>& texts, const std::string& sep) {
    std::string out;
    for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? sep : "") + texts[i];
    return out;
}

bool regular_file(const std::string& path) {
    std::error_code ec;
    return !path.empty() && fs::is_regular_file(path, ec);
}

// The search answer with every mask file it names (the union and each detection's) as the
// absolute path inside `folder`, the folder the search was given to write into. The answer
// comes from another process: a mask named elsewhere, or reached through a link, would be
// copied into the layer's prompts as if the search had made it. ValueError naming the path
// for such a mask; nothing is read before every path passed.
Json masks_in_folder(Json result, const fs::path& folder) {
    const auto inside = [&folder](Json& holder) {
        if (!holder.is_object()) return;
        const auto it = holder.find("mask_path");
        if (it == holder.end() || !it->is_string() || it->get<std::string>().empty()) return;
        const std::string named = it->get<std::string>();
        const fs::path file = clip_guard::checked_file(folder, named, "the search answer's mask");
        std::error_code ec;
        if (fs::is_symlink(fs::symlink_status(file, ec)))
            throw ValueError("the search answer's mask " + named + " is a link; masks are read only from " +
                             folder.string());
        *it = file.string();
    };
    inside(result);
    if (result.is_object())
        if (auto it = result.find("instances"); it != result.end() && it->is_array())
            for (Json& detection : *it) inside(detection);
    return result;
}

// Whether `claimed` lies in the track's prompt-mask folder (of any run): a mask a track
// made, not one the user prompted with.
bool made_by_a_track(const std::string& claimed, const fs::path& server_root, const fs::path& local_root) {
    const fs::path path = fs::path(claimed).lexically_normal();
    for (const fs::path& root : {server_root, local_root}) {
        if (root.empty()) continue;
        fs::path run = root.lexically_normal();
        if (!run.has_filename()) run = run.parent_path();
        const fs::path prompts = run.parent_path();
        const fs::path rel = path.lexically_relative(prompts);
        if (!rel.empty() && *rel.begin() != ".." && rel.is_relative()) return true;
    }
    return false;
}

const char* const STATUS_NOTE =
    "{layer} is \"name #number\"; {texts} the keyframe's text prompts; {pins} how many pins it has. \"box=yes\" says "
    "it has a box.";

}  // namespace

void TrackRunState::_materialize_anchor_for_kf(const pb::Layer& layer, std::int64_t primary_oid,
                                               pb::ObjectMeta& primary_meta, std::int64_t kf_idx, pb::Keyframe& kf,
                                               const std::string& stage_prefix) {
    const std::int64_t layer_id = layer.object_id;
    pb::PromptBlock& prompt = kf.prompt;

    // Whether there is anything to make.
    const PromptMaskCurrency mask = _ensure_current_prompt_mask(layer_id, primary_oid, kf_idx);
    for (const fs::path& damaged : mask.damaged)
        _warn(tsy_text::tr("Layer '{layer}': the prompt mask of the keyframe on frame {frame} does not read as an image "
                           "({file}); it is made again from the keyframe's prompts.",
                           "{layer} is a layer's name; {file} the damaged prompt mask file.",
                           Json{{"layer", layer.name.empty() ? std::to_string(layer_id) : layer.name},
                                {"frame", _disk(kf_idx)},
                                {"file", damaged.string()}}));
    if (mask.current && prompt.has_mask_path()) {
        prompt.set_mask_path(mask.server.string());
        return;
    }
    if (kf.is_corrective) {
        log().warning("materialize: correction layer=%d obj=%d frame=%d has no preview mask -- not re-ground", layer_id,
                      primary_oid, kf_idx);
        return;
    }
    if (mask.current) {
        log().info("re-grounding layer=%d obj=%d frame=%d: a prompt mask is on disk but the keyframe does not claim it",
                   layer_id, primary_oid, kf_idx);
    } else if (prompt.has_mask_path() && made_by_a_track(*prompt.mask_path(), _server_prompts_root, _local_prompts_root)) {
        // A prompt mask an earlier track made from the keyframe's prompts: made again.
        log().warning("ignoring stale/foreign prompt mask layer=%d obj=%d frame=%d: %s", layer_id, primary_oid, kf_idx,
                      *prompt.mask_path());
        prompt.set_mask_path(std::nullopt);
    } else if (prompt.has_mask_path()) {
        // A mask the user prompted with is the prompt itself: the track starts from it (the
        // server fits one of another size to the frame), and never clears it.
        const fs::path claimed = *prompt.mask_path();
        // A session received with its project names its masks by the sender's paths: one
        // outside this project (or reached through a link that leads out of it) is not the
        // project's own and is never read.
        fs::path project;
        if (!_server_masks.empty()) {
            try {
                project = shotdirs::clip_root_of_sam_dir(_server_masks);
            } catch (const ValueError&) {
                // A mask folder that lies in no clip (a bare folder): no project to keep to.
            }
        }
        if (!project.empty() && !clip_guard::stays_inside(project, claimed)) {
            log().warning("prompt mask outside the project layer=%d obj=%d frame=%d: %s", layer_id, primary_oid, kf_idx,
                          claimed.string());
            _warn(tsy_text::tr("Layer '{layer}': the mask prompt of the keyframe on frame {frame} lies outside the "
                               "project ({file}); it is not read, and the layer is not tracked from it. Import the "
                               "mask into the project or draw it again.",
                               "{layer} is a layer's name; {file} the mask file the keyframe names.",
                               Json{{"layer", layer.name.empty() ? std::to_string(layer_id) : layer.name},
                                    {"frame", _disk(kf_idx)},
                                    {"file", claimed.string()}}));
            return;
        }
        std::error_code ec;
        cv::Mat user;
        if (fs::is_regular_file(claimed, ec)) user = frame_io::read_cv_image(claimed.string(), cv::IMREAD_GRAYSCALE).value_or(cv::Mat());
        if (user.empty()) {
            log().warning("unreadable prompt mask layer=%d obj=%d frame=%d: %s", layer_id, primary_oid, kf_idx,
                          claimed.string());
            _warn(tsy_text::tr("Layer '{layer}': the mask prompt of the keyframe on frame {frame} cannot be read "
                               "({file}); the layer is not tracked from it. Draw the mask again or point the keyframe "
                               "at a readable mask.",
                               "{layer} is a layer's name; {file} the mask file the keyframe names.",
                               Json{{"layer", layer.name.empty() ? std::to_string(layer_id) : layer.name},
                                    {"frame", _disk(kf_idx)},
                                    {"file", claimed.string()}}));
            return;
        }
        (void)held_folder::HeldFolder::make(mask.local.parent_path());
        if (!atomic_io::atomic_imwrite(mask.local.string(), user))
            throw fs::filesystem_error("cannot stage the prompt mask", claimed, mask.local,
                                       std::make_error_code(std::errc::io_error));
        if (!_same_disk_path(mask.local, mask.server)) {
            (void)held_folder::HeldFolder::make(mask.server.parent_path());
            detail::copy_into_place(mask.local, mask.server);
        }
        log().info("prompt mask layer=%d obj=%d frame=%d taken from %s", layer_id, primary_oid, kf_idx,
                   claimed.string());
        prompt.set_mask_path(mask.server.string());
        return;
    }

    // What to search with.
    std::vector<std::string> texts = prompt.texts;
    const bool has_pins = !prompt.points.empty() && !prompt.labels.empty();
    const bool has_box = prompt.has_box();
    // Pins say where, not what: a keyframe without a phrase borrows the object's. A box of
    // the keyframe's own is the whole prompt, and another keyframe's phrase would search
    // for something else inside it.
    if (texts.empty() && !has_box) texts = _layer_inherit_texts(primary_meta);
    if (texts.empty() && !has_pins && !has_box) return;

    // A pin that is no point in the frame (a hand edit's NaN or null) refuses this layer's
    // keyframe alone, naming it, so that the other layers still track.
    if (const std::optional<std::size_t> bad = has_pins ? prompt.first_unusable_pin() : std::nullopt) {
        Json refusal = Json::object();
        refusal["layer"] = _layer_label(layer);
        refusal["frame"] = _disk(kf_idx);
        refusal["pin"] = static_cast<std::int64_t>(*bad + 1);
        refusal["point"] = json::dumps(Json(prompt.points[*bad]));
        const std::string text = tsy_text::tr(
            "{layer}, frame {frame}: pin {pin} is not a point in the frame ({point}); move or delete that pin, "
            "the layer is not tracked from this keyframe",
            "{layer} is \"name #number\"; {frame} the frame number; {pin} counts the keyframe's pins from 1; "
            "{point} is the pin as stored.",
            refusal);
        log().warning("materialize: %s", text);
        if (ctx) ctx->warn(text);
        return;
    }

    // Status.
    Json fields = Json::object();
    fields["layer"] = _layer_label(layer);
    fields["frame"] = _disk(kf_idx);
    fields["texts"] = _preview_texts(texts);
    fields["pins"] = static_cast<std::int64_t>(prompt.points.size());
    std::string status = tsy_text::tr(has_box ? "materializing anchor for {layer} frame {frame} ({texts}, {pins} pin(s), box=yes)"
                                              : "materializing anchor for {layer} frame {frame} ({texts}, {pins} pin(s), box=no)",
                                      STATUS_NOTE, fields);
    if (!stage_prefix.empty())
        status = tsy_text::tr("{label}: {status}", "{label} names the pass; {status} is what is being done in it.",
                              Json{{"label", stage_prefix}, {"status", status}});
    if (ctx) ctx->status(status);

    // The keyframe's frame image, which the search runs on.
    const std::optional<fs::path> image = _find_frame_image(frames_dir, kf_idx);
    if (!image) {
        log().warning("materialize: no frame image for layer=%d frame=%d", layer_id, kf_idx);
        return;
    }
    (void)held_folder::HeldFolder::make(mask.local.parent_path());

    // Pins are truncated, the box is rounded: the server reads pins as pixel positions
    // and the rectangle as edges.
    cv::Size size;
    detail::PixelPins pins;
    std::optional<std::vector<std::int64_t>> box;
    if (has_pins || has_box) size = detail::frame_image_size(*image);
    if (has_pins) pins = detail::pixel_pins(prompt, size);
    if (has_box) box = detail::pixel_box(*prompt.box, size);

    // One guarded attempt: a failed anchor leaves the keyframe unclaimed and the track
    // goes on; a cancellation ends the track. A server that died under the search took
    // the anchor with it (what it left at the output is no anchor): the search is made
    // again on the restarted server, and when that one dies too the track fails naming
    // the layer, rather than track the layer without its anchor.
    for (int attempt = 1;; ++attempt) try {
        PreviewSegmentationOptions o;
        o.frame_path = image->string();
        if (!texts.empty()) o.text = joined(texts, ", ");
        o.threshold = threshold;
        o.output_path = mask.local.string();
        o.cache_key = "materialize_" + std::to_string(layer_id) + "_" + std::to_string(kf_idx);
        if (!pins.points.empty()) {
            o.points = pins.points;
            o.point_labels = pins.labels;
            o.point_levels = pins.levels;
        }
        if (box) {
            o.box = Json(*box);
            o.box_level = prompt.rectangle_level();
        }
        o.want_instances = true;
        o.frame_margin = frame_margin;
        Json result = service->preview_segmentation_frame(o);
        std::error_code ec;
        if (!fs::exists(mask.local, ec)) return;
        try {
            result = masks_in_folder(std::move(result), mask.local.parent_path());
        } catch (const ValueError& refused) {
            // What the search left at the output goes with its answer: no anchor is made.
            held_folder::remove_file(mask.local);
            const std::string text = tsy_text::tr(
                "The search for {layer} on frame {frame} was refused: {error}",
                "{layer} is \"name #number\"; {frame} the frame number; {error} says which file it named.",
                Json{{"layer", _layer_label(layer)}, {"frame", _disk(kf_idx)}, {"error", refused.what()}});
            log().warning("materialize: %s", text);
            if (ctx) ctx->warn(text);
            return;
        }
        if (has_box)
            if (auto fractions = detail::search_box_fractions(result, size)) {
                prompt.box = *fractions;
                // The snapped box is the keyframe's from now on: the job stamps its frames
                // with it, or the next track would find them made from another box.
                auto keys = session->_track_record_keys.find(primary_oid);
                if (keys != session->_track_record_keys.end() && keys->second.is_array())
                    for (Json& key : keys->second)
                        if (key.is_array() && key.size() >= 2 && key[0] == kf_idx)
                            key[1] = track_record::keyframe_signature(kf_idx, kf.to_dict());
            }
        _split_anchor_into_instances(layer, primary_meta, kf_idx, result);
        prompt.set_mask_path(mask.server.string());
        log().info("materialized anchor layer=%d obj=%d frame=%d texts=%s pins=%d box=%s -> %s", layer_id, primary_oid,
                   kf_idx, values::repr(Json(texts)), pins.points.size(), box ? "yes" : "no", mask.server.string());
        return;
    } catch (const JobCancelledError&) {
        throw;
    } catch (const EngineDiedError& e) {
        held_folder::remove_file(mask.local);
        if (attempt < 2) {
            log().warning("materialize: the server died making the anchor of layer=%d frame=%d; making it again: %s",
                          layer_id, kf_idx, e.what());
            continue;
        }
        throw EngineError(tsy_text::tr(
            "the anchor of {layer} on frame {frame} could not be made: the segmentation server died twice making it "
            "({error})",
            "{layer} is \"name #number\"; {frame} the frame number; {error} the server's failure.",
            Json{{"layer", _layer_label(layer)}, {"frame", _disk(kf_idx)}, {"error", e.what()}}));
    } catch (const std::exception& e) {
        log().warning("materialize failed layer=%d frame=%d: %s", layer_id, kf_idx, e.what());
        return;
    }
}

void TrackRunState::_split_anchor_into_instances(const pb::Layer& layer, pb::ObjectMeta& primary_meta,
                                                 std::int64_t kf_idx, const Json& result) {
    const std::int64_t layer_id = layer.object_id;
    // The detections the search answered with.
    Json detections = Json::array();
    if (result.is_object()) {
        auto it = result.find("instances");
        if (it != result.end() && !it->is_null()) {
            if (!it->is_array()) throw TypeError("the search answer's instances are not a list: " + values::repr(*it));
            detections = *it;
        }
    }
    if (detections.empty()) return;
    const auto count = static_cast<std::int64_t>(detections.size());

    // The anchor is made again on every track: the first answer of a run says which
    // earlier instances it still finds.
    if (!reconciled_layers.count(layer_id)) {
        reconciled_layers.insert(layer_id);
        _retire_surplus_instances(layer, count);
    }
    if (count < 2) return;
    std::vector<pb::ObjectPtr> secondaries = _layer_secondaries(layer);

    // The union is the file the search wrote as the primary's prompt mask, which the
    // copy of detection 0 replaces: read it first.
    const std::string union_path = json_fields::text_or_empty(result, "mask_path");
    std::optional<cv::Mat> union_mask;
    if (regular_file(union_path)) union_mask = frame_io::read_cv_image(union_path, cv::IMREAD_GRAYSCALE);

    // One object of the layer per detection, named after the layer.
    const std::string base_name = layer.name;
    std::int64_t created = 0;
    for (std::int64_t i = 0; i < count; ++i) {
        const Json& detection = detections[static_cast<std::size_t>(i)];
        const std::string source = json_fields::text_or_empty(detection, "mask_path");
        if (!regular_file(source)) {
            const Json index = detection.is_object() && detection.contains("index") ? detection["index"] : Json(nullptr);
            log().warning("instance split: detection %s of layer=%d frame=%d has no mask on disk (%s)", values::str(index),
                          layer_id, kf_idx, source);
            continue;
        }
        pb::ObjectMeta* object = &primary_meta;
        pb::KeyframePtr keyframe;
        if (i == 0) {
            if (const pb::KeyframePtr* own = primary_meta.keyframes.get(kf_idx)) keyframe = *own;
        } else {
            const auto position = static_cast<std::size_t>(i - 1);
            if (position < secondaries.size()) {
                object = secondaries[position].get();
            } else {
                pb::ObjectPtr made = session->add_instance(layer, base_name, kf_idx, pb::ObjectOrigin::MASK);
                secondaries.push_back(made);
                object = made.get();
                ++created;
            }
            keyframe = session->get_or_create_keyframe(object->sam3_obj_id, kf_idx);
        }
        if (!keyframe) continue;
        const auto [local, server] = _prompt_mask_paths(layer_id, object->sam3_obj_id, kf_idx);
        (void)held_folder::HeldFolder::make(local.parent_path());
        detail::copy_into_place(source, local);
        keyframe->prompt.set_mask_path(server.string());
        if (i >= 1) keyframe->prompt.texts.clear();
    }

    // The union of the detections becomes the layer's anchor mask on this keyframe.
    if (union_mask) {
        session->clear_layer_crop_boxes(layer_id);
        const pb::KeyframePtr* primary_kf = primary_meta.keyframes.get(kf_idx);
        session->record_anchor_mask(layer, kf_idx, *union_mask, primary_kf ? *primary_kf : nullptr);
    } else {
        log().warning("instance split: no union mask at %s -- the layer keeps a crop measured for one object", union_path);
    }

    // Tell the user how many objects the search found.
    if (created > 0) {
        Json fields = Json::object();
        fields["name"] = base_name.empty() ? Json(layer_id) : Json(base_name);
        fields["frame"] = frame_naming::to_disk_number(kf_idx, start_frame);
        fields["count"] = count;
        _warn(tsy_text::tr("Layer '{name}': the search on frame {frame} found {count} objects, so the layer now tracks "
                           "them as {count} separate objects.",
                           "{name} is a layer's name (or its number); {count} is 2 or more.", fields));
    }
    log().info("instance split: layer=%d frame=%d -> %d objects %s, crop re-measured from the union", layer_id, kf_idx,
               count, id_list(session->layer_instances(layer)));
}

void TrackRunState::_retire_surplus_instances(const pb::Layer& layer, std::int64_t detections) {
    const auto keep = static_cast<std::size_t>(std::max<std::int64_t>(detections - 1, 0));
    const std::vector<pb::ObjectPtr> secondaries = _layer_secondaries(layer);
    if (secondaries.size() <= keep) return;
    const std::vector<pb::ObjectPtr> surplus(secondaries.begin() + static_cast<std::ptrdiff_t>(keep), secondaries.end());
    for (const auto& object : surplus) session->remove_object(object->sam3_obj_id);
    log().info("instance split: layer=%d dropped %d object(s) %s the anchor no longer finds", layer.object_id,
               surplus.size(), id_list(surplus));
}

}  // namespace tsy::masktrack
