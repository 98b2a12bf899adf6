#pragma once
// Clip files read and written where a run can reach them quickly. A run opens a
// localisation scope around the reads of its encoders or around its whole stretch of
// work on a clip; files on this machine's own file systems are read and written in place,
// so the scope hands every path back as it is. The scope never swallows an error that
// passes through it.
//
// A copying form works on a copy in a fresh temporary folder instead: inputs are copied in,
// outputs are written there, and only sync() brings an output folder's files to the clip
// root. A process (or a test) chooses it for every scope opened afterwards through the
// clip I/O slot.
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <map>
#include <optional>
#include <set>
#include <vector>
#include <cstdint>

namespace tsy::edit_history {
class EditLease;
}

namespace tsy::net_localize {

// What a run that publishes under an edit lease opens its clip I/O with: the lease, the
// frames (array indices) the edit changed, none without a range, and the folders, relative
// to the engine's alpha folder, that a publication under the lease seeds.
struct Publication {
    std::shared_ptr<edit_history::EditLease> publication_lease{};
    std::optional<std::vector<std::int64_t>> seed_frames{};
    std::vector<std::string> seed_folders{};
};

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

// One run's files of one clip. In place: input() gives the path back, output_dir() the
// folder under the clip root (made with its parents), sync() has nothing to do.
class LocalizedClipIO {
public:
    explicit LocalizedClipIO(std::filesystem::path clip_root) : root_(std::move(clip_root)) {}
    virtual ~LocalizedClipIO();
    LocalizedClipIO(const LocalizedClipIO&) = delete;
    LocalizedClipIO& operator=(const LocalizedClipIO&) = delete;

    // The path to read for `path` (a file or a folder).
    virtual std::filesystem::path input(const std::filesystem::path& path);
    // The folder to write the clip-relative folder `relative` ("/" separators) into. With
    // `seed` the folder shows what the clip's own folder holds when the run starts (a run
    // that reads its earlier results and markers there asks for it); in place it is that
    // folder already.
    virtual std::filesystem::path output_dir(const std::string& relative, bool seed = false);
    // Brings the files written into output_dir(relative) to the clip root.
    virtual void sync(const std::string& relative);

    const std::filesystem::path& clip_root() const { return root_; }
    // The publication the scope was opened with; none for a run without an edit lease.
    // Working on the clip in place, the scope writes straight into the clip and has
    // nothing to seed.
    const std::optional<Publication>& publication() const { return publication_; }
    void set_publication(std::optional<Publication> publication) { publication_ = std::move(publication); }

protected:
    // root / relative; std::invalid_argument for a relative path that could leave the root,
    // ValueError for one reached through a link (the clip guard).
    std::filesystem::path under_root(const std::string& relative) const;

private:
    std::filesystem::path root_;
    std::optional<Publication> publication_{};
};

// The copying form. Its working copy lies in a fresh folder "tessaly_localize_*" in the
// system's temporary location and is removed when the scope ends, also after a failure.
// An output folder asked for with `seed` starts as a copy of the clip's folder, subfolders
// included (links are not followed), with the files' times kept. sync() copies each file of
// the output folder (not its subfolders) to the same name under the clip root through a
// temporary name and a rename, so that a reader never meets a half-copied frame.
class CopyingClipIO final : public LocalizedClipIO {
public:
    explicit CopyingClipIO(std::filesystem::path clip_root);
    ~CopyingClipIO() override;

    std::filesystem::path input(const std::filesystem::path& path) override;
    std::filesystem::path output_dir(const std::string& relative, bool seed = false) override;
    void sync(const std::string& relative) override;

    const std::filesystem::path& working_folder() const { return work_; }

private:
    std::filesystem::path work_;
    int inputs_ = 0;
    std::set<std::filesystem::path> seeded_;
};

using ClipIOFactory = std::function<std::unique_ptr<LocalizedClipIO>(const std::filesystem::path& clip_root)>;

// Opens the scope for a clip root: in place unless the slot holds another factory.
std::unique_ptr<LocalizedClipIO> localized_clip_io(const std::filesystem::path& clip_root);
// The same scope, carrying the publication of a run under an edit lease.
std::unique_ptr<LocalizedClipIO> localized_clip_io(const std::filesystem::path& clip_root,
                                                   const std::optional<Publication>& publication);

// Puts `factory` in the slot for its lifetime and restores the previous one after.
class ClipIOFactoryGuard {
public:
    explicit ClipIOFactoryGuard(ClipIOFactory factory);
    ~ClipIOFactoryGuard();
    ClipIOFactoryGuard(const ClipIOFactoryGuard&) = delete;
    ClipIOFactoryGuard& operator=(const ClipIOFactoryGuard&) = delete;

private:
    ClipIOFactory previous_;
};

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
