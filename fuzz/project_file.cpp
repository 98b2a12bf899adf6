// The project file: whatever bytes a received project's file holds, reading it gives a
// document or none (logged), and its display name, and never a crash.
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "backend/project/project_file.h"
#include "fuzz/fuzz_support.h"

namespace fs = std::filesystem;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const fs::path root = tsy::fuzz::kept_scratch("project");
    std::ofstream(root / "Received.tsy", std::ios::binary)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    try {
        (void)tsy::project::read_project_json(root);
        (void)tsy::project::get_display_name(root);
    } catch (const std::exception&) {
        // An error the callers answer in words is no finding.
    }
    return 0;
}
