#pragma once
// Input frames read from where they lie. A run opens a localisation scope around the reads
// of its encoders; files on this machine's own file systems are read in place, so the scope
// hands every path back as it is. The scope never swallows an error that passes through it.
#include <filesystem>
#include <map>
#include <optional>
#include <vector>

namespace tsy::net_localize {

class LocalizedInputs {
public:
    LocalizedInputs() = default;
    LocalizedInputs(const LocalizedInputs&) = delete;
    LocalizedInputs& operator=(const LocalizedInputs&) = delete;

    // The paths to read in place of `frames`, in the same order.
    std::vector<std::filesystem::path> input_frames(const std::vector<std::filesystem::path>& frames) const;
};

// The scope: held for the reads, left when it goes out of scope.
inline LocalizedInputs localized_inputs() { return {}; }

// Whether a job's output folders are worked on in a local copy and synced back at the end.
// Every folder of this machine is local, so never.
bool localization_enabled();

namespace detail {

// A job's view of its output folders. Off, a folder is worked on where it lies: output()
// gives it back and sync() has nothing to do. On, each output folder gets a working copy
// below the resolver's working root, and sync() brings the copy's files back into the
// folder, each file written under a temporary name and renamed into place.
class IOResolver {
public:
    // `work_root`: where working copies go when on; none uses a folder of this process
    // under the system's temporary folder.
    explicit IOResolver(bool enabled, std::optional<std::filesystem::path> work_root = std::nullopt);
    IOResolver(const IOResolver&) = delete;
    IOResolver& operator=(const IOResolver&) = delete;

    bool enabled() const { return enabled_; }

    // The folder to write `folder`'s outputs into: `folder` itself when off; when on its
    // working copy (made on the first call, filled with `folder`'s present files when
    // `seed`).
    std::filesystem::path output(const std::filesystem::path& folder, bool seed = false);

    // Brings the working copy of `server_folder` back into it: files that are missing there
    // or differ in size or time are copied; with `delete_extraneous`, files of
    // `server_folder` that the copy lacks are removed. Nothing when off or when the folder
    // has no working copy. filesystem_error naming the file that could not be written.
    void sync(const std::filesystem::path& server_folder, bool delete_extraneous = false);

    // Removes the working copies (best effort) and forgets them.
    void cleanup();

private:
    bool enabled_;
    std::filesystem::path work_root_;
    std::map<std::filesystem::path, std::filesystem::path> copies_;
};

}  // namespace detail

}  // namespace tsy::net_localize
