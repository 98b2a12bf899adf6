/*
 * Installs the read hook that turns one request line into an id, a parameter value and a command
 * text, filling in defaults where the line gives nothing usable.
 */
#include "cli/erasehost/request_rules.h"

#include <string>

#include "backend/base/core/random.h"
#include "backend/base/core/values.h"
#include "cli/erasehost/server.h"

namespace tsy::erasehost {

namespace detail {

Json request_id(const Json& request) {
    auto it = request.find("id");
    if (it != request.end() && values::truthy(*it)) return *it;
    return random::uuid4_hex().substr(0, 8);
}

// A truthy value is passed on unchanged whatever its type, so a non-empty list reaches the handler
// as a list; handlers cannot take an object for granted.
Json request_params(const Json& request) {
    auto it = request.find("params");
    if (it != request.end() && values::truthy(*it)) return *it;
    return Json::object();
}

}  // namespace detail

void request_rules(base_server::ServeHooks& hooks) {
    hooks.read = [](const Json& request) {
        base_server::Request parts;
        parts.id = detail::request_id(request);
        parts.params = detail::request_params(request);
        // A command that is no text names no command: it is answered as unknown.
        if (auto it = request.find("command"); it != request.end())
            parts.command = it->is_string() ? it->get<std::string>() : json::dumps(*it);
        return parts;
    };
}

}  // namespace tsy::erasehost
