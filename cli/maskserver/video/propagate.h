#pragma once
// Pieces of the propagate command that stand on their own: how a failure raised while a
// pass walks its frames is taken, and one frame's masks made into items for the publisher.
#include <exception>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "cli/maskserver/publishing.h"
#include "engines/segmentation/sam3_video.h"

namespace tsy::maskserver::detail {

enum class PassFailure {
    OutOfMemory,         // the tensor library's out-of-memory error: the pass stops, with a resume frame
    RuntimeOutOfMemory,  // a runtime failure that is the card running out of memory in other words
    EmptyMemory,         // the session's memory holds no prompts for this pass: it is skipped
    CacheMiss,           // tracker memory the pass needed was released: the pass ends
    PassOn,              // anything else, a missing key included: the command fails
};

PassFailure classify_pass_failure(const std::exception& exc);

// One mask item per mask of the frame's stack, in stack order: a fresh 8-bit 0/255 array
// each (a float mask counts above 0.5), the id and probability at the mask's position when
// there are that many (else the position and none), the frame's support row for the id.
// A stack of objects x 1 x h x w is taken as objects x h x w; any other extra axis fails.
std::vector<PublishItem> harvest_frame(const segmentation::FrameResult& result, std::int64_t frame_offset,
                                       const std::optional<std::filesystem::path>& output_dir,
                                       const std::string& support_run_id,
                                       const std::optional<SupportRows>& support_sources);

}  // namespace tsy::maskserver::detail
