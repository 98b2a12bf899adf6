#include "backend/weightdirs/settings.h"

#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/subprocess.h"
#include "backend/weightdirs/locations.h"

namespace tsy::weightdirs {
namespace {

logging::Logger log() { return logging::get_logger("backend.weightdirs"); }

std::optional<std::string> chosen_value(const std::optional<fs::path>& path) {
    if (!path) return std::nullopt;
    return detail::clean_path(detail::expand_user(path->string())).string();
}

// The machine settings live under ProgramData, or the platform's machine folder where it
// is unset. A ProgramData set to a relative name would plant its folders in whatever
// folder the program runs from; such a path is no machine settings file.
fs::path machine_file_for_writing() {
    fs::path machine = machine_config_path();
    if (!machine.is_absolute())
        throw fs::filesystem_error(
            "no machine settings folder (ProgramData names a relative folder); refusing the relative path",
            machine, std::make_error_code(std::errc::no_such_file_or_directory));
    return machine;
}

void set_or_clear(Json& data, std::string_view key, const std::optional<std::string>& value) {
    if (value)
        data[std::string(key)] = *value;
    else
        data.erase(std::string(key));
}

// The machine file keeps the access list the system gives it. It chooses the runtime
// folder, and so the programs that every user's sessions start, so it must never become
// writable by every local user; an administrator who wants users to change it grants
// that on purpose.
void remove_stale_user_override() {
    const fs::path user = detail::_user_models_dir_file();
    if (::unlink(user.c_str()) == 0 || errno == ENOENT) return;
    try {
        detail::_write_json_atomic(user, Json::object());
    } catch (const std::system_error& e) {
        log().warning("Could not clear stale per-user models override at %s\n%s", user.string(),
                      describe_exception(e));
    }
}

}  // namespace

namespace detail {

fs::path _user_models_dir_file() { return tsy_paths::user_models_config_path(); }

Json _read_json_dict(const fs::path& path) { return tsy_paths::read_json_object(path); }

void _write_json_atomic(const fs::path& path, const Json& data) {
    if (path.has_parent_path()) tsy::durable::make_folders(path.parent_path());
    json_state::write(path, data, {.indent = 2});
}

}  // namespace detail

fs::path machine_config_path() { return tsy_paths::machine_config_path(); }

fs::path set_models_dir(const std::optional<fs::path>& path) {
    const std::optional<std::string> value = chosen_value(path);
    const fs::path machine = machine_config_path();
    try {
        const fs::path target = machine_file_for_writing();
        Json data = detail::_read_json_dict(target);
        set_or_clear(data, MACHINE_CONFIG_MODELS_KEY, value);
        detail::_write_json_atomic(target, data);
        remove_stale_user_override();
        return target;
    } catch (const std::system_error& e) {
        log().warning("machine config %s not writable; using per-user fallback\n%s",
                      machine.string(), describe_exception(e));
    }
    const fs::path user = detail::_user_models_dir_file();
    Json data = Json::object();
    data[std::string(detail::USER_OVERRIDE_MACHINE_KEY)] = true;
    if (value) data[std::string(MACHINE_CONFIG_MODELS_KEY)] = *value;
    detail::_write_json_atomic(user, data);
    return user;
}

fs::path set_runtime_dir(const std::optional<fs::path>& path) {
    const std::optional<std::string> value = chosen_value(path);
    const fs::path target = machine_file_for_writing();
    Json data = detail::_read_json_dict(target);
    set_or_clear(data, MACHINE_CONFIG_RUNTIME_KEY, value);
    detail::_write_json_atomic(target, data);
    return target;
}

tsy_paths::Environ apply_path_env(const std::optional<tsy_paths::Environ>& env) {
    tsy_paths::Environ merged = subprocess::current_environ();
    if (env)
        for (const auto& [name, text] : *env) merged[name] = text;
    return tsy_paths::apply_environment(resolve_root(), &merged);
}

tsy_paths::Environ apply_path_env(const std::vector<std::pair<std::string, std::string>>& env) {
    tsy_paths::Environ merged = subprocess::current_environ();
    for (const auto& [name, text] : env) merged[name] = text;
    return tsy_paths::apply_environment(resolve_root(), &merged);
}

}  // namespace tsy::weightdirs
