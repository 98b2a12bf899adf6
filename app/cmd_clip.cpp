/*
 * Turns a project folder into the JSON clip record that the "clip" command prints, and holds the
 * project checks and frame extraction that job runs use as well. The command's callback first
 * refuses a folder that is no project, then reads the project file strictly, scans the folder and
 * converts the first clip found. A job run goes through prepare_clip_frames instead, which may
 * extract a video's frames before the job opens the project. Failures leave as exceptions, except
 * where a missing clip is left for the caller to report.
 */
#include "app/cmd_clip.h"
#include "app/commands.h"

#include <cstring>

#include <iostream>
#include <memory>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/core/escape.h"
#include "backend/base/core/json.h"
#include "backend/base/core/json_state.h"
#include "backend/project/clip_meta.h"
#include "backend/project/project_file.h"
#include "backend/project/video_import.h"
#include "backend/shotmemo/scan.h"

namespace tsy::app {
namespace {

Json asset_json(const std::optional<shotmemo::ClipAsset>& asset) {
    if (!asset) return nullptr;
    Json out = Json::object();
    out["path"] = asset->path;
    out["asset_type"] = asset->asset_type;
    out["frame_count"] = asset->frame_count;
    return out;
}

template <class T>
Json or_null(const std::optional<T>& value) {
    return value ? Json(*value) : Json(nullptr);
}

// Each key is set for every clip, with null for a value the clip lacks, so a reader of the output
// can count on the same keys.
Json clip_json(const shotmemo::ClipEntry& clip) {
    Json out = Json::object();
    out["name"] = clip.name;
    out["root_path"] = clip.root_path;
    out["state"] = std::string(shotmemo::value(clip.state));
    out["source_type"] = clip.source_type;
    out["input_asset"] = asset_json(clip.input_asset);
    out["vuro_vared_asset"] = asset_json(clip.vuro_vared_asset);
    out["mematte_asset"] = asset_json(clip.mematte_asset);
    out["legacy_alpha_asset"] = asset_json(clip.legacy_alpha_asset);
    out["mask_asset"] = asset_json(clip.mask_asset);
    out["in_out_range"] = clip.in_out_range ? clip.in_out_range->to_dict() : Json(nullptr);
    out["start_frame"] = clip.start_frame;
    out["export_dir"] = or_null(clip.export_dir);
    out["model_input"] = or_null(clip.model_input);
    out["error_message"] = or_null(clip.error_message);
    // What the import found worth saying about the clip (a sequence with holes numbered on).
    Json warnings = Json::array();
    // The warnings come from the clip's own JSON, not from the scanned entry. With no such block,
    // or a value that is not an array, the list stays empty; items that are not strings are passed
    // over.
    if (const auto block = project::read_clip_json(clip.root_path)) {
        auto it = block->find("import_warnings");
        if (it != block->end() && it->is_array())
            for (const auto& w : *it)
                if (w.is_string()) warnings.push_back(w);
    }
    out["warnings"] = warnings;
    return out;
}

}  // namespace

void refuse_if_not_project(const std::filesystem::path& project_dir) {
    if (project::looks_like_project(project_dir)) return;
    // Storage that cannot be reached for now (a file server restarting) is no missing
    // project: the advice to make one would make a second project in its place.
    if (const int err = project::project_unreachable(project_dir))
        throw Error("cannot read the project folder " + project_dir.string() + ": " + std::strerror(err) +
                    "; its storage cannot be reached now: run this again once it can");
    throw NotAProject("not a project folder: " + project_dir.string() +
                      "; give the folder that create-project printed, or make a project with: tessaly-app "
                      "create-project SOURCE");
}

// The returned function keeps a reference to `out`, so the stream must outlive it. The last count
// sits behind a shared pointer, so copies of the function share it; it starts at -1 so that a
// first count of 0 is still printed.
project::ProgressFn pass_progress_lines(std::ostream& out, std::string what, std::string unit) {
    return [&out, what = std::move(what), unit = std::move(unit), last = std::make_shared<std::int64_t>(-1)](
               std::int64_t current, std::int64_t total) {
        if (current == *last) return;
        *last = current;
        // An even total counts two passes over the same frames: with a total of 200, count 100
        // prints "100/100 ... (masters)" and 101 prints "1/100 ... (proxies)".
        const std::int64_t frames = total / 2;
        // A total that does not split into two equal passes is printed as it came, for example
        // "3/7".
        if (frames <= 0 || total % 2 != 0) {
            out << what << " " << current << "/" << total << " " << unit << "\n";
            return;
        }
        // The end of the first pass and the start of the second are one count: the first's.
        const bool masters = current <= frames;
        out << what << " " << (masters ? current : current - frames) << "/" << frames << " " << unit
            << (masters ? " (masters)" : " (proxies)") << "\n";
    };
}

void require_readable_project_file(const std::filesystem::path& project_dir) {
    const auto file = project::project_file(project_dir);
    if (!file) return;
    // Read strictly: the store's reader takes an unreadable file for none.
    const auto doc = json_state::read(*file);
    if (doc && !doc->is_object())
        throw UnreadableJSON("project file " + file->string() + ": its top level is not a JSON object");
}

// Returns the scan when it still holds, so that the caller can reuse it, and nullopt when there is
// none to hand on.
std::optional<std::vector<shotmemo::ClipEntry>> prepare_clip_frames(const std::filesystem::path& project_dir,
                                                                     std::ostream& progress) {
    // A folder that is no project, or a project without a clip, is for the command to
    // name in its own words.
    if (!project::project_file(project_dir)) return std::nullopt;
    // Must come before the clip check, or a damaged project file could pass for a project without
    // a clip.
    require_readable_project_file(project_dir);
    if (!project::project_has_clip(project_dir)) return std::nullopt;
    std::vector<shotmemo::ClipEntry> clips;
    try {
        clips = shotmemo::scan_project_clips(project_dir.string());
    } catch (const ClipScanError&) {
        return std::nullopt;
    }
    if (clips.empty() || clips.front().state != shotmemo::Shotmemo::EXTRACTING) return clips;
    progress << "extracting the frames of clip '" << values::escape_controls(clips.front().name) << "'\n";
    project::extract_video_clip_frames(project_dir, {.on_progress = pass_progress_lines(progress, "extract", "frames")});
    // The extraction has changed the clip since the scan, whose entry still says EXTRACTING, so
    // that list is not handed on.
    return std::nullopt;
}

// The whole document is built before anything is written, so a scan that throws leaves no partial
// JSON in `out`.
void print_clip_record(const std::string& project_dir, std::ostream& out) {
    require_readable_project_file(project_dir);
    const auto clips = shotmemo::scan_project_clips(project_dir);
    Json doc = Json::object();
    doc["project_dir"] = project_dir;
    doc["clip"] = clips.empty() ? Json(nullptr) : clip_json(clips.front());
    out << values::escape_controls_in_json(json::dumps(doc, {.indent = 2})) << "\n";
}

void add_clip_command(CLI::App& app) {
    // Shared because parsing fills the string and the callback reads it after this function has
    // returned.
    auto dir = std::make_shared<std::string>();
    CLI::App* cmd = app.add_subcommand("clip", "Scan a project and print its clip record as JSON");
    cmd->add_option("project_dir", *dir, "The project folder")->required()->transform(absolute_path());
    cmd->callback([dir] {
        refuse_if_not_project(*dir);
        print_clip_record(*dir, std::cout);
    });
}

}  // namespace tsy::app
