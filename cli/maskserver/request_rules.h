#pragma once
// How the segmentation server reads its request lines: the shared loop's rules (the id ""
// when absent, the command text, the params an object) with the server's own longest line.
#include "cli/maskserver/server.h"
#include "cli/server_base/serve_lines.h"

namespace tsy::maskserver {

// Sets the reading rules of `hooks`: what the loop makes of each line.
inline void request_rules(base_server::ServeHooks& hooks) { hooks.max_line_bytes = MAX_LINE_BYTES; }

}  // namespace tsy::maskserver
