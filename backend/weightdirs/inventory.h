#pragma once
// The model inventory: the one fixed table of every model weight artefact the system can
// load (MODELS) and of the download choices the first-run window offers (GROUPS).
// Everything that asks where a model lives, whether it is on disk, what a download
// brings or how large it is reads these two tables.
//
// The tables are built once, on first use, from any thread; they never change afterwards
// and may be read without a lock. Titles, features and blurbs are the English texts
// passed through tr at that moment. The module pulls in no machine-learning or toolkit
// code, so the application can check its required weights early at start-up.
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/core/errors.h"

namespace tsy::weightdirs {

// How presence is recognised at one candidate location (see is_present).
enum class Kind { file, dir, diffusers, ckpt_glob };
// How a missing copy is treated: "required" gates start-up, "optional" fails only the
// feature that needs it, "autodownload" is fetched on first use.
enum class Req { required, optional, autodownload };

std::string_view to_string(Kind kind);  // "file", "dir", "diffusers", "ckpt_glob"
std::string_view to_string(Req req);    // "required", "optional", "autodownload"

// One model family or weight artefact. The first six fields must be given.
struct ModelSpec {
    std::string key{};
    std::string title{};
    // Below the install root; always "models/" followed by the engine's folder. Names the
    // file for kind "file", the folder otherwise.
    std::string rel_path{};
    Kind kind = Kind::file;
    Req requirement = Req::optional;
    std::string feature{};
    // Inside the rel_path folder: a relative file ("diffusers"), a relative path or a
    // pattern ("dir"), a pattern ("ckpt_glob").
    std::optional<std::string> sentinel{};
    std::string size_human{};
    std::string source{};
    std::string notes{};
    // "models/..." folder for what this machine builds out of the model (engine plans
    // for its graphics card), placed under built_models_dir; never a model location.
    std::string built_rel_path{};
    std::string group{};  // key of the ModelGroup whose download brings it; empty = none
    std::string repo_id{};
    std::string revision = "main";
    std::string hf_filename{};  // the one file to fetch; empty = a filtered snapshot
    std::vector<std::string> allow_patterns{};
    std::vector<std::string> ignore_patterns{};
    std::string direct_url{};
    // Expected SHA-256 of a direct download (64 lowercase hex digits); none where the
    // publisher gives no trustworthy digest, and then the download is checked by size.
    std::optional<std::string> sha256{};
    std::int64_t size_bytes = 0;

    bool operator==(const ModelSpec&) const = default;
};

// One tick box of the first-run download window: a downloadable engine or feature.
struct ModelGroup {
    // Also the engine key under which required_model_keys answers what must be present.
    std::string key{};
    std::string title{};
    std::string blurb{};
    std::vector<std::string> member_keys{};
    std::vector<std::string> optional_keys{};
    bool recommended = false;
    std::string license_note{};
    // The job kind's text under which the engine runs on a render farm; empty when it
    // runs only locally.
    std::string job_type{};
    // Key of the group whose download row also shows this one; empty = its own row.
    std::string joins{};

    bool operator==(const ModelGroup&) const = default;
};

// Every artefact, in inventory order (27 rows), and the four download groups.
const std::vector<ModelSpec>& MODELS();
const std::vector<ModelGroup>& GROUPS();

// The row of a key / the group of a key; KeyError carrying the key when there is none.
const ModelSpec& spec_for(std::string_view key);
const ModelGroup& group_for(std::string_view group_key);

// Raised by model-loading code when a required model file or folder is missing; its
// message always contains "checkpoints not found", by which the diagnostic dialog
// recognises it. Nothing in this library raises it.
using ModelNotFoundError = tsy::ModelNotFoundError;

namespace detail {

const std::map<std::string, const ModelSpec*, std::less<>>& BY_KEY();
const std::map<std::string, const ModelGroup*, std::less<>>& GROUPS_BY_KEY();

// The snapshot filter, size and note of the object-removal base model: only the parts
// that the two pass checkpoints do not replace are fetched.
const std::vector<std::string>& COGVIDEOX_BACKBONE_FILES();
inline constexpr std::int64_t COGVIDEOX_BACKBONE_BYTES = 9957000000;
extern const char* const COGVIDEOX_BACKBONE_NOTES;

// The research optical-flow rows, from which the last four MODELS entries are made.
struct ResearchRow {
    std::string_view key;
    std::string_view title;
    std::string_view filename;
    std::string_view size_human;
    std::optional<std::string_view> sha256;
    std::int64_t size_bytes;
};
const std::vector<ResearchRow>& RESEARCH_ROWS();

}  // namespace detail
}  // namespace tsy::weightdirs
