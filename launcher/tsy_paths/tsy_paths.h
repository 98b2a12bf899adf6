#pragma once
// The one place that decides where the runtime, models and projects folders are, names
// the hidden service folder and the settings files, and builds the environment that
// carries the folders to child processes. Depends on nothing else in the system, so the
// launcher and any outside tool can link it and agree with the application.
//
// Every function that takes `environ` reads the process environment when it is null.
// Functions that return an environment return a new map and never change the one given.
// Nothing here keeps state but the models folder a job holds (ModelsDirHold): each call
// reads the environment and the settings afresh.
#include <array>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tsy::tsy_paths {

using Environ = std::map<std::string, std::string>;
using Json = nlohmann::ordered_json;

inline constexpr std::string_view PRODUCT_DIRNAME = "Tessaly";
inline constexpr std::string_view LAUNCHER_EXE = "Tessaly.exe";
inline constexpr std::string_view PROJECT_FILE_TYPE = "Tessaly.Project";
inline constexpr std::string_view SERVICE_DIRNAME = ".tessaly";
inline constexpr std::string_view MACHINE_CONFIG_SUBDIR = "Config";
inline constexpr std::string_view MACHINE_CONFIG_FILENAME = "config.json";
inline constexpr std::string_view ENV_RUNTIME = "TESSALY_RUNTIME_PATH";
inline constexpr std::string_view ENV_MODELS = "TESSALY_MODELS_PATH";
inline constexpr std::string_view ENV_PROJECTS = "TESSALY_PROJECTS_PATH";
inline constexpr std::string_view ENV_MODELS_MIRROR = "TESSALY_MODELS_MIRROR_PATH";
inline constexpr std::string_view ENV_COMFY = "TESSALY_COMFY_DIR";
inline constexpr std::string_view COMFY_RUNTIME_DIRNAME = "ComfyUI-nightly";
inline constexpr std::string_view COMFY_SETUP_HINT =
    "Install the ComfyUI tree with the set-up script in the install's \"deploy\" folder, "
    "or point TESSALY_COMFY_DIR at an existing nightly ComfyUI.";
inline constexpr std::string_view MACHINE_CONFIG_RUNTIME_KEY = "runtime_dir";
inline constexpr std::string_view MACHINE_CONFIG_MODELS_KEY = "models_dir";
inline constexpr std::string_view USER_MODELS_CONFIG_FILENAME = "models_dir.json";
inline constexpr std::string_view USER_OVERRIDE_MACHINE_KEY = "override_machine";
inline constexpr std::array<std::string_view, 3> WORKTREE_SHARED_DIRS = {"runtime", "src",
                                                                         "tools/ffmpeg"};

// Text helpers shared by every module that reads folder settings, so that all of them
// clean a configured value the same way.
// White space trimmed at both ends.
std::string trim(std::string_view text);
// "~" and "~user" at the start become that user's home folder; anything else stays.
std::string expand_user(const std::string& text);
// The lexical clean-up a path value gets: repeated slashes collapse, "." parts and a
// trailing slash go ("a//b/./" -> "a/b", "" -> "."); ".." stays, since it may cross a link.
std::filesystem::path clean_path(const std::string& text);

// ".tessaly" in `folder`, as text. With `create`, makes that one folder when it is not
// there (never `folder` itself) and, on Windows, hides a folder it made. Throws
// std::filesystem::filesystem_error naming the path when it cannot be made (for example
// `folder` is gone), and with ENOTDIR when the name is taken by something that is not a
// folder. A folder made at the same moment by another process counts as success.
std::string service_dir(const std::filesystem::path& folder, bool create = true);

// The JSON object in a settings file; empty when the file is missing, unreadable, not a
// regular file (a FIFO or a device is refused unread, never waited on), over 1 MiB, not
// valid UTF-8 or JSON, or not an object. A leading UTF-8 byte-order mark is skipped. Never
// throws, never logs. The settings files that choose the folders are read the same way by
// configured_runtime_dir and configured_models_dir, which say on standard error (once per
// file and reason) which file was ignored and why.
Json read_json_object(const std::filesystem::path& path);

// The system's one JSON reader (it accepts NaN, Infinity and -Infinity as the other
// writers of settings files may write them). The back end registers it when it is
// loaded; a program that links this library alone parses strict JSON.
using JsonReader = Json (*)(std::string_view text);
void set_json_reader(JsonReader reader);

// "<ProgramData>/Tessaly/Config/config.json". Where ProgramData is unset or blank, the
// platform's machine folder stands for it ("C:\ProgramData" on Windows, "/etc" on
// Linux), so the answer never depends on the working folder.
std::filesystem::path machine_config_path(const Environ* environ = nullptr);
// TESSALY_HOME when set (trimmed, "~" expanded), else ".tessaly" in the user's home (the
// account's home folder when HOME is blank); a relative name is made absolute against the
// working folder. Not created.
std::filesystem::path user_home_dir(const Environ* environ = nullptr);
// "models_dir.json" in user_home_dir.
std::filesystem::path user_models_config_path(const Environ* environ = nullptr);

