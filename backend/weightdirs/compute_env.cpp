/*
 * Picks the interpreter program for an engine child and notices when that choice moves while the
 * program runs. _resolve_compute_python does the choosing from environment variables and the disk,
 * afresh on each call, and compute_python, the report and the baseline all go through it.
 * log_compute_env belongs at start-up, before the engines are started: it logs the report and
 * stores the baseline against which later compute_python calls compare. Without a baseline those
 * calls resolve as usual and stay silent. The baseline and the warned set are the shared mutable
 * state here.
 */
#include "backend/weightdirs/compute_env.h"

#include <cstdlib>
#include <map>
#include <mutex>

#include "backend/base/core/app_paths.h"
#include "backend/weightdirs/locations.h"
#include "backend/weightdirs/probe.h"

namespace tsy::weightdirs {
namespace {

using DriftKey = std::pair<std::optional<std::string>, std::optional<std::string>>;

// The start-up baseline and the engines already warned about since it was taken; one
// lock covers both, so a check never sees half a baseline and warns each key only once.
std::mutex drift_mutex;
std::optional<std::map<DriftKey, std::string>> STARTUP_FINGERPRINT;
std::set<DriftKey> DRIFT_WARNED;

logging::Logger compute_log() { return logging::get_logger("compute_env"); }

// Copies the text because a key stored in DRIFT_WARNED outlives the caller's view. Absent stays
// nullopt and so differs from an empty name.
std::optional<std::string> own(std::optional<std::string_view> v) {
    if (!v) return std::nullopt;
    return std::string(*v);
}

// An unset variable and one set to nothing both give an empty string, so callers treat an empty
// override as no override. The name is copied first because getenv needs a terminated string and a
// view may have none.
std::string env_text(std::string_view name) {
    const char* v = std::getenv(std::string(name).c_str());
    return v ? std::string(v) : std::string();
}

fs::path as_path(const std::string& value) {
    return detail::clean_path(detail::expand_user(value));
}

fs::path envs_dir() { return runtime_dir() / "envs"; }

}  // namespace

std::string_view to_string(ComputeSource source) {
    switch (source) {
        case ComputeSource::per_engine_override: return "per-engine-override";
        case ComputeSource::compute_override: return "compute-override";
        case ComputeSource::computeenv: return "computeenv";
        case ComputeSource::sys_executable: return "sys-executable";
    }
    return "?";
}

std::set<std::string> ComputeEnvReport::interpreters() const {
    std::set<std::string> out;
    for (const EngineEnv& e : engines) out.insert(e.python.string());
    return out;
}

bool ComputeEnvReport::unified() const { return interpreters().size() == 1; }

namespace detail {

fs::path env_interpreter(const fs::path& env_folder) {
#ifdef _WIN32
    return env_folder / "python.exe";
#else
    return env_folder / "bin" / "python";
#endif
}

fs::path sys_executable() {
    const std::string path = env_text("PATH");
    std::size_t i = 0;
    // The bound is inclusive so that the last entry is handled like the others and i ends one past
    // the size. With "/a::/b" (size 6) the entries are "/a", an empty one that is skipped, and
    // "/b", after which i is 7.
    while (i <= path.size()) {
        std::size_t j = path.find(':', i);
        if (j == std::string::npos) j = path.size();
        const std::string dir = path.substr(i, j - i);
        if (!dir.empty()) {
            const fs::path candidate = fs::path(dir) / "python3";
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec)) return candidate;
        }
        i = j + 1;
    }
    return fs::path("python3");
}

std::pair<fs::path, ComputeSource> _resolve_compute_python(std::optional<std::string_view> legacy_env_var) {
    if (legacy_env_var && !legacy_env_var->empty()) {
        const std::string v = env_text(*legacy_env_var);
        // An override is returned without looking for the file, so a mistyped path does not fall
        // through to the next choice; it shows when the child is started.
        if (!v.empty()) return {as_path(v), ComputeSource::per_engine_override};
    }
    const std::string unified = env_text(ENV_COMPUTE_PYTHON);
    if (!unified.empty()) return {as_path(unified), ComputeSource::compute_override};
    const fs::path envs = envs_dir();
    for (std::string_view name : COMPUTE_ENV_ALIASES) {
        const fs::path candidate = env_interpreter(envs / name);
        // The folder must hold the program itself: an envs/computeenv without it is passed over
        // and freshprobe is tried next.
        if (entry_at(candidate) == Entry::file) return {candidate, ComputeSource::computeenv};
    }
    // A packaged build has no interpreter of its own to fall back on: it names the place
    // the compute environment must be, and the start fails there.
    if (app_paths::frozen_build())
        return {env_interpreter(envs / COMPUTE_ENV_NAME), ComputeSource::computeenv};
    return {sys_executable(), ComputeSource::sys_executable};
}

