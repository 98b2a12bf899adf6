/*
 * Gives the matting code its shared base folder, logger and progress context, all by reference, so
 * callers work on one object and not on copies.
 */
#include "backend/alphaflow/alphaflow.h"

#include "backend/weightbook/weightbook.h"

namespace tsy::alphaflow {

const fs::path& BASE_DIR() { return weightbook::detail::BASE_DIR(); }

const logging::Logger& logger() {
    static const logging::Logger log = logging::get_logger(LOGGER_NAME);
    return log;
}

ProgressContext& run_context(ProgressContext* given, std::optional<ProgressContext>& own, const std::string& clip_name,
                             const std::string& pipeline_name) {
    if (!given) {
        // The returned reference points into `own`, which must therefore outlive its use.
        own.emplace(progress::ContextFields{.clip_name = clip_name, .pipeline_name = pipeline_name});
        return *own;
    }
    if (given->pipeline_name.empty()) given->pipeline_name = pipeline_name;
    return *given;
}

}  // namespace tsy::alphaflow
