/*
 * Covers what gets recorded and logged about GPU failures: the bounded list of recent job
 * durations, the warning that dumps it, the error line for a driver failure, and the split of
 * error texts into fatal and not fatal. The log tests expect the wording for a machine without a
 * GPU, so they hold only where none is found.
 */
#include <string>

#include <gtest/gtest.h>

#include "backend/workline/card_watch.h"
#include "backend/base/core/errors.h"
#include "backend/workline/gpu_telemetry.h"
#include "backend/base/core/logging.h"

namespace gpu_telemetry_test {

using tsy::logging::Level;

TEST(GpuTelemetry, KeepsRecentDurationsAndDumpsThemSayingThereIsNoGpu) {
    // Writes three entries more than the list can hold, with odd numbers as sam3_track and even
    // ones as export. Entries 0 to 2 drop out, so the front is 3.0. The last index is RECENT_CAP +
    // 2, so the kind checked at the back relies on an even RECENT_CAP.
    for (std::size_t i = 0; i < tsy::gpu_telemetry::RECENT_CAP + 3; ++i)
        tsy::gpu_telemetry::note_duration(i % 2 ? "sam3_track" : "export", static_cast<double>(i));
    const auto recent = tsy::gpu_telemetry::recent_durations();
    ASSERT_EQ(recent.size(), tsy::gpu_telemetry::RECENT_CAP);
    EXPECT_EQ(recent.front().seconds, 3.0);  // the oldest three went
    EXPECT_EQ(recent.back().kind, "export");

    tsy::logging::LogCapture logs;
    tsy::gpu_telemetry::dump_recent("job 1a2b3c4d sam3_track");
    const auto lines = logs.messages("backend.gpu_telemetry", Level::warning);
    // Stops the test here on a wrong count, since the checks below index into the lines.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "GPU telemetry for job 1a2b3c4d sam3_track: no GPU found on this machine, no GPU samples to show");
    EXPECT_NE(lines[1].find("recent job durations: sam3_track 3.0s, export 4.0s"), std::string::npos) << lines[1];
}

TEST(CardWatch, DriverFailureIsLoggedWithItsDetail) {
    tsy::logging::LogCapture logs;
    tsy::card_watch::driver_failed("job 1a2b3c4d sam3_track: CUDA error: unspecified launch failure");
    const auto lines = logs.messages("backend.card_watch", Level::error);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("job 1a2b3c4d sam3_track: CUDA error: unspecified launch failure"), std::string::npos);
    EXPECT_NE(lines[0].find("no GPU card found"), std::string::npos);
}

// The words "CUDA error" are not enough to be fatal: an invalid device ordinal is not, and neither
// is running out of memory.
TEST(IsGpuFatal, DriverFailuresOnly) {
    const std::pair<const char*, bool> cases[] = {
        {"CUDA error: an illegal memory access was encountered", true},
        {"RuntimeError: CUDA error: unspecified launch failure", true},
        {"CUDA error: device-side assert triggered", true},
        {"NVML_ERROR_GPU_IS_LOST", true},
        {"Xid 79: GPU has fallen off the bus", true},
        {"CUBLAS_STATUS_EXECUTION_FAILED when calling cublasSgemm", true},
        {"CUDA out of memory. Tried to allocate 2.00 GiB", false},
        {"CUDA error: invalid device ordinal", false},
        {"Layer 3 has no keyframes", false},
        {"", false},
    };
    for (const auto& [text, fatal] : cases) EXPECT_EQ(tsy::is_gpu_fatal(text), fatal) << text;
}

}  // namespace gpu_telemetry_test
