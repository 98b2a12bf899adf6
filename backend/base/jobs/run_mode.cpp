/*
 * Reduces the optional mode text of a job to one of the canonical run modes, so that later code
 * can compare it exactly: " Regenerate " gives "regenerate", and blank text gives "continue".
 */
#include "backend/base/jobs/run_mode.h"

#include <algorithm>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"

namespace tsy::run_mode {

const std::vector<std::string> RUN_MODES = {std::string(CONTINUE), std::string(REGENERATE)};

std::string normalize_run_mode(const std::optional<std::string>& mode) {
    if (!mode) return std::string(CONTINUE);
    std::string text = values::strip_lower(*mode);
    if (text.empty()) return std::string(CONTINUE);
    if (std::find(RUN_MODES.begin(), RUN_MODES.end(), text) == RUN_MODES.end())
        throw ValueError("unsupported run mode: " + values::repr(text));
    return text;
}

}  // namespace tsy::run_mode
