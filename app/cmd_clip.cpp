#include "app/cmd_clip.h"
#include "app/commands.h"

#include <iostream>
#include <memory>

#include "backend/base/core/json.h"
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
    return out;
}

}  // namespace

void print_clip_record(const std::string& project_dir, std::ostream& out) {
    const auto clips = shotmemo::scan_project_clips(project_dir);
    Json doc = Json::object();
    doc["project_dir"] = project_dir;
    doc["clip"] = clips.empty() ? Json(nullptr) : clip_json(clips.front());
    out << json::dumps(doc, {.indent = 2}) << "\n";
}

void add_clip_command(CLI::App& app) {
    auto dir = std::make_shared<std::string>();
    CLI::App* cmd = app.add_subcommand("clip", "Scan a project and print its clip record as JSON");
    cmd->add_option("project_dir", *dir, "The project folder")->required()->transform(absolute_path());
    cmd->callback([dir] { print_clip_record(*dir, std::cout); });
}

}  // namespace tsy::app
