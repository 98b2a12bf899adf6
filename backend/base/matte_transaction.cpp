/*
 * Puts back the outputs that an unfinished matte run had moved aside. recover_stale_transactions
 * gathers the journals of a clip, passes over those of running owners when asked to, and hands
 * each remaining one to roll_back. A journal is deleted only after its backups are back in place,
 * so an interrupted recovery can be run again.
 */
#include "backend/base/matte_transaction.h"

#include <signal.h>

#include <algorithm>
#include <cerrno>

#include "backend/base/errors.h"
#include "backend/base/json_state.h"
#include "backend/base/logging.h"
#include "backend/base/values.h"
#include "backend/base/win_safe_files.h"

namespace fs = std::filesystem;

namespace tsy::matte_transaction {
namespace {

constexpr std::string_view kTrash = ".tessaly/trash";

logging::Logger& log() {
    static logging::Logger logger = logging::get_logger("backend.matte_transaction");
    return logger;
}

// Signal 0 only asks whether the process exists; EPERM means it does but belongs to another user.
// Zero and negative values are refused first, because kill would take them as process groups.
bool process_alive(std::int64_t pid) {
    if (pid <= 0) return false;
    if (::kill(static_cast<pid_t>(pid), 0) == 0) return true;
    return errno == EPERM;
}

// A clip-relative path of the journal, refused when it could leave the clip root.
std::optional<fs::path> inside(const fs::path& root, const Json& rel) {
    if (!rel.is_string()) return std::nullopt;
    const fs::path p = fs::path(rel.get<std::string>()).lexically_normal();
    // Normalising first brings a hidden climb to the front: "a/../../b" becomes "../b" and is
    // refused.
    if (p.empty() || p.is_absolute() || *p.begin() == "..") return std::nullopt;
    return root / p;
}

// A link counts as present even when its target is gone; a path whose status cannot be read counts
// as absent.
bool exists_no_follow(const fs::path& p) {
    std::error_code ec;
    return fs::symlink_status(p, ec).type() != fs::file_type::not_found && !ec;
}

void roll_back(const fs::path& root, const Json& journal) {
    auto backups = journal.find("backups");
    if (backups == journal.end() || !backups->is_array()) return;
    for (const auto& entry : *backups) {
        if (!entry.is_object()) continue;
        auto live = inside(root, entry.value("live", Json()));
        auto backup = inside(root, entry.value("backup", Json()));
        // A backup already put back by an earlier attempt is no longer there, so its entry is
        // skipped and the restored folder stays untouched.
        if (!live || !backup || !exists_no_follow(*backup)) continue;
        // A rename cannot replace a folder that has content, so the live one is cleared away
        // first.
        if (exists_no_follow(*live)) {
            auto out = win_safe_files::safe_delete_tree(*live, {.trash_root = root / std::string(kTrash)});
            if (!out.deleted)
                throw fs::filesystem_error("cannot clear the half-written folder: " + out.reason, *live,
                                           std::make_error_code(std::errc::io_error));
        }
        fs::create_directories(live->parent_path());
        fs::rename(*backup, *live);
    }
}

}  // namespace

RecoverResult recover_stale_transactions(const fs::path& clip_root, const RecoverOptions& options) {
    RecoverResult result;
    const fs::path dir = clip_root / std::string(JOURNAL_DIR);
    std::vector<fs::path> journals;
    std::error_code ec;
    // A clip without a journal folder sets `ec`, which skips the loop and gives an empty result.
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() == ".json" && it->is_regular_file()) journals.push_back(it->path());
    }
    std::sort(journals.begin(), journals.end());
    for (const auto& path : journals) {
        const std::string id = path.stem().string();
        std::optional<Json> journal;
        try {
            journal = json_state::read(path);
        } catch (const UnreadableJSON& e) {
            log().warning("Dropping unreadable matte transaction journal %s: %s", path.string(), e.what());
            fs::remove(path);
            continue;
        }
        if (!journal || !journal->is_object()) {
            fs::remove(path);
            continue;
        }
        // A journal without a usable pid counts as 0, which process_alive calls dead, so it is
        // rolled back even under refuse_live.
        const std::int64_t pid = values::to_int_or(journal->value("pid", Json(0)), 0);
        if (options.refuse_live && process_alive(pid)) {
            result.left_live.push_back(id);
            continue;
        }
        // An exception here ends the whole call: this journal and the ones sorted after it remain
        // for the next one.
        roll_back(clip_root, *journal);
        fs::remove(path);
        log().warning("Rolled back stale matte transaction %s in %s", id, clip_root.string());
        result.rolled_back.push_back(id);
    }
    return result;
}

}  // namespace tsy::matte_transaction
