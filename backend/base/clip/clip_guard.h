#pragma once
// The one guard that every writer, clearer and mover of a clip's tree goes through. A
// project may come from someone else (a copy, a zip, a shared folder), so nothing below
// its clip root is trusted to point where it says: a folder the program writes into,
// empties, renames or deletes must lie below the clip root with no link on the way, the
// folder itself included. The clip root itself may be reached through links (it is the
// folder the user chose). A refusal comes before anything is written.
#include <filesystem>
#include <string_view>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"

namespace tsy::clip_guard {

// The guard's refusal: a folder or a file of the project reached through a link that leads
// out of the clip root (or of the project), or nowhere. It is never a frame that is missing
// or damaged: a job that meets one fails naming it, whatever it does with a frame it cannot
// read.
class LeadsOut : public ValueError {
public:
    using ValueError::ValueError;
};

// `folder` (absolute, or relative to `clip_root`) as an absolute, normalised path, after
// checking that it lies below `clip_root` (or is it) and that no existing entry from the
// root down to it is a link. Parts that do not exist yet are fine: nothing can lead out
// through them until they are made (make_folder makes them). Throws ValueError
// "<what>: '<rel>' leads out of the clip root (...; clip root <root>)", naming the link
// when one is the reason; a link that leads nowhere (dangling) is refused the same way.
std::filesystem::path checked(const std::filesystem::path& clip_root, const std::filesystem::path& folder,
                              std::string_view what);

// checked(), then every missing folder on the way is made one at a time; a name taken
// meanwhile by a link is refused as above, never followed. Returns the folder.
std::filesystem::path make_folder(const std::filesystem::path& clip_root, const std::filesystem::path& folder,
                                  std::string_view what);

// The folder a file goes into, checked as above (the file itself is replaced by rename,
// so a link at its own name is never followed). Returns the file's absolute path.
std::filesystem::path checked_file(const std::filesystem::path& clip_root, const std::filesystem::path& file,
                                   std::string_view what);

// The folder checked as above and held open: opened one name at a time from the clip
// root, none of them followed when it is a link, so the folder held is the one checked
// even when its path is swapped for a link afterwards. Writers, lockers and readers of the
// folder then work through it (held_folder.h), never through its path again. With `make`
// missing folders on the way are made. Refuses as checked() does, naming the link (a
// link that appears on the way between the check and the open is refused the same way).
held_folder::HeldFolder hold(const std::filesystem::path& clip_root, const std::filesystem::path& folder,
                             std::string_view what, bool make);

// Every folder of `folders` checked as above, all of them before any is made, then each
// held (hold(), made when missing with `make`; without it a missing one is left out) and
// pinned for as long as the returned pins live: a run's writers by path below them
// (held_folder::Pin) reach the folders checked here, even when one is moved aside and its
// name linked elsewhere meanwhile. A run takes them before it writes in its folders.
std::vector<held_folder::Pin> pin_folders(const std::filesystem::path& clip_root,
                                          const std::vector<std::filesystem::path>& folders, std::string_view what,
                                          bool make);

// A folder of frames the jobs read (a plate's master), checked as above, and every link
// in it checked too: a frame that is a link must resolve to a file below the clip root, so
// a received project cannot have a picture from outside read as one of its frames. A
// link leading out, or nowhere, is refused the same way, naming it. A hard link is the
// file itself, the project's own frame, and is read as it stands. A folder a pin holds is
// judged through the pin (its links resolved from the folder held), never by its path.
void checked_frames(const std::filesystem::path& clip_root, const std::filesystem::path& folder, std::string_view what);

// A still of the project read by a job (a mask, a matte, a review matte, a prompt mask, a
// frame): while a ReadScope over its clip root lives, every still opened below that root
// (still_header::Still, and so every picture read of the jobs) must lie inside it once its
// links are resolved, as a plate's frames must (checked_frames). A link that leads out of
// the project, or nowhere, is refused with OutsideProject naming it, before a byte is read:
// a received project, or another user of a shared one, cannot have a picture from outside
// read (and delivered) as one of the project's own.
class OutsideProject : public LeadsOut {
public:
    using LeadsOut::LeadsOut;
};

class ReadScope {
public:
    explicit ReadScope(const std::filesystem::path& clip_root);
    ~ReadScope();
    ReadScope(const ReadScope&) = delete;
    ReadScope& operator=(const ReadScope&) = delete;

private:
    unsigned long id_ = 0;
};

// Refuses (OutsideProject) `file` when a ReadScope covers it and it, or a link on its way
// below the scope's root, leads out of the root or nowhere. Nothing when no scope covers it.
void check_read(const std::filesystem::path& file, std::string_view what);

// The folders of `folders` that a ReadScope covers, each checked and held from that scope's
// clip root as hold() holds it (no link on the way, the folder itself included) and pinned
// while the returned pins live; a missing one, one that is no folder (a movie), or one no
// scope covers, is left out. One a pin holds already is pinned again as that pin holds it,
// its path not looked at. A job that hands folders it reads to another process pins them
// first: the identities it hands over (held_folder::identity_of) are then those of the
// folders checked here, whatever their paths lead to by the time the other process opens
// them.
std::vector<held_folder::Pin> pin_reads(const std::vector<std::filesystem::path>& folders, std::string_view what);

// True when checked() would accept `folder`; never throws.
bool stays_inside(const std::filesystem::path& clip_root, const std::filesystem::path& folder) noexcept;

}  // namespace tsy::clip_guard
