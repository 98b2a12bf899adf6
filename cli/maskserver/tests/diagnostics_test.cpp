/*
 * Checks the diagnostics helpers in process: a debug line captured from standard error, and
 * quality-check settings read back from a file in a temporary home folder.
 */
#include "cli/maskserver/diagnostics.h"

#include <gtest/gtest.h>

#include "backend/base/tests/support.h"

namespace diagnostics_test {

namespace ms = tsy::maskserver;
using tsy::Json;
using tsy::testing::ScopedEnv;
using tsy::testing::TempDir;

TEST(Diagnostics, DebugWritesOnePrefixedLineOnStandardError) {
    ::testing::internal::CaptureStderr();
    ms::debug("[CROP STAGE] swept 2 stale staging folder(s)");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "[sam3_cli] [CROP STAGE] swept 2 stale staging folder(s)\n");
}

TEST(Diagnostics, QualityCheckSettingsAreReadAtEveryCall) {
    TempDir home;
    ScopedEnv env("TESSALY_HOME", home.path().string());
    EXPECT_EQ(ms::_qc_experiment_mode(), Json::object());
    struct Case {
        const char* content;
        Json expected;
    };
    // Of these contents, the two JSON objects get through; an array, broken JSON, an empty file
    // and bytes that are not UTF-8 give an empty object. The file is rewritten between calls, so a
    // remembered first answer would fail the next case.
    const Case cases[] = {
        {R"({"denoise": false, "x": NaN})", Json{{"denoise", false}, {"x", std::nan("")}}},
        {R"({"denoise": true})", Json{{"denoise", true}}},
        {"[1, 2]", Json::object()},
        {"{not json", Json::object()},
        {"", Json::object()},
        {"\xff\xfe{}", Json::object()},
    };
    for (const auto& c : cases) {
        tsy::testing::write_file(home / ms::QC_MODE_FILENAME, c.content);
        const Json got = ms::_qc_experiment_mode();
        // Compared as dumped text because NaN is not equal to itself.
        EXPECT_EQ(tsy::json::dumps(got), tsy::json::dumps(c.expected)) << c.content;
    }
}

}  // namespace diagnostics_test
