/*
 * Checks where the settings file lives and how the store reads and writes it. The path test
 * changes environment variables and compares paths without writing anything, while the other two
 * work on real files in a folder made for the test. Together they hold the store to reading the
 * file afresh on each call, keeping keys it was not asked to change, and refusing to touch a file
 * it cannot read.
 */
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "backend/base/core/app_paths.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/random.h"
#include "backend/base/tests/support.h"

namespace settings_store_test {

namespace fs = std::filesystem;
using tsy::Json;

using tsy::testing::ScopedEnv;

class SettingsStoreTest : public ::testing::Test {
protected:
    // Only a name, random so that parallel runs do not meet; the folder is not made here.
    fs::path dir_ = fs::temp_directory_path() / ("settings-test-" + tsy::random::uuid4_hex().substr(0, 12));
    ~SettingsStoreTest() override {
        // With an error code the removal reports failure without throwing, which a destructor must
        // not do.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
};

TEST_F(SettingsStoreTest, FileFollowsXdgConfigHome) {
    // Fixed so that the fallback path is known. An unset, blank or relative XDG_CONFIG_HOME falls
    // back to .config under it; the absolute path is used as given.
    ScopedEnv home("HOME", "/home/u");
    const std::pair<std::optional<std::string>, fs::path> cases[] = {
        {std::nullopt, "/home/u/.config/Tessaly/settings.json"},
        {"/cfg", "/cfg/Tessaly/settings.json"},
        {"  ", "/home/u/.config/Tessaly/settings.json"},
        {"rel/cfg", "/home/u/.config/Tessaly/settings.json"},
    };
    for (const auto& [xdg, expected] : cases) {
        ScopedEnv env("XDG_CONFIG_HOME", xdg);
        EXPECT_EQ(tsy::app_paths::settings_file(), expected) << xdg.value_or("(unset)");
        EXPECT_EQ(tsy::app_paths::app_settings()->file(), expected);
    }
}

TEST_F(SettingsStoreTest, ValuesRoundTripAndOtherKeysSurvive) {
    tsy::app_paths::SettingsStore store(dir_ / "Tessaly" / "settings.json");
    EXPECT_EQ(store.value("render/backend", "local"), "local");  // no file, no folder yet
    EXPECT_FALSE(store.contains("render/backend"));
    // The first write has to create the missing folders as well as the file.
    store.set_value("render/backend", "deadline");
    store.set_value("queue/auto_start", false);
    EXPECT_EQ(store.value("render/backend", "local"), "deadline");
    EXPECT_EQ(store.value("queue/auto_start"), false);
    EXPECT_EQ(store.value("missing"), nullptr);
    // A second store on the same file sees the change: nothing is cached.
    tsy::app_paths::SettingsStore other(store.file());
    other.remove("render/backend");
    EXPECT_EQ(store.value("render/backend", "local"), "local");
    EXPECT_EQ(store.value("queue/auto_start"), false);
    // Removing a key that is not there must not throw.
    other.remove("never-set");
}

TEST_F(SettingsStoreTest, UnreadableFileRaisesAndIsLeftAlone) {
    const fs::path file = dir_ / "settings.json";
    // One is not JSON at all, the other is valid JSON but a list where the store needs an object.
    const char* contents[] = {"{not json", "[1, 2]"};
    for (const char* text : contents) {
        fs::create_directories(dir_);
        tsy::atomic_io::write_text(file, text);
        tsy::app_paths::SettingsStore store(file);
        try {
            store.value("render/backend", "local");
            FAIL() << text;
        } catch (const tsy::UnreadableJSON& e) {
            EXPECT_NE(std::string(e.what()).find(file.string()), std::string::npos) << e.what();
        }
        // A write must fail too: starting over from an empty store would wipe out what the user
        // could still repair by hand.
        EXPECT_THROW(store.set_value("a", 1), tsy::UnreadableJSON) << text;
        EXPECT_EQ(tsy::atomic_io::read_bytes(file), text);
    }
}

}  // namespace settings_store_test
