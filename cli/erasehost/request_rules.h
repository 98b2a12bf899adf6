#pragma once
// How the object-removal server reads its request lines: a reader of its own, which
// refuses nothing (a missing id gets a fresh one, empty params are an empty object, a
// command that is no text is answered as unknown; detail::request_id and request_params).
#include "cli/server_base/serve_lines.h"

namespace tsy::erasehost {

// Sets the reading rules of `hooks`: what the loop makes of each line.
void request_rules(base_server::ServeHooks& hooks);

}  // namespace tsy::erasehost
