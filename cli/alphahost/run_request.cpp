/*
 * Turns the JSON parameters of a run into a RunRequest and throws at the first check that fails.
 * parse_run settles the frame list first, because the later sections compare their own list
 * lengths with the frame total, and the lowering step rewrites crop windows that an earlier
 * section stored. What passes is gathered into engine_kwargs and crop_kwargs, the two keyword
 * objects a run hands to its engine. The name check used on frames, masks and marks keeps later
 * path joins, such as the one in support_mask_path, inside the folder they start from.
 */
#include "cli/alphahost/run_request.h"

#include <system_error>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/values.h"
#include "backend/base/jobs/param_keys.h"
#include "backend/base/mattes/vuro_vared_sizes.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/mattes/trimap_marks.h"
#include "backend/base/mattes/vuro_vared_names.h"

namespace tsy::alphahost {

namespace fs = std::filesystem;

namespace {

// An explicit null counts as not given, so a caller may send a key it does not use.
bool given(const Json& params, const char* key) { return params.contains(key) && !params[key].is_null(); }

fs::path path_of(const Json& v) { return fs::path(values::str(v)); }

// The error_code overload makes a path that cannot be looked up read as "not a directory" instead
// of throwing, so parse_run can answer with its own text naming the parameter.
bool is_dir(const fs::path& p) {
    std::error_code ec;
    return fs::is_directory(p, ec);
}

// A value without a length, such as a number or null, counts as 0. That can never equal the frame
// total, which is at least 1 by the time counts are compared, so such a value is refused as a
// wrong count.
std::size_t count_of(const Json& v) {
    if (v.is_array() || v.is_object()) return v.size();
    if (v.is_string()) return v.get<std::string>().size();
    return 0;
}

// Every non-empty entry of a list of names must stay inside its folder.
void check_names(const Json& list, const char* what) {
    if (!list.is_array()) return;
    for (const Json& entry : list) {
        // A null or empty entry stands for a frame that has no file of its own, so it passes here.
        if (entry.is_null()) continue;
        const std::string name = values::str(entry);
        if (!name.empty() && !safe_leaf_name(name))
            throw EngineError(std::string(what) + " name leaves its folder: " + values::repr(name));
    }
}

}  // namespace

bool safe_leaf_name(const std::string& name) {
    // Only the whole names "." and ".." are refused, so "a..b.png" passes while "a/b.png" fails on
    // its separator. An absolute path fails the same way, on its leading slash.
    if (name.empty() || name == "." || name == "..") return false;
    return name.find('/') == std::string::npos && name.find('\\') == std::string::npos &&
           name.find('\0') == std::string::npos;
}

RunRequest parse_run(Engine& engine, const Json& params, const ParseOptions& options) {
    RunRequest r;
    r.params = params;
    const std::string name = engine.name();
    // Frame names.
    if (json_fields::truthy_at(params, "frames") && params["frames"].is_array())
        for (const Json& f : params["frames"]) r.names.push_back(values::str(f));
    // An absent, empty or non-list "frames" ends here alike, so everything below may count on a
    // total of at least 1.
    if (r.names.empty()) throw EngineError("run with no frames");
    for (const auto& n : r.names)
        if (!safe_leaf_name(n)) throw EngineError("frame name leaves its folder: " + values::repr(n));
    // Folders.
    if (!params.contains("frames_dir")) throw KeyError("frames_dir");
    r.frames_dir = path_of(params["frames_dir"]);
    if (!is_dir(r.frames_dir)) throw EngineError("frames_dir does not exist: " + r.frames_dir.string());
    if (!params.contains("out_dir")) throw KeyError("out_dir");
    r.out_dir = path_of(params["out_dir"]);
    // The output folder, swept of what an interrupted run left.
    if (!options.dry) {
        (void)tsy::held_folder::HeldFolder::make(r.out_dir);
        // The sweep comes after the folder is made, so there is a folder to look in. An empty
        // debug function is replaced by one that does nothing, because calling an empty
        // std::function throws.
        sweep_staging(r.out_dir, options.debug ? options.debug : [](const std::string&) {});
    }
    r.total = static_cast<std::int64_t>(r.names.size());
    const std::string total = std::to_string(r.total);
    if (options.stage) options.stage(progress_texts::engine_at_work(name));
    // Masks.
    r.mask_names = params.contains("masks") ? params["masks"] : Json(nullptr);
    if (given(params, "masks_dir")) {
        r.masks_dir = path_of(params["masks_dir"]);
        if (!is_dir(*r.masks_dir)) throw EngineError("masks_dir does not exist: " + r.masks_dir->string());
        if (!json_fields::truthy_at(params, "masks")) throw EngineError("masks_dir given without a list of mask names");
        // The list runs parallel to the frames. With 3 frames, ["a.png", null, "c.png"] passes and
        // the middle frame has no mask, while a list of 2 is refused.
        if (static_cast<std::int64_t>(count_of(params["masks"])) != r.total)
            throw EngineError(std::to_string(count_of(params["masks"])) + " mask names for " + total + " frames");
        check_names(params["masks"], "mask");
    }
    // Hints.
    std::optional<fs::path> hint_dir;
    if (given(params, "hint_dir")) {
        hint_dir = path_of(params["hint_dir"]);
        if (!is_dir(*hint_dir)) throw EngineError("hint_dir does not exist: " + hint_dir->string());
    }
    // Marks and kept trimaps, only for an engine that takes marks.
    const bool marks = trimap_marks::takes_marks(name);
    std::optional<fs::path> marks_dir;
    Json mark_names = params.contains("marks") ? params["marks"] : Json(nullptr);
    if (given(params, "marks_dir")) {
        // Marks sent to an engine that takes none are dropped, not refused; their folder is not
        // even looked at.
        if (!marks) {
            mark_names = nullptr;
        } else {
            marks_dir = path_of(params["marks_dir"]);
            if (!is_dir(*marks_dir)) throw EngineError("marks_dir does not exist: " + marks_dir->string());
            const std::size_t n = json_fields::truthy_at(params, "marks") ? count_of(params["marks"]) : 0;
            if (static_cast<std::int64_t>(n) != r.total)
                throw EngineError(std::to_string(n) + " trimap mark names for " + total + " frames");
            check_names(params["marks"], "marks");
        }
    }
    Json trimap_bases = nullptr;
    if (given(params, "trimap_bases") && marks) {
        if (static_cast<std::int64_t>(count_of(params["trimap_bases"])) != r.total)
            throw EngineError(std::to_string(count_of(params["trimap_bases"])) + " kept trimaps for " + total +
                              " frames");
        trimap_bases = params["trimap_bases"];
    }
    // Local margin, never below 0.
    Json local_margin = nullptr;
    if (given(params, "local_margin")) {
        const double m = values::to_float(params["local_margin"]);
        // Written as a test for greater than 0 so that NaN also becomes 0: -3 gives 0 and 2.5
        // stays 2.5. A margin that was not given stays null, which the engine can tell from 0.
        local_margin = m > 0.0 ? m : 0.0;
    }
    // Crop.
    if (given(params, "crop_windows")) {
        const Json& windows = params["crop_windows"];
        if (static_cast<std::int64_t>(count_of(windows)) != r.total)
            throw EngineError(std::to_string(count_of(windows)) + " crop windows for " + total + " frames");
        if (!json_fields::truthy_at(params, "plate_size") || !params["plate_size"].is_array() || params["plate_size"].size() != 2)
            throw EngineError("crop windows without a plate size");
        r.crop_kwargs["crop_windows"] = windows;
        r.crop_kwargs["plate_size"] =
            Json::array({values::to_int(params["plate_size"][0]), values::to_int(params["plate_size"][1])});
    }
    // Lower to fit.
    if (json_fields::truthy_at(params, std::string(vuro_vared_sizes::LOWER_TO_FIT_PARAM).c_str())) {
        // crop_kwargs is still an empty object when the request brought no crop windows, and then
        // there is nothing to lower.
        if (!engine.offers_lowered_windows() || r.crop_kwargs.empty())
            throw EngineError(name + " has no lower resolution to run at");
        auto [windows, lowered] = engine.lowered_windows(r.crop_kwargs["crop_windows"], r.total);
        r.crop_kwargs["crop_windows"] = std::move(windows);
        r.lowered = std::move(lowered);
        // A JSON null is turned into no value at all, since handle_run sends its "lowered_to"
        // artifact whenever the optional holds something.
        if (r.lowered && r.lowered->is_null()) r.lowered.reset();
    }
    // Frames computed as context but not written: only an engine that reports each piece
    // can leave them out, and every position must name a frame of the request.
    Json kept_positions = nullptr;
    if (given(params, "kept_positions")) {
        if (name != vuro_vared::names::ENGINE) throw EngineError(name + " cannot keep frames of a request");
        if (!params["kept_positions"].is_array()) throw EngineError("kept_positions must be a list of positions");
        kept_positions = Json::array();
        for (const Json& p : params["kept_positions"]) {
            // Positions count from 0: with 10 frames, 0 to 9 pass, while 10, -1 and the float 2.0
            // are refused. Order and repeats are kept as sent.
            if (!p.is_number_integer() || p.get<std::int64_t>() < 0 || p.get<std::int64_t>() >= r.total)
                throw EngineError("kept position " + values::repr(p) + " is not one of the " + total + " frames");
            kept_positions.push_back(p);
        }
    }
    // The engine's own arguments.
    const Json masks_dir_json = r.masks_dir ? Json(r.masks_dir->string()) : Json(nullptr);
    // This engine receives all of its keys, null where nothing was given, and mark names only
    // together with a marks folder.
    if (name == "mematte") {
        r.engine_kwargs["support_masks_dir"] = masks_dir_json;
        r.engine_kwargs["support_mask_names"] = r.mask_names;
        r.engine_kwargs["hint_dir"] = hint_dir ? Json(hint_dir->string()) : Json(nullptr);
        r.engine_kwargs["marks_dir"] = marks_dir ? Json(marks_dir->string()) : Json(nullptr);
        r.engine_kwargs["mark_names"] = marks_dir ? mark_names : Json(nullptr);
        r.engine_kwargs["trimap_bases"] = trimap_bases;
        r.engine_kwargs["local_margin"] = local_margin;
    } else if (name == vuro_vared::names::ENGINE) {
        r.engine_kwargs["support_masks_dir"] = masks_dir_json;
        r.engine_kwargs["support_mask_names"] = r.mask_names;
        // An empty list is still passed on; only an absent or null "kept_positions" leaves the key
        // out.
        if (!kept_positions.is_null()) r.engine_kwargs["kept_positions"] = std::move(kept_positions);
    }
    if (engine.caps().TAKES_FRAME_COUNT) r.engine_kwargs["frame_count"] = r.total;
    return r;
}

// `debug` is called unchecked for each removed file, so it must hold a function.
void sweep_staging(const fs::path& out_dir, const std::function<void(const std::string&)>& debug) {
    for (const std::string& leaf : atomic_io::sweep_staging(out_dir))
        debug("removed staging file from an interrupted run: " + leaf);
}

std::optional<fs::path> support_mask_path(const std::optional<fs::path>& support_masks_dir,
                                          const Json& support_mask_names, std::int64_t index) {
    if (!support_masks_dir || !values::truthy(support_mask_names) || !support_mask_names.is_array()) return std::nullopt;
    // An index past the list gives no mask instead of throwing.
    if (index < 0 || static_cast<std::size_t>(index) >= support_mask_names.size()) return std::nullopt;
    const Json& entry = support_mask_names[static_cast<std::size_t>(index)];
    if (!values::truthy(entry)) return std::nullopt;
    // Joining with `/` would let an absolute entry replace the folder altogether, which is one
    // reason parse_run checks the mask names beforehand.
    return *support_masks_dir / values::str(entry);
}

}  // namespace tsy::alphahost
