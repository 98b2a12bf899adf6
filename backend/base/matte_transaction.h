#pragma once
// Matte regeneration transactions: a run that regenerates a layer's mattes first moves the
// outputs it replaces aside and records the move in a journal, so that a run that dies
// half-way can be rolled back to the old outputs. Journals lie in the clip's service folder,
// ".tessaly/matte_transactions/<id>.json":
//   {"pid": <owner process>, "backups": [{"live": <clip-relative>, "backup": <clip-relative>}]}
// A committed or rolled-back transaction leaves no journal.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tsy::matte_transaction {

inline constexpr std::string_view JOURNAL_DIR = ".tessaly/matte_transactions";

struct RecoverOptions {
    // Leave alone a transaction whose owner process is still running.
    bool refuse_live = false;
};

struct RecoverResult {
    std::vector<std::string> rolled_back{};  // journal ids settled by putting the backups back
    std::vector<std::string> left_live{};    // journal ids of running owners, left alone
};

// Rolls back every open transaction of the clip whose owner is gone (every one when
// refuse_live is false): each backup that still exists replaces its live folder again (the
// half-written live folder goes to the clip's trash), then the journal is removed. A journal
// that cannot be read is removed after a warning, since nothing can be put back from it.
// filesystem_error when a backup cannot be put back; that journal then stays for the next
// attempt.
RecoverResult recover_stale_transactions(const std::filesystem::path& clip_root, const RecoverOptions& options = {});

}  // namespace tsy::matte_transaction
