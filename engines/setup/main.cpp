// tessaly-setup-models MODELS_FOLDER
// Lays out the model folders of the CPU engines in a models folder, so that the presence
// checks and the loading road of the servers run for real on a machine without the
// published weights. Each engine's library writes its own folder.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/json.h"
#include "backend/base/mattes/vuro_vared_names.h"
#include "backend/weightdirs/inventory.h"
#include "backend/weightdirs/locations.h"
#include "engines/erase_cpu/setup.h"
#include "engines/mematte/model_folder.h"
#include "engines/segmentation/model_folder.h"
#include "engines/vuro_vared/inference.h"

namespace {

// The soft-edge engine's base model holds only what the published loader opens; the CPU
// engine opens none of it, so the folder carries its presence marker alone, at the place
// the inventory looks for it, and the download rows do not list the group as still to
// fetch while its jobs run.
std::filesystem::path write_soft_edge_base_marker(const std::filesystem::path& models_root) {
    namespace wd = tsy::weightdirs;
    const wd::ModelSpec& spec = wd::spec_for(tsy::vuro_vared::names::MODEL_BASE);
    const std::filesystem::path folder = models_root / wd::detail::_strip_models_prefix(spec.rel_path);
    std::filesystem::create_directories(folder);
    const tsy::Json marker = {{"_class_name", "StableVideoDiffusionPipeline"}, {"engine", "cpu engine"}};
    tsy::atomic_io::write_text(folder / spec.sentinel.value_or("model_index.json"),
                               tsy::json::dumps(marker, {.indent = 2}) + "\n");
    return folder;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 || std::string(argv[1]).empty() || std::string(argv[1]).rfind("-", 0) == 0) {
        std::fprintf(stderr, "usage: tessaly-setup-models MODELS_FOLDER\n");
        return 2;
    }
    const std::filesystem::path models_root = argv[1];
    try {
        const auto written = tsy::segmentation::write_model_folder(models_root);
        std::printf("segmentation: %s\n", written.string().c_str());
        tsy::erase_cpu::write_model_folder(models_root);
        std::printf("object removal: %s\n", models_root.string().c_str());
        std::printf("matting: %s\n", tsy::mematte::write_model_folder(models_root).string().c_str());
        std::printf("soft edge: %s\n", tsy::vuro_vared::write_model_folder(models_root).string().c_str());
        std::printf("soft edge base: %s\n", write_soft_edge_base_marker(models_root).string().c_str());
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessaly-setup-models: %s\n", e.what());
        return 1;
    }
    return 0;
}
