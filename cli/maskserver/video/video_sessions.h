#pragma once
// Pieces of the video-session commands that stand on their own.
#include <cstdint>
#include <string>

#include "backend/base/core/json.h"
#include "cli/maskserver/session_geometry.h"
#include "cli/maskserver/size_gate.h"

namespace tsy::maskserver::detail {

// The frame scale a crop session hands its size gate: how many plate pixels one pixel of
// the model's input covers on a frame (the frame's window, or the whole plate for a frame
// without one, grown by the frame's crop margin, over the crop input's area). Everything
// is copied from `geometry` now; a later session changes nothing of it. The geometry must
// hold a crop session's windows, plate size and crop input.
SizeGate::FrameScale plate_px_per_pixel(const SessionGeometry& geometry);

// The key a session id is kept under in the server's tables.
std::string session_key(const Json& session_id);

// Hands the card's free cached blocks back and writes one memory line naming the place;
// nothing without CUDA.
void release_card_memory(const std::string& label);

// Writes one line to standard error as it stands, without the server's prefix.
void raw_diagnostic(const std::string& line);

}  // namespace tsy::maskserver::detail
