#pragma once
// Trimap brush jobs: the parameter keys by which the brush marks its jobs, and the scope
// of one interruptible brush request. A fast-frame brush job asks the matting engine for a
// few frames while the operator keeps painting; a newer stroke interrupts the request by
// creating the request's cancel file, which the engine watches.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "backend/base/core/json.h"

namespace tsy::progress {
class ProgressContext;
}

namespace tsy::trimap_brush_work {

// A true value: a newer stroke superseded this job's edit before the job ran.
inline constexpr std::string_view SUPERSEDED = "_brush_superseded";
// A true value: the job is a fast-frame brush run.
inline constexpr std::string_view FAST_FRAME = "_brush_fast_frame";

// One brush request: a cancel file path of its own, unused by any other request of this
// process, which does not exist when the scope opens. Whatever created the file, it is
// removed when the scope ends.
class interruptible_request {
public:
    interruptible_request(progress::ProgressContext* ctx, const Json& params);
    ~interruptible_request();
    interruptible_request(const interruptible_request&) = delete;
    interruptible_request& operator=(const interruptible_request&) = delete;

    const std::filesystem::path& cancel_file() const { return cancel_file_; }

private:
    std::filesystem::path cancel_file_;
};

// Returns while the request whose cancel file is `cancel_file` may go on; throws
// JobCancelledError once that file exists. No file named: the request always goes on.
void check_request(const std::optional<std::string>& cancel_file);

// Returns while the brush request that a job serves is still the current one: its
// parameters do not mark it superseded, the job's edit lease (when it has one) is still
// current, its request's cancel file (when it has one) does not exist, and the job was not
// cancelled. Raises edit_history::SupersededEdit when a newer stroke took over, the job's
// JobCancelledError otherwise.
void check_current(const progress::ProgressContext* ctx, const Json& params);

}  // namespace tsy::trimap_brush_work
