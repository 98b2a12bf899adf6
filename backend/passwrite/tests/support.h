#pragma once
// Fixtures of the layer output inventory's tests: a private clip folder, small files, session
// layers, identity stamps and a job gate that blocks the jobs a test names.
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "backend/base/deletion.h"
#include "backend/base/layer_artifacts.h"
#include "backend/promptbench/layer.h"

namespace tsy::passwrite_testing {

namespace fs = std::filesystem;

class TempDir {
public:
    TempDir() {
        std::string pattern = (fs::temp_directory_path() / "tsy-passwrite-test-XXXXXX").string();
        if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
        path_ = fs::canonical(pattern);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& rel) const { return path_ / rel; }

private:
    fs::path path_;
};

inline void write_file(const fs::path& path, const std::string& content = "x") {
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << content;
}

// `count` alpha frames named as the folder's sequence ("layer_3.1001.png", ...).
inline void write_frames(const fs::path& folder, int count) {
    fs::create_directories(folder);
    for (int i = 0; i < count; ++i)
        write_file(folder / (folder.filename().string() + "." + std::to_string(1001 + i) + ".png"));
}

inline promptbench::Layer make_layer(std::int64_t id) {
    return promptbench::Layer(id, "Layer " + std::to_string(id), std::string("#FF0000"));
}

inline void stamp(const fs::path& folder, const promptbench::Layer& layer, std::string_view engine) {
    fs::create_directories(folder);
    layer_artifacts::stamp_artifact_identity(folder, {layer.object_id, layer.artifact_uid}, engine);
}

inline void stamp(const fs::path& folder, std::int64_t id, const std::string& uid, std::string_view engine) {
    fs::create_directories(folder);
    layer_artifacts::stamp_artifact_identity(folder, {id, uid}, engine);
}

// Fake job records: only their addresses are used, by the gate below.
inline const workline::GPUJob* fake_job(const int& slot) { return reinterpret_cast<const workline::GPUJob*>(&slot); }

// While it lives, the jobs in `blocking` block every plan and are described by `label`.
class ScopedGate {
public:
    ScopedGate(std::set<const workline::GPUJob*> blocking, std::string label) {
        deletion::set_job_gate(deletion::JobGate{
            .blocks = [blocking](const workline::GPUJob& job, const deletion::GateQuery&) {
                return blocking.count(&job) > 0;
            },
            .describe = [label](const workline::GPUJob&) { return label; }});
    }
    ~ScopedGate() { deletion::set_job_gate({}); }
};

}  // namespace tsy::passwrite_testing
