#pragma once
// Fixtures of the layer output inventory's tests: a private clip folder, small files, layer
// identities, identity stamps and a job gate that blocks the jobs a test names.
#include <filesystem>
#include <set>
#include <string>

#include "backend/base/clip/deletion.h"
#include "backend/base/clip/names.h"
#include "backend/base/mattes/layer_artifacts.h"
#include "backend/base/tests/support.h"

namespace tsy::passwrite_testing {

namespace fs = std::filesystem;

// The shared temporary folder, named after these tests.
class TempDir : public tsy::testing::TempDir {
public:
    TempDir() : tsy::testing::TempDir("tsy-passwrite-test") {}
};

using tsy::testing::write_file;

// A stub file holding "x".
inline void write_file(const fs::path& path) { write_file(path, "x"); }

// `count` alpha frames named as the folder's sequence ("layer_3.1001.png", ...).
inline void write_frames(const fs::path& folder, int count) {
    fs::create_directories(folder);
    // Named as the writers name a sequence's frames: never hidden, even in a hidden folder.
    for (int i = 0; i < count; ++i) write_file(folder / names::seq_name(folder, 1001 + i, "png"));
}

// The identity of a new layer numbered `id`, with a fresh artifact uid as a new layer record gets.
inline deletion::LayerFootprint make_layer(std::int64_t id) {
    return deletion::LayerFootprint{.object_id = id, .artifact_uid = layer_artifacts::new_layer_uid()};
}

inline void stamp(const fs::path& folder, const deletion::LayerFootprint& layer, std::string_view engine) {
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
