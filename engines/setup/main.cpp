// tessaly-setup-models MODELS_FOLDER
// Lays out the model folders of the CPU engines in a models folder, so that the presence
// checks and the loading road of the servers run for real on a machine without the
// published weights. Each engine's library writes its own folder.
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "engines/erase_cpu/setup.h"
#include "engines/mematte/model_folder.h"
#include "engines/segmentation/model_folder.h"
#include "engines/vuro_vared/inference.h"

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
    } catch (const std::exception& e) {
        std::fprintf(stderr, "tessaly-setup-models: %s\n", e.what());
        return 1;
    }
    return 0;
}
