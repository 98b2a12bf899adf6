// Session commands: a new layer with a rectangle, pins or texts on one keyframe, written
// into the project's segmentation session.
#include "app/cmd_session.h"
#include "app/commands.h"

#include <algorithm>
#include <cmath>
#include <iostream>
#include <limits>
#include <memory>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/escape.h"
#include "app/ids_on_disk.h"
#include "backend/base/mattes/sam3_detail_level.h"
#include "backend/project/project.h"
#include "backend/promptbench/session.h"
#include "backend/shotdirs/shotdirs.h"

namespace fs = std::filesystem;

namespace tsy::app {

namespace {

namespace pb = tsy::promptbench;
namespace levels = tsy::sam3_detail_level;

// The clip's frame count, when the project has a clip with frames.
std::optional<std::int64_t> clip_frame_count(const fs::path& project_dir) {
    auto range = project::project_frame_range(project_dir);
    if (!range) return std::nullopt;
    return range->second - range->first + 1;
}

void check_pin(const std::pair<double, double>& pin, const fs::path& file) {
    for (double v : {pin.first, pin.second})
        if (!std::isfinite(v) || v < 0.0 || v > 1.0)
            throw ValueError(fmt::format("{}: a pin must lie on the frame (0 to 1), got ({}, {})", file.string(),
                                         pin.first, pin.second));
}

// The box held to the frame, as the refusal's suggestion of what to type.
std::vector<std::string> clamped(const std::vector<double>& box) {
    std::vector<std::string> out;
    for (double v : box) out.push_back(fmt::format("{:.2f}", std::isfinite(v) ? std::clamp(v, 0.0, 1.0) : 0.0));
    return out;
}

}  // namespace

Json add_layer_with_prompt(const fs::path& project_dir, const AddLayerRequest& request) {
    const auto file = project::project_file(project_dir);
    if (!file) throw ValueError(fmt::format("no project file in {}", project_dir.string()));
    for (const std::string& text : request.texts)
        if (text.find_first_not_of(" \t\r\n") == std::string::npos)
            throw ValueError(fmt::format("{}: a text prompt must not be blank", file->string()));
    if (!request.box && request.plus_pins.empty() && request.minus_pins.empty() && request.texts.empty() &&
        !request.mask)
        throw ValueError(fmt::format("{}: a layer needs a box, a pin or a text on its keyframe", file->string()));
    // Pins refine what a box or a text found; a keyframe of pins alone gives the track
    // nothing to start from.
    if (!request.box && request.texts.empty() && !request.mask)
        throw ValueError(fmt::format("{}: pins refine a box or a text, and a track cannot start from pins alone; "
                                     "add --box X1 Y1 X2 Y2 or --text WORD to the keyframe",
                                     file->string()));
    if (request.frame < 0) throw ValueError(fmt::format("{}: frame {} is not a frame", file->string(), request.frame));
    if (auto count = clip_frame_count(project_dir); count && request.frame >= *count)
        throw ValueError(fmt::format("{}: frame {} lies outside the clip's {} frames", file->string(), request.frame,
                                     *count));
    if (request.level && !levels::is_level(*request.level))
        throw ValueError(fmt::format("{}: unknown Detail Level '{}'", file->string(), *request.level));
    std::optional<Json> box;
    if (request.box) {
        // A box past the frame is refused like a pin past it, never clipped to it unseen.
        const std::vector<double>& b = *request.box;
        for (double v : b)
            if (!std::isfinite(v) || v < 0.0 || v > 1.0)
                throw ValueError(fmt::format("{}: the box must lie on the frame (0 to 1 each way), got {}; type "
                                             "--box X1 Y1 X2 Y2 as fractions of the frame, for example --box {}",
                                             file->string(), fmt::join(b, " "), fmt::join(clamped(b), " ")));
        box = Json(*request.box);
        if (!pb::Promptbench::_normalize_search_box(*box))
            throw ValueError(fmt::format("{}: the box needs four numbers spanning at least 0.01 each way",
                                         file->string()));
    }
    for (const auto& pin : request.plus_pins) check_pin(pin, *file);
    for (const auto& pin : request.minus_pins) check_pin(pin, *file);
    // The mask the user names here is theirs to give: read once, as any picture of theirs
    // is, and kept in the project as its own copy (a session names only masks inside its
    // project; one named outside it is never read).
    cv::Mat mask;
    if (request.mask) {
        std::optional<cv::Mat> read;
        try {
            read = frame_io::read_cv_image(request.mask->string(), cv::IMREAD_GRAYSCALE);
        } catch (const std::exception& e) {
            throw ValueError(fmt::format("{}: the mask {} cannot be read: {}", file->string(), request.mask->string(),
                                         e.what()));
        }
        if (!read || read->empty())
            throw ValueError(fmt::format("{}: the mask {} cannot be read as a picture", file->string(),
                                         request.mask->string()));
        mask = std::move(*read);
    }
    const std::int64_t first_frame = [&] {
        const auto range = project::project_frame_range(project_dir);
        return range ? range->first : std::int64_t{0};
    }();

    // The rectangle takes the selected level, as when the operator draws it.
    const std::string selected = levels::current();
    if (request.level) levels::set_current(*request.level);
    Json result;
    try {
        project::edit_project_json(project_dir, [&](Json& doc) {
            pb::Promptbench session = pb::Promptbench::stored_in(doc, *file).value_or(pb::Promptbench());
            // The masks and mattes on disk keep their ids even when the record lost its
            // counters (or the whole session): a new layer never takes one of them.
            if (const auto high = ids_on_disk::highest_id_on_disk(project_dir / shotdirs::ALPHA);
                high && *high < std::numeric_limits<std::int64_t>::max()) {
                session.next_object_id = std::max(session.next_object_id, *high + 1);
                session.next_sam3_obj_id = std::max(session.next_sam3_obj_id, *high + 1);
            }
            pb::LayerPtr layer = session.create_layer(request.name);
            const std::int64_t id = layer->object_id;
            if (box && !session.set_search_box(id, request.frame, *box))
                throw ValueError(fmt::format("{}: the box was refused", file->string()));
            for (const std::string& text : request.texts) session.add_text_to_layer(id, request.frame, text);
            const auto primary = session.primary_obj_id(id);
            for (const auto& [x, y] : request.plus_pins)
                session.add_keyframe_point(*primary, request.frame, x, y, true, false, request.level);
            for (const auto& [x, y] : request.minus_pins)
                session.add_keyframe_point(*primary, request.frame, x, y, false);
            if (request.mask) {
                const promptbench::KeyframePtr kf = session.get_or_create_keyframe_for_layer(id, request.frame);
                const std::int64_t obj = session.primary_obj_id(id).value_or(id);
                const fs::path folder = shotdirs::Shotdirs(project_dir).sam_preview_layer_dir(id);
                const fs::path copy =
                    folder / names::name({"layer", id, "obj", obj}, {.frame = first_frame + request.frame, .ext = "png"});
                // Made and written one name at a time from the project folder, no link followed.
                const auto pins = clip_guard::pin_folders(project_dir, {folder}, "the keyframe's mask", /*make=*/true);
                atomic_io::write_image(copy, mask);
                kf->prompt.set_mask_path(copy.string());
            }
            session.active_layer_id = id;
            doc[pb::Promptbench::PROJECT_KEY] = session.to_dict();

            result = Json::object();
            result["layer_id"] = id;
            result["name"] = layer->name;
            result["frame"] = request.frame;
            result["prompt"] = (*layer->keyframes.get(request.frame))->prompt.to_dict();
            result["counts"] = session.layer_prompt_counts(id);
        });
    } catch (...) {
        levels::set_current(selected);
        throw;
    }
    levels::set_current(selected);
    return result;
}

void add_session_commands(CLI::App& app, int& exit_code) {
    auto dir = std::make_shared<std::string>();
    auto request = std::make_shared<AddLayerRequest>();
    auto box = std::make_shared<std::vector<double>>();
    auto* cmd = app.add_subcommand("add-layer",
                                   "Add a layer with a box, pins or texts on one keyframe to a project's session");
    cmd->add_option("project", *dir, "The project folder")->required()->transform(absolute_path());
    cmd->add_option("--frame", request->frame, "The keyframe's frame index (0 is the clip's first frame)")->required();
    cmd->add_option("--name", request->name, "The layer's name (made unique in the session)")->capture_default_str();
    cmd->add_option("--box", *box, "Search box X1 Y1 X2 Y2 as fractions of the frame")->expected(4);
    cmd->add_option("--pin", request->plus_pins, "A plus pin X Y as fractions of the frame (repeatable)");
    cmd->add_option("--minus-pin", request->minus_pins, "A minus pin X Y as fractions of the frame (repeatable)");
    cmd->add_option("--text", request->texts, "A text prompt naming what to find, e.g. red (repeatable)");
    cmd->add_option("--level", request->level, "Detail Level of the box and plus pins: object, part or detail");
    cmd->add_option("--mask", request->mask,
                    "A mask prompt: a picture on this machine, copied into the project; the track starts from it");
    cmd->callback([=, &exit_code] {
        refuse_if_not_project(*dir);
        if (!box->empty()) request->box = *box;
        const auto clips = prepare_clip_frames(*dir, std::cerr);
        try {
            // A keyframe of a clip that cannot be read would be on frames nobody can see.
            if (clips && !clips->empty() && clips->front().state == shotmemo::Shotmemo::ERROR)
                throw ValueError("the clip '" + clips->front().name + "' of the project in " + *dir +
                                 " cannot be read: " + clips->front().error_message.value_or("its source is gone"));
            const Json out = add_layer_with_prompt(*dir, *request);
            std::cout << values::escape_controls_in_json(json::dumps(out, {.indent = 2, .ensure_ascii = false})) << "\n";
            exit_code = 0;
        } catch (const ValueError& e) {
            std::cerr << "tessaly-app: " << values::escape_controls(e.what()) << "\n";
            exit_code = 2;
        }
    });
}

}  // namespace tsy::app
