/*
 * Builds each path by joining the stored root with folder names, without touching the disk.
 * Sub-paths that come as text with "/" go through under(), while single names are joined directly.
 * The sam methods build on one another, from alpha_dir("sam") down to the file of one mask, so a
 * change to that folder moves everything below it. Only the run id is validated in this code;
 * layer and object ids go into names as given.
 */
#include "backend/shotdirs/shotdirs.h"

#include <algorithm>

#include "backend/base/core/errors.h"
#include "backend/base/clip/names.h"
#include "backend/base/clip/support_io.h"
#include "backend/base/core/values.h"

namespace tsy::shotdirs {
namespace {

namespace fs = std::filesystem;

fs::path layer_folder(std::int64_t layer_id) { return names::name("layer", layer_id); }

// A relative sub-path made absolute: every "/" becomes a separator of the platform, so
// one folder has one text whether it is reached by its sub-path or part by part.
fs::path under(const fs::path& root, std::string_view rel) {
    // `rel` must be relative: joining an absolute path would discard the root.
    fs::path out = root / fs::path(rel);
    out.make_preferred();
    return out;
}

// Run ids are 8 to 32 lower-case hex digits; surrounding blanks and upper case are
// accepted and normalised, so one run has one folder.
std::string normalised_run_id(std::optional<std::string_view> run_id) {
    // A missing run id is treated as an empty one and fails the length test below.
    const std::string_view given = run_id.value_or("");
    const std::string out = values::strip_lower(given);
    // This holds for an empty string too, so it is the length test that refuses a blank id. For
    // example, " ABCDEF12 " becomes "abcdef12", eight digits, and passes.
    const bool hex = std::all_of(out.begin(), out.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    });
    if (out.size() < 8 || out.size() > 32 || !hex) {
        // Quotes the id as given, not the normalised text, so the caller can recognise it.
        throw ValueError("Invalid SAM prompt run id: " + values::repr(given));
    }
    return out;
}

}  // namespace

fs::path Shotdirs::source_dir() const { return root_ / SOURCE; }
fs::path Shotdirs::frames_dir() const { return under(root_, frames_subdir()); }
fs::path Shotdirs::proxy_dir() const { return under(root_, proxy_subdir()); }
fs::path Shotdirs::alpha_root() const { return root_ / ALPHA; }
fs::path Shotdirs::alpha_dir(std::string_view engine) const { return under(root_, alpha_subdir(engine)); }

fs::path Shotdirs::alpha_layer_dir(std::string_view engine, std::int64_t layer_id) const {
    return under(root_, alpha_layer_subdir(engine, layer_id));
}

fs::path Shotdirs::review_layer_dir(std::int64_t layer_id) const {
    return root_ / REVIEW / layer_folder(layer_id);
}

fs::path Shotdirs::sam_dir() const { return alpha_dir("sam"); }
fs::path Shotdirs::sam_layer_dir(std::int64_t layer_id) const { return alpha_layer_dir("sam", layer_id); }
fs::path Shotdirs::sam_preview_dir() const { return sam_dir() / PREVIEW; }

fs::path Shotdirs::sam_preview_layer_dir(std::int64_t layer_id) const {
    return sam_preview_dir() / layer_folder(layer_id);
}

fs::path Shotdirs::sam_thumbnails_dir() const { return sam_dir() / THUMBNAILS; }
fs::path Shotdirs::sam_prompts_dir() const { return sam_dir() / PROMPTS; }

fs::path Shotdirs::sam_prompts_run_dir(std::optional<std::string_view> run_id) const {
    return sam_prompts_dir() / normalised_run_id(run_id);
}

fs::path Shotdirs::sam_prompt_mask_path(std::optional<std::string_view> run_id,
                                        std::int64_t layer_id, std::int64_t obj_id,
                                        std::int64_t disk_frame) const {
    // Taken first so that a bad run id throws before a file name is built.
    const fs::path run_dir = sam_prompts_run_dir(run_id);
    return run_dir / names::name({"layer", layer_id, "obj", obj_id},
                                 {.frame = disk_frame, .ext = "png"});
}

fs::path Shotdirs::sam_support_dir(std::int64_t layer_id) const {
    // The folder name is left to support_io, so that its readers and writers and this class agree
    // on one place.
    return support_io::support_dir_for_layer(sam_dir(), layer_id);
}

fs::path Shotdirs::sam_raw_dir() const { return sam_dir() / RAW; }

fs::path Shotdirs::sam_raw_obj_dir(std::int64_t obj_id) const {
    return sam_raw_dir() / names::name("obj", obj_id);
}

fs::path Shotdirs::mattes_dir() const { return root_ / MATTES; }

fs::path Shotdirs::cleanup_dir(std::string_view kind) const {
    // A kind and its folder can have different names, as with "void" and "Cleanup", so `kind` must
    // be mapped and not joined directly.
    return root_ / CLEANUP / cleanup_kind_folder(kind);
}

fs::path Shotdirs::cleanup_layer_dir(std::string_view kind, std::int64_t layer_id) const {
    return cleanup_dir(kind) / layer_folder(layer_id);
}

}  // namespace tsy::shotdirs
