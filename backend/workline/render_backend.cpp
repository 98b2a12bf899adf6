/*
 * Narrows the answer step by step. A kind outside REMOTABLE_JOB_TYPES is "local" before any
 * setting is read; for the rest, the local-only check comes first, and only then the stored
 * selection, cleaned by normalise and checked against the valid names. Nothing is cached, so a
 * changed setting takes effect on the next question.
 */
#include "backend/workline/render_backend.h"

#include <cstdlib>
#include <exception>

#include "backend/base/core/app_paths.h"
#include "backend/workline/app_version.h"
#include "backend/base/core/values.h"

namespace tsy::workline {
namespace {

std::string normalise(std::string text) {
    if (text.empty()) text = "local";
    return values::strip_lower(text);
}

// The member a kind value names, or none.
std::optional<JobType> member_of(const JobKind& kind) {
    if (const auto* member = std::get_if<JobType>(&kind)) return *member;
    if (const auto* text = std::get_if<std::string>(&kind)) return find_job_type(*text);
    return std::nullopt;
}

}  // namespace

namespace detail {

bool client_stays_local() {
    try {
        return app_version::local_only();
    } catch (...) {
        // A failed check counts as not local-only, so the stored selection still decides.
        return false;
    }
}

std::string current_render_backend() {
    if (client_stays_local()) return "local";
    std::string selection;
    try {
        selection = values::str(app_paths::app_settings()->value("render/backend", "local"));
    } catch (...) {
        // The settings cannot be reached or read: the environment decides instead.
        const char* env = std::getenv("TESSALY_REMOTE_BACKEND");
        selection = env ? std::string(env) : std::string("local");
    }
    selection = normalise(std::move(selection));
    // An unknown name, such as a mistyped "runpodd", falls back to "local" instead of reaching
    // callers as a label.
    return VALID_RENDER_BACKENDS.count(selection) ? selection : std::string("local");
}

std::string resolve_render_backend(const JobKind& /*job_type*/) {
    if (client_stays_local()) return "local";
    return current_render_backend();
}

}  // namespace detail

std::string effective_render_backend(const JobKind& job_type) {
    if (std::holds_alternative<std::monostate>(job_type)) return detail::current_render_backend();
    const std::optional<JobType> member = member_of(job_type);
    if (!member || !REMOTABLE_JOB_TYPES.count(*member)) return "local";
    return detail::resolve_render_backend(*member);
}

bool runs_remotely(const JobKind& job_type) {
    // Needed because effective_render_backend answers no kind with the global selection, which may
    // be remote.
    if (std::holds_alternative<std::monostate>(job_type)) return false;
    return effective_render_backend(job_type) != "local";
}

}  // namespace tsy::workline
