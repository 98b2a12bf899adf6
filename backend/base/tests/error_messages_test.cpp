/*
 * Checks the wording of messages shown to users: two warnings about tracked layers, and the
 * sentence explain_failure makes out of an exception. The strings are compared in full or by a
 * telling part, so a change of wording has to be made here too.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "backend/base/core/errors.h"

namespace error_messages_test {

using namespace tsy;

TEST(ErrorMessages, TrackWarningsNameTheLayerAndTheFrames) {
    EXPECT_EQ(track_anchor_missing_message("Car", 1001, 1040, {1011, 1090}),
              "Layer 'Car': frames 1001-1040 were left as they are: none of its keyframes (1011, 1090) can reach "
              "them. Add a keyframe inside them, or widen the tracked range to take one in.");
    // With no keyframes there is no list to print, so a different sentence is used instead of
    // empty brackets.
    EXPECT_NE(track_anchor_missing_message("Car", 1001, 1040, {}).find("has no keyframe a track can start from"),
              std::string::npos);
    EXPECT_EQ(correction_needs_preview_message("Dog", {1005, 1009}),
              "Layer 'Dog' was not tracked: its corrections on frame(s) 1005, 1009 have no mask yet. Preview each "
              "correction once, then press Track again.");
}

TEST(ErrorMessages, ExplainFailure) {
    // The path and the error code are read separately from the exception, so the expected reason
    // names the file and the system's message but not the "read" prefix.
    const std::filesystem::filesystem_error missing("read", "/clip/alpha/Hard/layer_3.1001.png",
                                                    std::make_error_code(std::errc::no_such_file_or_directory));
    struct Case {
        // A reference keeps the exception's real type, which a copy into std::exception would
        // slice away. The exceptions must therefore be named variables that outlive the table.
        const std::exception& failure;
        const char* reason;
    };
    const JobCancelledError cancelled("stop");
    const std::runtime_error oom("CUDA out of memory. Tried to allocate 2.00 GiB");
    const ServerError server("segmentation server exited");
    const ValueError plain("bad prompt");
    // This is a ServerError whose text says "out of memory" without naming a card. It must be told
    // as the host's shortage, with the limit of 700 MiB picked out of the text.
    const ServerError killed(
        "SAM3 died mid-request (exit=-9): out of memory: SAM3 was killed by the kernel at its memory limit of 700 MiB "
        "(control group /job); give the job more memory (a larger memory request on the farm)");
    // A shortage that names no card is the host's: the machine ran its engine on the processor.
    const EngineError host_short("cpu engine: std::bad_alloc: out of memory");
    const ServerError card_oom("propagate: CUDA OOM at frame 12");
    // The cause found in the text goes before the type: card_oom, killed and server are all
    // ServerErrors, yet only the last is reported as a model server failure.
    const Case cases[] = {
        {cancelled, "the job was cancelled"},
        {oom, "the graphics card ran out of memory"},
        {card_oom, "the graphics card ran out of memory"},
        {killed, "the host ran out of memory (killed at the memory limit of 700 MiB)"},
        {host_short, "the host ran out of memory"},
        {missing, "a file could not be read or written (/clip/alpha/Hard/layer_3.1001.png): No such file or directory"},
        {server, "the model server failed: segmentation server exited"},
        {plain, "bad prompt"},
    };
    // The short form gives the reason alone; without it the stage is put in front, as the last
    // check shows.
    for (const Case& c : cases) EXPECT_EQ(explain_failure(c.failure, {.stage = "Tracking", .short_form = true}), c.reason);
    EXPECT_EQ(explain_failure(plain, {.stage = "Tracking"}), "Tracking failed: bad prompt");
}

}  // namespace error_messages_test
