#pragma once
// Fixtures of the project store's tests: a private temporary folder, scoped environment
// changes, small files, tiny real media made on the spot.
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/json.h"
#include "backend/base/subprocess.h"

namespace tsy::project_testing {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tsy-project-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = fs::canonical(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& content) {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

inline std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

inline Json read_json(const fs::path& path) { return json::loads(read_file(path)); }

// Sets or unsets environment variables and puts them back afterwards.
class ScopedEnv {
public:
    ScopedEnv(std::initializer_list<std::pair<std::string, std::optional<std::string>>> changes) {
        for (const auto& [name, value] : changes) {
            const char* old = std::getenv(name.c_str());
            saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
            if (value) {
                ::setenv(name.c_str(), value->c_str(), 1);
            } else {
                ::unsetenv(name.c_str());
            }
        }
    }
    ~ScopedEnv() {
        for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
            if (it->second) {
                ::setenv(it->first.c_str(), it->second->c_str(), 1);
            } else {
                ::unsetenv(it->first.c_str());
            }
        }
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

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
        auto result = subprocess::run(options, std::chrono::seconds(60));
        if (result.exit_code != 0) return {};
    } catch (const std::exception&) {
        return {};
    }
    return path;
}

}  // namespace tsy::project_testing
