#pragma once
// Breadcrumbs of the command a model server is running, for the one case where nothing
// else can tell: a crash inside the GPU driver or the tensor library. The command in
// flight is kept in a fixed buffer; a fatal signal (segmentation fault, bus error,
// floating-point trap, illegal instruction, abort) writes it to standard error, which the
// parent keeps in its log of the child, and then ends the process as the signal would.
#include <string>
#include <string_view>

#include "backend/base/core/json.h"

namespace tsy::card_marks {

// Records that `command` of request `req_id` is at `phase` ("begins", "returned"). The
// first call installs the crash handlers. Never fails.
void command(std::string_view command, const Json& req_id, std::string_view phase) noexcept;

// The breadcrumb as the crash report writes it ("segment_frame id=7 begins"); empty
// before the first call.
std::string current();

}  // namespace tsy::card_marks