void _warn_if_drifted(std::optional<std::string_view> legacy_env_var,
                      std::optional<std::string_view> legacy_env_name, const fs::path& path) {
    const DriftKey key{own(legacy_env_var), own(legacy_env_name)};
    std::string recorded;
    {
        std::lock_guard<std::mutex> lock(drift_mutex);
        if (!STARTUP_FINGERPRINT) return;
        auto it = STARTUP_FINGERPRINT->find(key);
        if (it == STARTUP_FINGERPRINT->end()) return;
        if (DRIFT_WARNED.count(key)) return;
        // Compared as text, so another spelling of the same program counts as a change.
        if (path.string() == it->second) return;
        // Marked under the lock and before logging, so two threads that see the same change
        // produce one warning. The key stays marked even if the engine later returns to its
        // recorded interpreter.
        DRIFT_WARNED.insert(key);
        recorded = it->second;
    }
    std::string label = "?";
    if (legacy_env_var && !legacy_env_var->empty())
        label = std::string(*legacy_env_var);
    else if (legacy_env_name && !legacy_env_name->empty())
        label = std::string(*legacy_env_name);
    compute_log().warning(
        "compute env CHANGED since startup for %s: %s -> %s (this engine subprocess will run on "
        "a different interpreter than the rest of the app)",
        label, recorded, path.string());
}

void forget_compute_baseline() {
    std::lock_guard<std::mutex> lock(drift_mutex);
    STARTUP_FINGERPRINT.reset();
    DRIFT_WARNED.clear();
}

}  // namespace detail

fs::path compute_python(std::optional<std::string_view> legacy_env_var,
                        std::optional<std::string_view> legacy_env_name) {
    fs::path python = detail::_resolve_compute_python(legacy_env_var).first;
    detail::_warn_if_drifted(legacy_env_var, legacy_env_name, python);
    return python;
}

ComputeEnvReport describe_compute_env() {
    ComputeEnvReport report;
    for (const ComputeEngine& row : COMPUTE_ENGINES) {
        auto [python, source] = detail::_resolve_compute_python(row.legacy_env_var);
        report.engines.push_back({.label = std::string(row.label), .python = python, .source = source});
    }
    return report;
}

void snapshot_compute_env() {
    std::map<DriftKey, std::string> baseline;
    for (const ComputeEngine& row : COMPUTE_ENGINES)
        baseline[{std::string(row.legacy_env_var), std::string(row.legacy_env_name)}] =
            detail::_resolve_compute_python(row.legacy_env_var).first.string();
    // The resolving above reads the environment and the disk and is done before the lock is taken,
    // so checks in other threads wait only for the swap.
    std::lock_guard<std::mutex> lock(drift_mutex);
    STARTUP_FINGERPRINT = std::move(baseline);
    DRIFT_WARNED.clear();
}

ComputeEnvReport log_compute_env(const logging::Logger* logger) {
    const logging::Logger out = logger ? *logger : compute_log();
    ComputeEnvReport report = describe_compute_env();
    if (report.unified()) {
        const EngineEnv& first = report.engines.front();
        out.info("compute env UNIFIED (6->1): all %d engines -> %s [%s]",
                 static_cast<int>(report.engines.size()), first.python.string(),
                 std::string(to_string(first.source)));
    } else {
        out.warning("compute env SPLIT: %d engines across %d interpreters --",
                    static_cast<int>(report.engines.size()),
                    static_cast<int>(report.interpreters().size()));
        for (const EngineEnv& e : report.engines)
            out.warning("  %-8s -> %s [%s]", e.label, e.python.string(),
                        std::string(to_string(e.source)));
    }
    // Resolves every engine a second time, so the baseline shows the state after logging rather
    // than a copy of the report.
    snapshot_compute_env();
    return report;
}

fs::path resolve_cli_script(const fs::path& root, std::string_view name) {
    const fs::path source = root / "cli" / fs::path(std::string(name));
    if (detail::entry_at(source) != detail::Entry::none) return source;
    fs::path compiled = source;
    // Swaps the last suffix: "run.py" becomes "run.pyc"; a name without one gets it appended.
    compiled.replace_extension(".pyc");
    if (detail::entry_at(compiled) != detail::Entry::none) return compiled;
    return source;
}

}  // namespace tsy::weightdirs
