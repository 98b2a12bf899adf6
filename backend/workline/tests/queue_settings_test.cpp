/*
 * Checks that the auto-start setting is on by default, follows the settings store, and stays on
 * with a warning when the settings file cannot be read.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backend/base/core/app_paths.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/logging.h"
#include "backend/workline/queue_settings.h"
#include "backend/base/tests/support.h"

namespace queue_settings_test {

namespace fs = std::filesystem;
using tsy::Json;

class QueueSettingsTest : public ::testing::Test {
protected:
    // GoogleTest builds a new fixture object for each test, so each one gets its own settings home
    // and nothing stored by one test reaches the next.
    tsy::testing::ScopedSettingsHome settings_{"queue-settings"};
};

TEST_F(QueueSettingsTest, AutoStartDefaultsOnAndFollowsTheStore) {
    EXPECT_TRUE(tsy::queue_settings::queue_auto_start_enabled());
    tsy::queue_settings::set_queue_auto_start_enabled(false);
    EXPECT_FALSE(tsy::queue_settings::queue_auto_start_enabled());
    EXPECT_EQ(tsy::app_paths::app_settings()->value("queue/auto_start"), false);
    // Stored values count by truthiness: 0, "" and null turn it off, 1 and "yes" turn it on. A
    // stored null therefore differs from a missing entry, which means on.
    const std::pair<Json, bool> stored[] = {{0, false}, {"", false}, {nullptr, false}, {1, true}, {"yes", true}};
    for (const auto& [v, on] : stored) {
        tsy::app_paths::app_settings()->set_value("queue/auto_start", v);
        EXPECT_EQ(tsy::queue_settings::queue_auto_start_enabled(), on) << v.dump();
    }
}

TEST_F(QueueSettingsTest, UnreadableSettingsCountAsOnWithAWarning) {
    const fs::path file = tsy::app_paths::settings_file();
    // The folder may not exist yet in a new settings home, and the broken file has to be in place
    // before the setting is read.
    fs::create_directories(file.parent_path());
    tsy::atomic_io::write_text(file, "{broken");
    tsy::logging::LogCapture logs;
    EXPECT_TRUE(tsy::queue_settings::queue_auto_start_enabled());
    const auto warnings = logs.messages("backend.queue_settings", tsy::logging::Level::warning);
    // A single read gives exactly one warning, and it must name the file so the user can find it.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find(file.string()), std::string::npos) << warnings[0];
}

}  // namespace queue_settings_test
