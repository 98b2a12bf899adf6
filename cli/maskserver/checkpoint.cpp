#include "cli/maskserver/checkpoint.h"

#include <system_error>

#include "backend/weightdirs/inventory.h"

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
    throw FileNotFoundError("SAM 3.1 checkpoint not found in the models folder (" + spec.rel_path + "/" +
                            spec.sentinel.value_or("") + ")");
}

}  // namespace tsy::maskserver
