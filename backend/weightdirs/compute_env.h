#pragma once
// Which interpreter program an engine child starts on, and how every listed compute
// engine resolves right now.
//
// The interpreter is that of the compute environment in the runtime folder
// (<runtime>/envs/computeenv), on which the outside application and the generation
// engines run. The system's own model servers (maskserver, alphahost, erasehost) are
// native programs of this build: their program lies in the install's "cli" folder and
// the entry file that names each of them beside it (resolve_cli_script), so they need no
// interpreter; the variables below still choose the interpreter of every engine that runs
// on the compute environment.
//
// Each listed engine keeps an override variable of its own. log_compute_env records at
// start-up which interpreter each engine resolves to; later compute_python calls warn once
// per engine when that engine would start on a different one. Nothing here starts a
// process, writes a file or fails on a missing interpreter: the caller fails when it
// starts the child.
#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/base/core/logging.h"

namespace tsy::weightdirs {

namespace fs = std::filesystem;

inline constexpr std::string_view COMPUTE_ENV_NAME = "computeenv";
// Looked for in this order; "freshprobe" is the environment's former name.
inline constexpr std::array<std::string_view, 2> COMPUTE_ENV_ALIASES = {"computeenv", "freshprobe"};
// One variable naming the interpreter of every engine.
inline constexpr std::string_view ENV_COMPUTE_PYTHON = "TESSALY_COMPUTE_PYTHON";

// Why an interpreter was chosen.
enum class ComputeSource { per_engine_override, compute_override, computeenv, sys_executable };
// "per-engine-override", "compute-override", "computeenv", "sys-executable"
std::string_view to_string(ComputeSource source);

// An engine that once had an interpreter environment of its own: its label in logs, the
// variable that still names its interpreter, and the old environment's folder name (used
// with the variable as the engine's identity in the start-up baseline; never searched).
struct ComputeEngine {
    std::string_view label;
    std::string_view legacy_env_var;
    std::string_view legacy_env_name;
};
inline constexpr std::array<ComputeEngine, 5> COMPUTE_ENGINES = {{
    {"SAM3", "TESSALY_SAM3ENV_PYTHON", "sam3env"},
    {"VOID", "TESSALY_VOIDENV_PYTHON", "voidenv"},
    {"LTX (legacy)", "TESSALY_LTXENV_PYTHON", "ltxenv"},
    {"LTX2", "TESSALY_LTX2ENV_PYTHON", "ltx2env"},
    {"Z-Image", "TESSALY_ZIMAGE_PYTHON", "zimageenv"},
}};

struct EngineEnv {
    std::string label{};
    fs::path python{};
    ComputeSource source = ComputeSource::sys_executable;
    bool operator==(const EngineEnv&) const = default;
};

struct ComputeEnvReport {
    std::vector<EngineEnv> engines{};
    // The distinct interpreter paths, compared as texts exactly as formed.
    std::set<std::string> interpreters() const;
    // Exactly one interpreter (so false without engines).
    bool unified() const;
};

// The interpreter for one engine child. A caller that starts a listed engine passes its
// row's variable and folder name; only such calls take part in the drift warning.
fs::path compute_python(std::optional<std::string_view> legacy_env_var = std::nullopt,
                        std::optional<std::string_view> legacy_env_name = std::nullopt);

// One EngineEnv per COMPUTE_ENGINES row, in order. No drift check, no change of state.
ComputeEnvReport describe_compute_env();

// Records every engine's interpreter as the new baseline and forgets past warnings.
void snapshot_compute_env();

// Logs at start-up whether all engines share one interpreter (on `logger`, else on
// "compute_env"), then takes the baseline. Returns the report it logged.
ComputeEnvReport log_compute_env(const logging::Logger* logger = nullptr);

// root/cli/name when anything is there, else the compiled form (".pyc" in place of the
// last suffix) when that is there, else the source path.
fs::path resolve_cli_script(const fs::path& root, std::string_view name);

namespace detail {

// The interpreter and why: the engine's own variable, TESSALY_COMPUTE_PYTHON, the
// compute environment (computeenv, then freshprobe), its expected place in a frozen
// build, else sys_executable.
std::pair<fs::path, ComputeSource> _resolve_compute_python(std::optional<std::string_view> legacy_env_var);

// At most one warning per (variable, folder) pair between baselines.
void _warn_if_drifted(std::optional<std::string_view> legacy_env_var,
                      std::optional<std::string_view> legacy_env_name, const fs::path& path);

// The interpreter program inside one environment folder ("bin/python" on Linux).
fs::path env_interpreter(const fs::path& env_folder);

// This process is a native program, not an interpreter; a development run outside a
// compute environment uses the interpreter the developer's shell would start: the first
// "python3" on PATH, else the bare name.
fs::path sys_executable();

// Drops the baseline and the warned set, as at process start (tests).
void forget_compute_baseline();

}  // namespace detail
}  // namespace tsy::weightdirs