// The runtime folder from the machine settings or TESSALY_RUNTIME_PATH; never the
// install default.
std::optional<std::filesystem::path> configured_runtime_dir(const Environ* environ = nullptr);
// The models folder: the per-user "models_dir" when its "override_machine" is JSON true,
// else the machine settings; TESSALY_MODELS_PATH after either. None when not configured.
// A folder held (ModelsDirHold, below) comes before all of them.
// In a process the launcher started (TESSALY_LAUNCHED "1"), a relative folder of a settings
// file is the one the launcher resolved for it and handed on in the folder's variable (the
// same holds for the runtime folder).
std::optional<std::filesystem::path> configured_models_dir(const Environ* environ = nullptr);

// A models folder held for the work this process does now. While a hold lives,
// configured_models_dir answers its folder, whatever the settings files and
// TESSALY_MODELS_PATH say or come to say, and so the environment built for child
// processes carries it. A job holds what the settings chose at its start, so that a
// setting changed while it runs reaches the next job and not the job's later layers; a
// farm request holds the folder it names, which outranks the node's machine and per-user
// settings for that request. Of several holds alive at once the latest counts (a job
// started while another runs keeps to the folder that one holds). Movable, not copyable.
class ModelsDirHold {
public:
    explicit ModelsDirHold(std::optional<std::filesystem::path> folder);
    // Holds what configured_models_dir answers now (the live environment).
    static ModelsDirHold as_configured();
    ModelsDirHold(ModelsDirHold&& other) noexcept;
    ModelsDirHold& operator=(ModelsDirHold&&) = delete;
    ModelsDirHold(const ModelsDirHold&) = delete;
    ModelsDirHold& operator=(const ModelsDirHold&) = delete;
    ~ModelsDirHold();

private:
    unsigned long long id_ = 0;  // 0: moved from
};

// The main checkout when `app_root` is a linked git worktree; none otherwise and on any
// read, decode or resolve failure.
std::optional<std::filesystem::path> main_checkout_of(const std::filesystem::path& app_root);
// `app_root`/`rel` when it holds an entry; else the main checkout's `rel` for a worktree;
// else `app_root`/`rel`. Creates and links nothing.
std::filesystem::path shared_checkout_dir(const std::filesystem::path& app_root,
                                          const std::string& rel);
std::filesystem::path sources_dir(const std::filesystem::path& app_root);

// configured_runtime_dir, else shared_checkout_dir(app_root, "runtime").
std::filesystem::path runtime_dir(const std::filesystem::path& app_root,
                                  const Environ* environ = nullptr);
// TESSALY_COMFY_DIR, else the runtime folder's "ComfyUI-nightly"; absolute, links resolved.
std::filesystem::path comfy_dir(const std::filesystem::path& app_root,
                                const Environ* environ = nullptr);

// Marks this process as the packaged launcher executable; only the launcher's main calls
// it. From then on is_shipped_root is true in this process.
void mark_packaged_launcher();
// True in the packaged launcher, when TESSALY_BUILD is "1", or when `app_root` holds a
// file "build.marker" or "main.pyc".
bool is_shipped_root(const std::filesystem::path& app_root, const Environ* environ = nullptr);

// TESSALY_PROJECTS_PATH, else "Projects" in user_home_dir for a shipped root and in
// `app_root` otherwise. `shipped` none: is_shipped_root decides. Not created.
std::filesystem::path projects_dir(const std::filesystem::path& app_root,
                                   const Environ* environ = nullptr,
                                   std::optional<bool> shipped = std::nullopt);

struct ResolvedPaths {
    std::filesystem::path runtime{};
    std::optional<std::filesystem::path> models = std::nullopt;
    std::filesystem::path projects{};
};

// All three folders against one environment.
ResolvedPaths resolve_paths(const std::filesystem::path& app_root, const Environ* environ = nullptr,
                            std::optional<bool> shipped = std::nullopt);

// Values that act as the folder variables where the environment has none (blank or
// absent); settings files still win over them where they win over the variables.
struct Fallbacks {
    std::optional<std::string> runtime_fallback = std::nullopt;
    std::optional<std::string> models_fallback = std::nullopt;
    std::optional<std::string> projects_fallback = std::nullopt;
};

// A copy of the environment with a relative TESSALY_HOME or HOME made absolute, with
// TESSALY_RUNTIME_PATH and TESSALY_PROJECTS_PATH set to
// the resolved folders and TESSALY_MODELS_PATH set to the models folder, or removed when
// none is configured. Every case variant of the three names is replaced, so only the
// upper-case name remains.
Environ apply_environment(const std::filesystem::path& app_root, const Environ* environ = nullptr,
                          std::optional<bool> shipped = std::nullopt,
                          const Fallbacks& fallbacks = {});

// A copy of `env` for the desktop application's private libraries in `app_root`/"_gui":
// LD_LIBRARY_PATH led by "_gui/usr/lib64" (then "/usr/lib/wsl/lib" when present, then the
// previous value), QT_QPA_PLATFORM "xcb" only when absent, FONTCONFIG_FILE and
// QT_XKB_CONFIG_ROOT into "_gui".
Environ linux_gui_environment(const std::filesystem::path& app_root, const Environ& env);

}  // namespace tsy::tsy_paths
