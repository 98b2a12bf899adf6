// tessaly-setup-models <models folder>: each cpu engine writes its share of the folder.
#include <exception>
#include <filesystem>
#include <iostream>

#include "engines/erase_cpu/setup.h"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: tessaly-setup-models <models folder>\n";
        return 2;
    }
    const std::filesystem::path models_root = argv[1];
    try {
        tsy::erase_cpu::write_model_folder(models_root);
    } catch (const std::exception& e) {
        std::cerr << "tessaly-setup-models: " << e.what() << "\n";
        return 1;
    }
    std::cout << "cpu engine model folder written to " << models_root.string() << "\n";
    return 0;
}
