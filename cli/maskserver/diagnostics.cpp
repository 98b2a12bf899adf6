/*
 * Writes log lines straight to the standard error descriptor and loads a JSON settings object,
 * absorbing a failed write or read so that callers carry on without it.
 */
#include "cli/maskserver/diagnostics.h"

#include <errno.h>
#include <unistd.h>

#include <string>

#include "backend/base/core/atomic_io.h"
#include "launcher/tsy_paths/tsy_paths.h"

namespace tsy::maskserver {

void debug(std::string_view text) {
    std::string line = "[sam3_cli] ";
    line.append(text);
    line.push_back('\n');
    const char* p = line.data();
    std::size_t left = line.size();
    while (left > 0) {
        const ssize_t n = ::write(STDERR_FILENO, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;  // a closed standard error must not fail the work being logged
        }
        // A write may take only part of the line; the next pass sends just the remainder, so
        // nothing is repeated or lost.
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

// A standard exception from the path lookup, the read or the parse falls through to the final
// return, the same result as for a non-object value.
Json _qc_experiment_mode() {
    try {
        const std::string text = atomic_io::read_bytes(tsy_paths::user_home_dir() / QC_MODE_FILENAME);
        if (!json::is_valid_utf8(text)) return Json::object();
        Json value = json::loads(text);
        if (value.is_object()) return value;
    } catch (const std::exception&) {
    }
    return Json::object();
}

}  // namespace tsy::maskserver
