#pragma once
// Small clips and sessions for the dispatch tests: a clip root with a few 8-bit PNG model
// frames, and sessions holding plain layers.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/tests/support.h"
#include "backend/promptbench/session.h"
#include "backend/shotmemo/clip_entry.h"

namespace svc_test {

namespace fs = std::filesystem;
using tsy::testing::read_file;
using tsy::testing::TempDir;
using tsy::testing::write_file;

inline tsy::shotmemo::ClipEntry make_clip(const fs::path& root, int frames = 3) {
    const fs::path dir = root / "source/plate_1/frames";
    fs::create_directories(dir);
    const cv::Mat img(4, 4, CV_8UC1, cv::Scalar(128));
    for (int i = 0; i < frames; ++i) cv::imwrite((dir / ("plate." + std::to_string(1001 + i) + ".png")).string(), img);
    tsy::shotmemo::ClipEntry clip;
    clip.name = "shot";
    clip.root_path = root.string();
    clip.input_asset = tsy::shotmemo::ClipAsset(dir.string(), tsy::shotmemo::ASSET_SEQUENCE);
    clip.start_frame = 1001;
    return clip;
}

inline tsy::promptbench::Promptbench make_session(const std::vector<std::int64_t>& ids) {
    tsy::promptbench::PromptbenchFields fields;
    for (std::int64_t id : ids)
        fields.layers.push_back(std::make_shared<tsy::promptbench::Layer>(id, "Layer " + std::to_string(id), "#ff0000"));
    return tsy::promptbench::Promptbench(std::move(fields));
}

// Every regular file under `dir` with its content, by path relative to `dir`.
inline std::map<std::string, std::string> tree_of(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
        if (it->is_regular_file()) out[it->path().lexically_relative(dir).generic_string()] = read_file(it->path());
    return out;
}

// Journals of open transactions in the clip.
inline std::size_t journal_count(const fs::path& root) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(root / ".tessaly/matte_transactions", ec), end; !ec && it != end; it.increment(ec))
        n += it->path().extension() == ".json";
    return n;
}

}  // namespace svc_test
