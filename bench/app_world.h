#pragma once
// The world a benchmark runs the headless application in: its projects, home, settings,
// data and temporary folders under one root of the benchmark's own, and the model folders
// the benchmark set up.
#include <filesystem>

#include "backend/base/core/subprocess.h"

namespace tsy::bench {

inline subprocess::Environ app_environment(const std::filesystem::path& world, const std::filesystem::path& models) {
    subprocess::Environ env = subprocess::current_environ();
    env["TESSALY_PROJECTS_PATH"] = (world / "Projects").string();
    env["TESSALY_HOME"] = (world / "home").string();
    env["TESSALY_MODELS_PATH"] = models.string();
    env["XDG_CONFIG_HOME"] = (world / "config").string();
    env["XDG_DATA_HOME"] = (world / "data").string();
    env["TMPDIR"] = (world / "tmp").string();
    std::filesystem::create_directories(world / "tmp");
    return env;
}

}  // namespace tsy::bench
