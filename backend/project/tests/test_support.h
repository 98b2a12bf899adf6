#pragma once
// Fixtures of the project store's tests: a private temporary folder, scoped environment
// changes, small files, tiny real media made on the spot.
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/tests/support.h"

namespace tsy::project_testing {

namespace fs = std::filesystem;

using testing::names_in;
using testing::read_file;
using testing::ScopedEnv;
using testing::TempDir;
using testing::write_file;

inline Json read_json(const fs::path& path) { return json::loads(read_file(path)); }

// Whether FFmpeg made what `args` ask (its output overwritten); false where it cannot run.
inline bool ffmpeg_makes(const std::vector<std::string>& args) {
    subprocess::SpawnOptions options;
    options.argv = {"ffmpeg", "-nostdin", "-hide_banner", "-loglevel", "error", "-y"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.search_path = true;
    try {
        return subprocess::run(options, tsy::testing::hang_guard()).exit_code == 0;
    } catch (const std::exception&) {
        return false;
    }
}

// A project folder holding a project file with the given document.
inline fs::path make_project(const fs::path& parent, const std::string& folder, const Json& doc,
                             const std::string& file_name = "") {
    fs::path dir = parent / folder;
    fs::create_directories(dir / ".tessaly");
    write_file(dir / (file_name.empty() ? folder + ".tsy" : file_name), json::dumps(doc));
    return dir;
}

// A few distinct colour frames, written with the image library.
inline std::vector<std::string> write_png_sequence(const fs::path& folder, const std::string& prefix, int first,
                                                   int count, int width = 32, int height = 18) {
    fs::create_directories(folder);
    std::vector<std::string> names;
    for (int i = 0; i < count; ++i) {
        cv::Mat img(height, width, CV_8UC3, cv::Scalar(20 * i, 100, 255 - 20 * i));
        std::string name = prefix + std::to_string(first + i) + ".png";
        cv::imwrite((folder / name).string(), img);
        names.push_back(name);
    }
    return names;
}

// A tiny real movie made with ffmpeg's test source; empty path when ffmpeg is missing.
inline fs::path make_test_movie(const fs::path& path, int frames = 4) {
    fs::create_directories(path.parent_path());
    subprocess::SpawnOptions options;
    options.argv = {"ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=64x36:rate=24", "-frames:v", std::to_string(frames), "-pix_fmt", "yuv420p",
                    path.string()};
    options.search_path = true;
    try {
        auto result = subprocess::run(options, tsy::testing::hang_guard());
        if (result.exit_code != 0) return {};
    } catch (const std::exception&) {
        return {};
    }
    return path;
}

}  // namespace tsy::project_testing
