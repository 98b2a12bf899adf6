#pragma once
// What the fuzz targets share: a scratch folder of the process's own, the bytes of an input
// written as one file, and the check that a protocol line or record the code writes reads
// back as the same text.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include "backend/base/core/json.h"
#include "backend/base/core/logging.h"

namespace tsy::fuzz {

// `<temp>/tsy-fuzz-<name>-<pid>`, made empty on every call (a target starts each input
// from the same folder) and removed when the process ends. The warnings a damaged input
// earns are left unwritten: a finding shows in its trace, and millions of inputs' lines
// would slow the run.
inline std::filesystem::path fresh_scratch(const std::string& name) {
    static const std::filesystem::path dir = [&name] {
        logging::set_level(logging::Level::critical);
        return std::filesystem::temp_directory_path() / ("tsy-fuzz-" + name + "-" + std::to_string(::getpid()));
    }();
    // Registered once the folder's name stands, so that it runs before the name goes.
    [[maybe_unused]] static const bool removed_at_exit = std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }) == 0;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    std::filesystem::create_directories(dir);
    return dir;
}

// `<temp>/tsy-fuzz-<name>-<pid>`, made once and kept for the process's life (a target
// that keeps files there across inputs), and removed when the process ends.
inline const std::filesystem::path& kept_scratch(const std::string& name) {
    static const std::filesystem::path dir = [&name] {
        std::filesystem::path d =
            std::filesystem::temp_directory_path() / ("tsy-fuzz-" + name + "-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        return d;
    }();
    [[maybe_unused]] static const bool removed_at_exit = std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }) == 0;
    return dir;
}

inline void write_input(const std::filesystem::path& file, const std::uint8_t* data, std::size_t size) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

// A value the code writes as one line (a protocol line, a record): dumped, it is one line,
// and that line loads back to the same text. Anything else is a finding.
inline void same_after_round_trip(const Json& value) {
    const std::string once = json::dumps(value);
    if (once.find('\n') != std::string::npos) std::abort();
    if (json::dumps(json::loads(once)) != once) std::abort();
}

}  // namespace tsy::fuzz
