#include "launcher/tsy_paths/platform.h"

namespace tsy::platform {

// This code base builds for POSIX systems only; the Windows behaviour is reached through
// a Platform that overrides these members.
bool Platform::is_windows() const { return false; }

bool Platform::is_linux() const {
#if defined(__linux__)
    return true;
#else
    return false;
#endif
}

bool Platform::message_box(const std::string&, const std::string&, unsigned) { return false; }

bool Platform::set_file_attributes(const std::filesystem::path&, unsigned) { return false; }

unsigned long Platform::child_creation_flags() const { return is_windows() ? CREATE_NO_WINDOW : 0; }

std::filesystem::path Platform::machine_data_dir() const {
    return is_windows() ? std::filesystem::path("C:\\ProgramData") : std::filesystem::path("/etc");
}

namespace {
Platform& real_platform() {
    static Platform platform;
    return platform;
}
Platform* active = nullptr;
}  // namespace

Platform& current() { return active ? *active : real_platform(); }

ScopedPlatform::ScopedPlatform(Platform& replacement) : previous_(active) { active = &replacement; }

ScopedPlatform::~ScopedPlatform() { active = previous_; }

}  // namespace tsy::platform
