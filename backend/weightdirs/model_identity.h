#pragma once
// What a model's files are as the models folders hold them now: the path the lookup finds,
// and for each file its size, its modification time and, for a small file, a digest of
// its bytes. An engine server that stays resident remembers the identity of what it
// loaded; before each job its owner compares it with the identity now, so that weights
// replaced, moved to a folder of higher precedence or removed are never answered for
// with what the server still holds. Every call probes the disk afresh; nothing is cached.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "backend/weightdirs/inventory.h"

namespace tsy::weightdirs {

namespace fs = std::filesystem;

// Files up to this size get a digest of their content: a copy that keeps the size and the
// modification time (a copy that preserves times) is told apart by it. Larger files, the
// published weights among them, are judged by size and time alone.
inline constexpr std::uintmax_t DIGESTED_FILE_LIMIT = 64ull << 20;

struct FileIdentity {
    fs::path path{};
    std::uintmax_t size = 0;
    std::int64_t modified_ns = 0;
    std::string digest{};  // empty for a file above DIGESTED_FILE_LIMIT

    bool operator==(const FileIdentity&) const = default;
};

// One inventory entry: whether the lookup finds it, and the files it would load.
struct ModelIdentity {
    std::string key{};
    bool present = false;
    std::vector<FileIdentity> files{};

    bool operator==(const ModelIdentity&) const = default;
};

// An entry an engine loads; a required one that is absent fails the job before the engine
// is asked for anything.
struct ModelUse {
    std::string key{};
    bool required = true;
};

// The identity of each entry of `uses`, in their order, as the lookup (with `root` as the
// project root) finds it now. The files of an entry: the file itself for kind "file", the
// sentinel file of a "dir" entry that names one plainly, otherwise every regular file below
// its folder (hidden names passed over). A damaged copy (an empty file) counts as there, so
// that the engine names the damaged file. ModelNotFoundError (see refuse_missing_model)
// for a required entry that is missing.
std::vector<ModelIdentity> model_identity(const std::vector<ModelUse>& uses,
                                          const std::optional<fs::path>& root = std::nullopt);

// The files that differ between two identities of the same entries, for a log line:
// "sam3.1/sam3.1_multiplex.pt changed, void/void_pass2.safetensors appeared". Empty when
// they are equal.
std::string describe_change(const std::vector<ModelIdentity>& before, const std::vector<ModelIdentity>& now);

// Raises ModelNotFoundError for an entry that is missing: "<title> is not in the models
// folders (checkpoints not found: <rel_path>[/<sentinel>]); [<folder> is a download that
// has not finished; ]the models folders searched: <folder>, ... . Write a models folder
// with "tessaly-setup-models FOLDER" and set TESSALY_MODELS_PATH to that FOLDER".
[[noreturn]] void refuse_missing_model(const ModelSpec& spec, const std::optional<fs::path>& root = std::nullopt);

}  // namespace tsy::weightdirs
