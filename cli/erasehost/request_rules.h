#pragma once
// How the object-removal server reads its request lines: a reader of its own, which
// refuses nothing (a missing id gets a fresh one, empty params are an empty object, a
// command that is no text is answered as unknown).
#include "backend/base/core/json.h"
#include "cli/server_base/serve_lines.h"

namespace tsy::erasehost {

// Sets the reading rules of `hooks`: what the loop makes of each line.
void request_rules(base_server::ServeHooks& hooks);

namespace detail {
// A request's identifier: the given one, or 8 fresh lowercase hexadecimal digits when it
// is absent or empty (null, false, 0, "", [], {}).
Json request_id(const Json& request);
// A request's parameters: an empty object when absent or empty, else as given.
Json request_params(const Json& request);
}  // namespace detail

}  // namespace tsy::erasehost
