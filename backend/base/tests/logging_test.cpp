/*
 * Checks the logger through a capture that collects records while it lives: printf formatting,
 * filtering by logger and level, and behaviour on a bad format.
 */
#include "backend/base/core/logging.h"

#include <gtest/gtest.h>

namespace tsy::logging {
namespace logging_test {

TEST(Logging, RecordsCarryLoggerLevelAndPrintfText) {
    LogCapture capture;
    Logger log = get_logger("backend.logging_test");
    log.warning("Failed to read %s at %s: %s", "project file", "/p/x.tsy", "bad");
    // 2.25 is exact in binary, so the tie rounds to the even digit and prints 2.2, not 2.3.
    log.info("%d frames, %.1fs", 12, 2.25);
    const auto records = capture.records();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].logger, "backend.logging_test");
    EXPECT_EQ(records[0].level, Level::warning);
    EXPECT_EQ(records[0].message, "Failed to read project file at /p/x.tsy: bad");
    EXPECT_EQ(records[1].message, "12 frames, 2.2s");
    EXPECT_EQ(capture.messages("other.logger").size(), 0u);
    // An empty logger name matches every logger, leaving only the level to filter by.
    EXPECT_EQ(capture.messages("", Level::warning).size(), 1u);
}

TEST(Logging, AFormatThatDoesNotFitItsArgumentsNeverThrows) {
    LogCapture capture;
    Logger log = get_logger("backend.logging_test");
    // The text does not fit %d and %q is no printf conversion; the record must still appear, with
    // the raw format in it.
    EXPECT_NO_THROW(log.warning("layer %d has %q", "not a number", 3));
    ASSERT_EQ(capture.records().size(), 1u);
    EXPECT_NE(capture.records()[0].message.find("layer %d has %q"), std::string::npos);
}

TEST(Logging, LinesBelowTheLevelAreDropped) {
    LogCapture capture;
    Logger log = get_logger("backend.logging_test");
    set_level(Level::warning);
    log.info("hidden %s", "line");
    // The level is set globally, so restoring it lets the next line through and also spares later
    // tests.
    set_level(Level::info);
    log.info("shown");
    EXPECT_EQ(capture.messages(), std::vector<std::string>{"shown"});
}

}  // namespace logging_test
}  // namespace tsy::logging
