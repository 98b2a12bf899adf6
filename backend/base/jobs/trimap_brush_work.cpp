#include "backend/base/jobs/trimap_brush_work.h"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

#include "backend/base/children/proc_handles.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "backend/base/jobs/edit_history.h"
#include "backend/base/jobs/progress.h"

namespace fs = std::filesystem;

namespace tsy::trimap_brush_work {
namespace {

std::atomic<unsigned long long> next_request{0};

}  // namespace

interruptible_request::interruptible_request(progress::ProgressContext*, const Json&) {
    // The user's private folder of the engine stop files (mode 0700): in the shared
    // temporary folder, another local user could cancel a request by its predictable name.
    const fs::path dir = proc_handles::private_stop_folder();
    cancel_file_ = dir / fmt::format("tessaly-brush-{}-{}.cancel", ::getpid(), next_request.fetch_add(1));
    std::error_code ec;
    // A file left by a dead process under a reused pid would interrupt this request at once.
    fs::remove(cancel_file_, ec);
}

interruptible_request::~interruptible_request() {
    std::error_code ec;
    fs::remove(cancel_file_, ec);
}

void check_request(const std::optional<std::string>& cancel_file) {
    if (!cancel_file || cancel_file->empty()) return;
    std::error_code ec;
    if (std::filesystem::exists(*cancel_file, ec)) throw JobCancelledError("cancelled");
}

void check_current(const progress::ProgressContext* ctx, const Json& params) {
    if (params.is_object() && params.contains(std::string(SUPERSEDED)) && values::truthy(params[std::string(SUPERSEDED)]))
        throw edit_history::SupersededEdit("a newer brush stroke took over this edit");
    if (!ctx) return;
    if (ctx->edit_lease && !ctx->edit_lease->current())
        throw edit_history::SupersededEdit("a newer brush stroke took over this edit");
    if (ctx->trimap_cancel_file) check_request(ctx->trimap_cancel_file->string());
    ctx->check_cancel();
}

}  // namespace tsy::trimap_brush_work
