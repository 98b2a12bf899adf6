#include "backend/base/jobs/trimap_brush_work.h"

#include <unistd.h>

#include <atomic>

#include <fmt/format.h>

namespace fs = std::filesystem;

namespace tsy::trimap_brush_work {
namespace {

std::atomic<unsigned long long> next_request{0};

}  // namespace

interruptible_request::interruptible_request(progress::ProgressContext*, const Json&) {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) dir = "/tmp";
    cancel_file_ = dir / fmt::format("tessaly-brush-{}-{}.cancel", ::getpid(), next_request.fetch_add(1));
    // A file left by a dead process under a reused pid would interrupt this request at once.
    fs::remove(cancel_file_, ec);
}

interruptible_request::~interruptible_request() {
    std::error_code ec;
    fs::remove(cancel_file_, ec);
}

}  // namespace tsy::trimap_brush_work
