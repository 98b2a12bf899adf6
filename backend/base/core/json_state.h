#pragma once
// Small JSON state files (project files, queues, records, settings) that several threads
// and processes read and change.
//
// - Every write replaces the whole file through a temporary file and a rename, so a
//   reader never sees a half-written document and needs no lock.
// - `edit` is the only way to change part of a file: it holds an exclusive lock from its
//   read to its write, so two changes of different keys never lose one another. The lock
//   is a flock on "<folder>/.tessaly/<file name>.lock" (the hidden service folder beside
//   the file, made when missing); each edit opens its own descriptor, so edits exclude
//   each other between threads of one process as well as between processes.
// - Layout of written files: indent 2, non-ASCII characters escaped, no line end after
//   the document, unless the options say otherwise.
#include <filesystem>
#include <functional>
#include <optional>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"

namespace tsy::json_state {

struct WriteOptions {
    std::optional<int> indent = 2;  // none: the whole document on one line
    bool ensure_ascii = true;
};

struct EditOptions {
    std::optional<int> indent = 2;
    bool ensure_ascii = true;
};

// The parsed document, whatever its top level; none when no file exists at `path`
// (nor its folder). A file that exists but cannot be read or parsed raises UnreadableJSON,
// whose text names the path and the reason.
std::optional<Json> read(const std::filesystem::path& path);

// Replaces the file with `data` (created when missing; the folder must exist). Raises
// std::filesystem::filesystem_error when the file cannot be written, and the codec's
// error when `data` cannot be written as JSON; the old file then stays as it was.
void write(const std::filesystem::path& path, const Json& data, const WriteOptions& options = {});
// The same, calling `before_publish` once the new document is whole and flushed, right
// before the rename that publishes it: the check of a guard (a lock across hosts) that may
// have been taken over while the writer stood still. What it throws keeps the old file
// and propagates.
void write(const std::filesystem::path& path, const Json& data, const WriteOptions& options,
           const std::function<void()>& before_publish);

// Under the file's lock: reads the document (an empty object when there is no file),
// hands it to `change`, and writes it back whole when `change` returns normally. When
// `change` throws, nothing is written and the exception propagates. A file that cannot
// be read or parsed, or whose top level is not a JSON object, raises UnreadableJSON
// before `change` runs and stays untouched. A folder that does not exist raises the
// filesystem error of making the service folder in it.
void edit(const std::filesystem::path& path, const std::function<void(Json&)>& change,
          const EditOptions& options = {});
// The same, committing only when `before_publish` (called as write's) returns.
void edit(const std::filesystem::path& path, const std::function<void(Json&)>& change, const EditOptions& options,
          const std::function<void()>& before_publish);

// Moves the file at `path` to `target` (meant for a new name in the same folder) under the
// file's lock. Never overwrites: an existing `target` raises filesystem_error with
// "file exists", as does any other failure of the move.
void rename(const std::filesystem::path& path, const std::filesystem::path& target);

}  // namespace tsy::json_state
