#pragma once
// The few choices that differ between Windows and the other systems, behind one small
// interface: environment-name case folding, the error message box, the hidden file
// attribute, the creation flags of the application's process, and the machine-wide
// folder the settings of every user live under. The real platform of
// this build is the default; tests put a fake Windows platform in place to check the
// Windows choices on any machine.
#include <filesystem>
#include <string>

namespace tsy::platform {

// Windows values, kept here so every caller spells them the same way.
inline constexpr unsigned long CREATE_NO_WINDOW = 0x08000000;  // child opens no console
inline constexpr unsigned FILE_ATTRIBUTE_HIDDEN = 2;
inline constexpr unsigned MB_OK_ICONERROR = 16;  // MB_OK | MB_ICONERROR: error icon, one OK button

class Platform {
public:
    virtual ~Platform() = default;

    virtual bool is_windows() const;
    virtual bool is_linux() const;

    // Windows compares environment names without regard to case; a map copied out of
    // the environment loses that folding, so lookups in it must fold case themselves.
    bool env_names_fold_case() const { return is_windows(); }

    // MessageBoxW with no owner window. Returns false when no box could be shown (any
    // failure, or a system without message boxes); the caller then falls back.
    virtual bool message_box(const std::string& text, const std::string& title, unsigned style);

    // SetFileAttributesW. Returns false on failure or where file attributes do not exist.
    virtual bool set_file_attributes(const std::filesystem::path& path, unsigned attributes);

    // Creation flags for the application's child process: CREATE_NO_WINDOW on Windows,
    // none elsewhere.
    virtual unsigned long child_creation_flags() const;

    // The absolute folder under which machine-wide settings live when the environment
    // names none: "C:\ProgramData" on Windows, "/etc" elsewhere. Never a relative name,
    // so a program started in someone else's folder cannot be handed settings from there.
    virtual std::filesystem::path machine_data_dir() const;
};

// The platform in use: the real one unless a ScopedPlatform is alive.
Platform& current();

// Puts another platform in place for the lifetime of this object (tests). Not thread-safe:
// set it up before anything else runs.
class ScopedPlatform {
public:
    explicit ScopedPlatform(Platform& replacement);
    ~ScopedPlatform();
    ScopedPlatform(const ScopedPlatform&) = delete;
    ScopedPlatform& operator=(const ScopedPlatform&) = delete;

private:
    Platform* previous_;
};

}  // namespace tsy::platform
