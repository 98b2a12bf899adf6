#include "cli/maskserver/checkpoint.h"

#include <system_error>

#include "backend/weightdirs/inventory.h"
#include "backend/weightdirs/locations.h"

namespace tsy::maskserver {

namespace fs = std::filesystem;

std::optional<std::string> _resolve_checkpoint(const fs::path& checkpoint_dir) {
    const auto& spec = weightdirs::spec_for("sam3");
    const fs::path candidate = checkpoint_dir / spec.sentinel.value_or("");
    std::error_code ec;
    if (!fs::is_regular_file(candidate, ec)) return std::nullopt;
    return candidate.string();
}

void _refuse_without_checkpoint(const std::optional<std::string>& ckpt) {
    if (ckpt && !ckpt->empty()) return;
    const auto& spec = weightdirs::spec_for("sam3");
    std::string text = "SAM 3.1 checkpoint not found in the models folder (" + spec.rel_path + "/" +
                       spec.sentinel.value_or("") + ")";
    // Someone setting up a machine needs to know where the program looked and how to fill
    // a folder, not only what it missed.
    try {
        std::string searched;
        for (const fs::path& folder : weightdirs::models_dirs())
            searched += (searched.empty() ? "" : ", ") + folder.string();
        if (!searched.empty()) text += "; the models folders searched: " + searched;
    } catch (const std::exception&) {
        // The list is a help for the reader; without it the refusal still stands.
    }
    text += ". Write a models folder with \"tessaly-setup-models FOLDER\" and set TESSALY_MODELS_PATH to that FOLDER";
    throw FileNotFoundError(text);
}

}  // namespace tsy::maskserver
