#pragma once
// Fixtures of the clip model's tests: a private temporary folder, small files, PNG frames of
// a chosen bit depth, and a project file with a clip block.
#include <filesystem>
#include <stdexcept>
#include <string>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/json.h"
#include "backend/base/tests/support.h"

namespace tsy::shotmemo_testing {

namespace fs = std::filesystem;

// The shared temporary folder, named after these tests.
class TempDir : public tsy::testing::TempDir {
public:
    TempDir() : tsy::testing::TempDir("tsy-shotmemo-test") {}
    std::string str() const { return path().string(); }
};

using tsy::testing::write_file;

// A stub file holding "x".
inline void write_file(const fs::path& path) { write_file(path, "x"); }

// A 4x4 grey PNG with 8 or 16 bits per channel.
inline void write_png(const fs::path& path, int bit_depth = 8) {
    fs::create_directories(path.parent_path());
    cv::Mat img(4, 4, bit_depth == 16 ? CV_16UC1 : CV_8UC1, cv::Scalar(bit_depth == 16 ? 30000 : 120));
    if (!cv::imwrite(path.string(), img)) throw std::runtime_error("cannot write " + path.string());
}

// `count` frames "<stem>.<first+i>.<ext>" (PNGs are real images, other extensions stub files).
inline void write_frames(const fs::path& folder, int count, const std::string& ext = "png",
                         const std::string& stem = "frame", int first = 1001) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i) {
        const fs::path p = folder / (stem + "." + std::to_string(first + i) + "." + ext);
        if (ext == "png") {
            write_png(p);
        } else {
            write_file(p);
        }
    }
}

// "<root>/<stem>.tsy" holding `doc`.
inline void write_project(const fs::path& root, const Json& doc, const std::string& stem = "project") {
    fs::create_directories(root);
    write_file(root / (stem + ".tsy"), json::dumps(doc));
}

inline void write_clip(const fs::path& root, const Json& clip, const std::string& display_name = "") {
    Json doc = Json::object();
    doc["version"] = 2;
    if (!display_name.empty()) doc["display_name"] = display_name;
    doc["clip"] = clip;
    write_project(root, doc);
}

}  // namespace tsy::shotmemo_testing
