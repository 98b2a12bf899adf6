#include "backend/base/core/json_bounds.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json_state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <optional>
#include <string>
#include <system_error>

#include <fmt/format.h>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/safe_rename.h"
#include "backend/base/core/small_file.h"
#include "launcher/tsy_paths/tsy_paths.h"

namespace tsy::json_state {

namespace fs = std::filesystem;

namespace {

std::error_code last_error() { return std::error_code(errno, std::generic_category()); }

fs::path folder_of(const fs::path& path) {
    fs::path dir = path.parent_path();
    return dir.empty() ? fs::path(".") : dir;
}

// Exclusive flock on the file's lock file, held for the life of the object. The lock
// file is opened afresh every time: flock excludes between open file descriptions, so
// two edits in one process exclude each other just as two processes do.
// The service folder of `folder`, made when missing: in the folder a job holds when a pin
// covers it (a link at the name refused, never followed), so that a folder swapped for a
// link never has one made where the link leads; else by its path.
fs::path service_folder(const fs::path& folder) {
    if (const std::optional<held_folder::HeldFolder> held = held_folder::pinned_folder(folder)) {
        (void)held->sub(tsy_paths::SERVICE_DIRNAME, /*make=*/true);
        return folder / std::string(tsy_paths::SERVICE_DIRNAME);
    }
    return tsy_paths::service_dir(folder, /*create=*/true);
}

class FileLock {
public:
    explicit FileLock(const fs::path& file) {
        const fs::path lock_path = service_folder(folder_of(file)) / (file.filename().string() + ".lock");
        fd_ = held_folder::open_lock_file(lock_path);
        while (::flock(fd_, LOCK_EX) != 0) {
            if (errno == EINTR) continue;
            std::error_code ec = last_error();
            ::close(fd_);
            throw fs::filesystem_error("cannot lock", lock_path, ec);
        }
    }
    ~FileLock() {
        // Closing the only descriptor of this open file description drops the lock.
        ::close(fd_);
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

private:
    int fd_ = -1;
};

// Far above any document the program writes.
constexpr std::uintmax_t JSON_MAX_BYTES = std::uintmax_t{256} << 20;

std::string size_text(std::uintmax_t bytes) {
    return bytes % (1u << 20) == 0 ? fmt::format("{} MiB", bytes >> 20) : fmt::format("{} bytes", bytes);
}

// With `stale`, a handle that went stale under the read (the name given to a newer file
// meanwhile) sets it instead of raising.
std::string read_text(const fs::path& path, bool* missing, std::uintmax_t max_bytes = JSON_MAX_BYTES,
                      bool afresh = false, bool* stale = nullptr) {
    try {
        // Bounded and without blocking: a FIFO or a device planted where a record belongs
        // is refused at once, naming what it is.
        return afresh ? small_file::read_small_file_afresh(path, max_bytes, /*follow_link=*/true, "JSON file")
                      : small_file::read_small_file(path, max_bytes, /*follow_link=*/true, "JSON file");
    } catch (const ValueError& e) {
        throw UnreadableJSON(e.what());
    } catch (const fs::filesystem_error& e) {
        const int err = e.code().value();
        if (e.code().category() == std::generic_category() && (err == ENOENT || err == ENOTDIR)) {
            *missing = true;
            return {};
        }
        if (stale && e.code().category() == std::generic_category() && err == ESTALE) {
            *stale = true;
            return {};
        }
        throw UnreadableJSON("cannot read " + path.string() + ": " + e.code().message());
    }
}

// Reads of a document that does not parse, or whose handle went stale, that are tried
// before it is taken for what the file holds.
constexpr int UNPARSED_READS = 5;

std::optional<Json> read_document(const fs::path& path) {
    std::optional<std::string> before;
    for (int read = 1;; ++read) {
        bool missing = false, stale = false;
        std::string text =
            read_text(path, &missing, JSON_MAX_BYTES, /*afresh=*/read > 1, read < UNPARSED_READS ? &stale : nullptr);
        if (missing) return std::nullopt;
        if (stale) continue;
        try {
            return json::loads(text);
        } catch (const std::bad_alloc&) {
            throw;
        } catch (const std::exception& e) {
            // A network file system's client may hand back the pages it cached of the file
            // the name held before another host replaced it, and do so again at once: what
            // does not parse is read again around its cache, and stands once two reads
            // agree.
            if ((before && *before == text) || read >= UNPARSED_READS)
                throw UnreadableJSON("cannot parse JSON in " + path.string() + ": " + e.what());
            before = std::move(text);
        }
    }
}

void write_document(const fs::path& path, const Json& data, std::optional<int> indent,
                    bool ensure_ascii, const std::function<void()>& before_publish = {},
                    std::uintmax_t max_bytes = JSON_MAX_BYTES) {
    // A document replaces the one on disk only when its reader takes it back: within the
    // nesting bound, and within the size bound (in one line when its indented form would
    // pass it). Encoded first: data that cannot be written must not touch the file.
    if (const std::size_t depth = json::nesting_depth(data); depth > json::MAX_DEPTH)
        throw ValueError(fmt::format("{} was not written: its values nest {} levels deep, more than the {} a JSON "
                                     "file may nest to be read back",
                                     path.string(), depth, json::MAX_DEPTH));
    json::DumpOptions dump;
    dump.indent = indent;
    dump.ensure_ascii = ensure_ascii;
    std::string text = json::dumps(data, dump);
    if (text.size() > max_bytes && indent) {
        dump.indent.reset();
        text = json::dumps(data, dump);
    }
    if (text.size() > max_bytes)
        throw ValueError(fmt::format("{} was not written: the document takes {} bytes, more than the {} a JSON "
                                     "file may hold to be read back",
                                     path.string(), text.size(), size_text(max_bytes)));
    if (!before_publish) {
        atomic_io::write_text(path, text);
        return;
    }
    held_folder::HeldFolder folder;
    try {
        folder = held_folder::HeldFolder::open(folder_of(path));
    } catch (const fs::filesystem_error& e) {
        throw fs::filesystem_error("cannot create temporary file for", path, e.path1(), e.code());
    }
    folder.write_bytes(path.filename().string(), text, /*durable=*/true, before_publish);
}

}  // namespace

std::optional<Json> read(const fs::path& path) { return read_document(path); }

namespace detail {

void write_within(const fs::path& path, const Json& data, const WriteOptions& options, std::uintmax_t max_bytes) {
    write_document(path, data, options.indent, options.ensure_ascii, {}, max_bytes);
}

std::optional<Json> read_within(const fs::path& path, std::uintmax_t max_bytes) {
    bool missing = false;
    std::string text = read_text(path, &missing, max_bytes);
    if (missing) return std::nullopt;
    return json::loads(text);
}

}  // namespace detail

void write(const fs::path& path, const Json& data, const WriteOptions& options) {
    write_document(path, data, options.indent, options.ensure_ascii);
}

void write(const fs::path& path, const Json& data, const WriteOptions& options,
           const std::function<void()>& before_publish) {
    write_document(path, data, options.indent, options.ensure_ascii, before_publish);
}

void edit(const fs::path& path, const std::function<void(Json&)>& change,
          const EditOptions& options) {
    edit(path, change, options, {});
}

void edit(const fs::path& path, const std::function<void(Json&)>& change, const EditOptions& options,
          const std::function<void()>& before_publish) {
    FileLock lock(path);
    std::optional<Json> found = read_document(path);
    Json doc = found ? std::move(*found) : Json::object();
    if (!doc.is_object())
        throw UnreadableJSON(path.string() + " does not hold a JSON object (its top level is " +
                             std::string(doc.type_name()) + ")");
    change(doc);
    write_document(path, doc, options.indent, options.ensure_ascii, before_publish);
}

void rename(const fs::path& path, const fs::path& target) {
    // Held so that an edit in progress on the old name finishes before the file moves.
    FileLock lock(path);
    safe_rename::rename_no_replace(path, target);
}

}  // namespace tsy::json_state
