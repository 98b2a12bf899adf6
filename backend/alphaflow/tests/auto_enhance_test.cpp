/*
 * Tests reading the first-pass record from a folder and deciding whether it counts as finished for
 * a given mask fingerprint. Records are written under FIRST_PASS_MARKER in temporary folders, and
 * the checks look at the returned values.
 */
#include "backend/alphaflow/vuro_vared/auto_enhance.h"

#include <string>

#include <gtest/gtest.h>

#include "backend/base/core/json_state.h"
#include "backend/base/tests/support.h"

namespace auto_enhance_test {

namespace ae = tsy::auto_enhance;
using tsy::Json;
using tsy::testing::TempDir;

// Passed as the current fingerprint in every row of the table below.
const Json FP = {{"count", 3}, {"total_bytes", 300}, {"newest_mtime_ns", 9}};

TEST(AutoEnhance, ReadsTheRecordOrNothing) {
    TempDir tmp;
    EXPECT_FALSE(ae::read_first_pass_record(tmp / "missing"));
    // Here the folder exists but holds no record; the line above covers a missing folder.
    EXPECT_FALSE(ae::read_first_pass_record(tmp.path()));
    // JSON cut off in the middle must read as no record, not raise.
    tsy::testing::write_file(tmp / std::string(ae::FIRST_PASS_MARKER), "{\"scope\": ");
    EXPECT_FALSE(ae::read_first_pass_record(tmp.path()));
    tsy::json_state::write(tmp / std::string(ae::FIRST_PASS_MARKER), Json{{"scope", "layer"}});
    EXPECT_EQ(ae::read_first_pass_record(tmp.path()), Json({{"scope", "layer"}}));
}

TEST(AutoEnhance, FinishedOnlyForACompletionRecordOfTheSameMasks) {
    struct Case {
        const char* what;
        Json record;  // null: no file
        bool finished;
    };
    // Equal to FP in content, so member order must not matter.
    const Json reordered = {{"newest_mtime_ns", 9}, {"count", 3}, {"total_bytes", 300}};
    // The reordered row has no scope and still finishes, while the in-progress row fails despite a
    // matching fingerprint.
    const Case cases[] = {
        {"no record", nullptr, false},
        {"complete, same masks", {{"scope", "layer"}, {"mask_fingerprint", FP}}, true},
        {"complete, members in another order", {{"mask_fingerprint", reordered}}, true},
        {"complete, masks moved", {{"mask_fingerprint", {{"count", 4}, {"total_bytes", 300}, {"newest_mtime_ns", 9}}}},
         false},
        {"complete, fingerprint with an extra member", {{"mask_fingerprint", {{"count", 3}, {"total_bytes", 300},
                                                                             {"newest_mtime_ns", 9}, {"x", 1}}}},
         false},
        {"in progress", {{"state", ae::FIRST_PASS_IN_PROGRESS}, {"mask_fingerprint", FP}}, false},
        {"no fingerprint", {{"scope", "layer"}}, false},
        {"not an object", Json::array({1, 2}), false},
    };
    for (const Case& c : cases) {
        // A new folder for each row keeps one row's record from reaching the next.
        TempDir tmp;
        if (!c.record.is_null()) tsy::json_state::write(tmp / std::string(ae::FIRST_PASS_MARKER), c.record);
        EXPECT_EQ(ae::finish_first_pass_record(tmp.path(), FP), c.finished) << c.what;
    }
}

}  // namespace auto_enhance_test
