#include "backend/base/jobs/process_owner.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <system_error>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/safe_rename.h"
#include "backend/base/core/small_file.h"

namespace tsy::process_owner {

namespace {

// The start time of process `pid` in clock ticks since boot; none once it has gone.
std::optional<long long> start_of(long long pid) {
    if (pid <= 0) return std::nullopt;
    const auto ticks = atomic_io::process_start_ticks(pid);
    if (!ticks) return std::nullopt;
    return static_cast<long long>(*ticks);
}

// Whether /proc shows this process's own pid namespace. A process started in a pid
// namespace of its own without a /proc of its own finds another process at its pid there
// (the first ones of a host are the kernel's threads): it can neither name itself by pid
// and start time nor judge another's, and a later namespace may take the same number.
bool proc_is_own() {
    char buf[32];
    const ssize_t n = ::readlink("/proc/self", buf, sizeof buf - 1);
    if (n <= 0) return false;
    buf[n] = '\0';
    return std::strtoll(buf, nullptr, 10) == ::getpid();
}

bool on_this_kernel(const Owner& who) {
    return !who.boot.empty() && !who.pid_ns.empty() && who.boot == atomic_io::boot_id() &&
           who.pid_ns == atomic_io::pid_namespace() && proc_is_own();
}

// The text of a beating record of `owner` at beat `beat`.
std::string beat_text(const Json& owner, long long beat) {
    Json doc = Json::object();
    doc["owner"] = owner;
    doc["beat"] = beat;
    return json::dumps(doc);
}

}  // namespace

Json Owner::to_json() const {
    Json doc = Json::object();
    doc["host"] = host;
    doc["pid"] = pid;
    doc["session"] = session;
    doc["boot"] = boot;
    doc["pid_ns"] = pid_ns;
    doc["pid_start"] = pid_start;
    if (!nonce.empty()) doc["nonce"] = nonce;
    return doc;
}

Owner Owner::read(const Json& value) {
    if (!value.is_object()) return {};
    auto text = [&](const char* key) {
        auto it = value.find(key);
        return it != value.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    auto number = [&](const char* key) {
        auto it = value.find(key);
        return it != value.end() && it->is_number_integer() ? it->get<long long>() : 0LL;
    };
    return {.session = text("session"),
            .host = text("host"),
            .pid = number("pid"),
            .boot = text("boot"),
            .pid_ns = text("pid_ns"),
            .pid_start = number("pid_start"),
            .nonce = text("nonce")};
}

std::string random_hex(int digits) {
    std::random_device entropy;
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (int i = 0; i < digits / 4; ++i) {
        const unsigned v = entropy();
        for (int k = 0; k < 4; ++k) out += hex[(v >> (4 * k)) & 0xF];
    }
    return out;
}

Owner Owner::of_this_process() {
    const std::string session = random_hex(32);
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
    return {.session = session,
            .host = host,
            .pid = ::getpid(),
            .boot = atomic_io::boot_id(),
            // None where its pid cannot be judged: the record is then judged by its beats.
            .pid_ns = proc_is_own() ? atomic_io::pid_namespace() : std::string(),
            .pid_start = start_of(::getpid()).value_or(0)};
}

bool Owner::known_ended() const {
    if (!on_this_kernel(*this)) return false;
    const std::optional<long long> start = start_of(pid);
    return !start || *start != pid_start;
}

bool Owner::known_alive() const {
    if (!on_this_kernel(*this)) return false;
    const std::optional<long long> start = start_of(pid);
    return start && *start == pid_start;
}

namespace {
// Owner records are a few hundred bytes; claims carry their request (a megabyte at most).
constexpr std::uintmax_t MAX_RECORD_BYTES = 1024 * 1024;

// A record's name in its folder, the folder held: reached as every folder a job checked is
// (below a pin through the pinned descriptor, no link followed), so that every read, move
// and removal of the record is made in the folder it was judged in, never by a path that a
// swapped folder would send into another shot's. Not `ok()` when the folder cannot be
// opened (errno kept in `err`).
struct Place {
    held_folder::HeldFolder folder;
    std::string name;
    std::filesystem::path path;
    int err = 0;
    bool ok() const { return folder.is_open(); }
};

Place place_of(const std::filesystem::path& path) {
    Place at{{}, path.filename().string(), path};
    try {
        at.folder = held_folder::HeldFolder::open(path.parent_path());
    } catch (const std::filesystem::filesystem_error& e) {
        at.err = e.code().value() ? e.code().value() : EIO;
    } catch (const std::exception&) {
        at.err = EIO;
    }
    return at;
}

// A name beside `at`'s in the same held folder.
Place beside(const Place& at, const std::string& name) {
    Place other{{}, name, at.path.parent_path() / name, at.err};
    if (at.ok()) {
        const int fd = ::fcntl(at.folder.fd(), F_DUPFD_CLOEXEC, 0);
        if (fd >= 0) other.folder = held_folder::HeldFolder(fd, at.folder.path());
        else other.err = errno;
    }
    return other;
}

// The bytes of the record: opened without following a link or blocking, a regular file
// checked on the descriptor, read with the bound. None when it cannot be read (missing, a
// link, a FIFO or device, too long, a failed read).
// With `afresh`, read around the client's cached pages where the file system can (see
// small_file::read_small_file_afresh).
std::optional<std::string> record_bytes(const Place& at, bool afresh = false, int* failed = nullptr) {
    if (!at.ok()) return std::nullopt;
    if (failed) *failed = 0;
    try {
        const small_file::ClosesFd fd(held_folder::open_file_in(at.folder, at.name));
        std::unique_ptr<small_file::AlignedBlock> block;
        if (afresh && small_file::read_around_cache(fd.fd)) block = std::make_unique<small_file::AlignedBlock>();
        std::string out;
        char buf[8192];
        for (;;) {
            char* into = block ? block->data : buf;
            const ssize_t n = ::read(fd.fd, into, block ? small_file::AlignedBlock::SIZE : sizeof buf);
            if (n < 0 && errno == EINVAL && block && out.empty() && small_file::read_through_cache(fd.fd)) {
                block.reset();  // taken, but not for this file: read as any other
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                if (failed) *failed = errno;
                return std::nullopt;
            }
            if (n == 0) return out;
            out.append(into, static_cast<std::size_t>(n));
            if (out.size() > MAX_RECORD_BYTES) return std::nullopt;
        }
    } catch (const std::filesystem::filesystem_error& e) {
        if (failed) *failed = e.code().value();
        return std::nullopt;
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::optional<Json> parsed(const std::optional<std::string>& bytes) {
    if (!bytes) return std::nullopt;
    try {
        return json::loads(*bytes);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// A record's bytes and what they parse to. Bytes that do not parse may be what a network
// client cached of a record another host replaced: they are read again around that cache
// before they are taken for what the file holds.
struct RecordRead {
    std::optional<std::string> bytes;
    std::optional<Json> doc;
};
RecordRead read_record_at(const Place& at) {
    int failed = 0;
    RecordRead r{record_bytes(at, false, &failed), std::nullopt};
    // A handle gone stale under the read: the name was given to a newer record meanwhile.
    if (!r.bytes && failed == ESTALE) r.bytes = record_bytes(at, /*afresh=*/true);
    r.doc = parsed(r.bytes);
    // As a JSON state file is read: a few times more, until the bytes parse or two reads agree.
    for (int again = 0; again < 4 && r.bytes && !r.doc; ++again) {
        std::optional<std::string> next = record_bytes(at, /*afresh=*/true);
        if (!next || *next == *r.bytes) break;
        r.bytes = std::move(next);
        r.doc = parsed(r.bytes);
    }
    return r;
}

std::optional<Json> read_at(const Place& at) { return read_record_at(at).doc; }

// Whether anything stands at the name (no link followed); a look that fails otherwise
// counts as standing, as storage that cannot be reached is no absence.
bool stands(const Place& at) {
    if (!at.ok()) return at.err != ENOENT && at.err != ENOTDIR;
    struct stat st {};
    return ::fstatat(at.folder.fd(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 || errno != ENOENT;
}

int unlink_at(const Place& at) { return at.ok() ? ::unlinkat(at.folder.fd(), at.name.c_str(), 0) : -1; }

void move_no_replace(const Place& from, const Place& to) {
    if (!from.ok() || !to.ok())
        throw std::filesystem::filesystem_error("cannot rename", from.path, to.path,
                                                std::error_code(from.ok() ? to.err : from.err, std::generic_category()));
    safe_rename::rename_no_replace_at(from.folder.fd(), from.name, to.folder.fd(), to.name, from.path, to.path);
}

// The name under which the holder of the record `name` with `nonce` stages its next beat.
std::string staged_beat_name(const std::string& name, const std::string& nonce) {
    return "." + name + "." + nonce + ".beat";
}

// A holder stages its next beat beside its record between beats, so one that died leaves
// that file behind: whoever takes the record over takes the file with it. The nonce comes
// from the record, which anyone could have written: only a nonce as a holder makes it
// (hex digits) names a file, so that no record can lead the removal elsewhere.
void drop_staged_beat(const Place& at, const Json& judged) {
    const std::string nonce = owner_nonce(judged);
    if (nonce.empty() || nonce.size() > 64) return;
    if (!std::all_of(nonce.begin(), nonce.end(), [](char c) { return std::isxdigit(static_cast<unsigned char>(c)); }))
        return;
    unlink_at(beside(at, staged_beat_name(at.name, nonce)));
}

bool take_aside_at(const Place& at, const Place& aside, const Json& judged) {
    try {
        move_no_replace(at, aside);
    } catch (const std::exception&) {
        return false;
    }
    // A record that cannot be read is judged as null: it is the same while it stays so.
    if (read_at(aside).value_or(Json()) == judged) {
        drop_staged_beat(at, judged);
        return true;
    }
    // Another holder's record, written since it was judged: it goes back where it stood.
    try {
        move_no_replace(aside, at);
    } catch (const std::exception&) {
        unlink_at(aside);  // a newer record stands at its name already
    }
    return false;
}

}  // namespace

std::optional<Json> read_record(const std::filesystem::path& path) { return read_at(place_of(path)); }

namespace {

// Flushes a record's data (the open file `fd`); false with errno set when it cannot be.
bool flushed_record(int fd) {
    try {
        durable::flush_file(fd, "owner record");
        return true;
    } catch (const std::filesystem::filesystem_error& e) {
        errno = e.code().value();
        return false;
    }
}

// Flushes the names of the folder of `at` once a record there is gone, so that a cut
// does not bring back the record of a holder that has ended; a failure only leaves a
// record that its reader judges ended.
void flush_record_folder(const Place& at) {
    if (!at.ok()) return;
    try {
        durable::flush_folder(at.folder.fd(), at.folder.path());
    } catch (const std::exception&) {
    }
}

}  // namespace

int create_record(const std::filesystem::path& path, const std::filesystem::path& tmp, const std::string& text) {
    const Place at = place_of(path);
    const Place staged = tmp.parent_path() == path.parent_path() ? beside(at, tmp.filename().string()) : place_of(tmp);
    if (!at.ok()) return at.err;
    if (!staged.ok()) return staged.err;
    unlink_at(staged);
    const int fd = ::openat(staged.folder.fd(), staged.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                            0666);
    if (fd < 0) return errno;
    bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    int err = written ? 0 : (errno ? errno : EIO);
    // On disk before its name is: a cut must never leave an empty record at the name.
    if (written && !flushed_record(fd)) {
        written = false;
        err = errno ? errno : EIO;
    }
    if (::close(fd) != 0 && written) {
        written = false;
        err = errno;
    }
    // A network client may report a name that stands as another failure (sshfs gives
    // EPERM for any refused link): the link fails on a standing name all the same. When
    // the name is gone by the look after the refusal, it may have stood at the link and
    // been given up since: the link is tried again, a few times, before its failure counts.
    for (int attempt = 0; written && attempt < 4; ++attempt) {
        if (::linkat(staged.folder.fd(), staged.name.c_str(), at.folder.fd(), at.name.c_str(), 0) == 0) {
            err = 0;
            break;
        }
        err = errno;
        struct stat st {};
        if (err != EEXIST && ::fstatat(at.folder.fd(), at.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) err = EEXIST;
        if (err != EPERM) break;
    }
    unlink_at(staged);
    return written ? err : (err ? err : EIO);
}

bool take_aside(const std::filesystem::path& path, const std::filesystem::path& aside, const Json& judged) {
    const Place at = place_of(path);
    return take_aside_at(at, aside.parent_path() == path.parent_path() ? beside(at, aside.filename().string())
                                                                       : place_of(aside),
                         judged);
}

std::filesystem::path record_beside(const std::filesystem::path& folder) {
    return folder.parent_path() / (folder.filename().string() + ".owner.json");
}

// Removes the record at `path` while it carries `nonce`: moved aside and checked before it
// goes, as a process that stood still between its read and an unlink would remove the
// record of one that took it over meanwhile.
void remove_own_record(const std::filesystem::path& path, const std::string& nonce) noexcept {
    const Place at = place_of(path);
    std::optional<Json> record = read_at(at);
    // A read that fails while the name stands is tried again: a network client's glitch
    // would leave a lease that others must wait out.
    // Told by the error-code form: storage that cannot be reached is no absence, and the
    // removal runs from destructors, which must not raise.
    for (int retry = 0; retry < 3 && !record && stands(at); ++retry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        record = read_at(at);
    }
    if (owner_nonce(record) != nonce) return;
    const Place aside = beside(at, "." + at.name + "." + nonce + ".gone");
    if (take_aside_at(at, aside, *record) && unlink_at(aside) == 0) flush_record_folder(at);
}

std::string owner_nonce(const std::optional<Json>& record) {
    if (!record || !record->is_object()) return {};
    auto it = record->find("owner");
    return it == record->end() ? std::string() : Owner::read(*it).nonce;
}

std::string holder_text(const std::optional<Json>& record) {
    if (!record || !record->is_object() || !record->contains("owner")) return "nobody";
    const Owner who = Owner::read(record->at("owner"));
    return "host " + (who.host.empty() ? std::string("?") : who.host) + ", pid " + std::to_string(who.pid);
}

bool StillClock::take(const std::string& look, bool readable, double started, double ended) {
    if (!readable) {
        // Nothing was read: what it reads now is not known, only that the judge was blind.
        still_ = 0;
        looked_at_ = ended;
        return false;
    }
    const bool changed = !looked_ || look != look_;
    if (changed || ended - started > slow_look_) still_ = 0;
    else if (const double gap = ended - looked_at_; gap <= blind_gap_) still_ += gap;
    look_ = look;
    looked_ = true;
    looked_at_ = ended;
    return changed;
}

namespace {

double steady_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

Stillness watch(const std::filesystem::path& path, const Json& record, bool readable, double started, double ended,
                double blind_gap) {
    struct Seen {
        StillClock clock;
        bool changed = false;
    };
    static std::mutex mutex;
    static std::map<std::string, Seen> seen;
    std::lock_guard<std::mutex> hold(mutex);
    auto [it, fresh] = seen.try_emplace(path.string(), Seen{StillClock(TAKEOVER_SECONDS / 4, blind_gap)});
    if (it->second.clock.take(readable ? record.dump() : std::string(), readable, started, ended) && !fresh)
        it->second.changed = true;
    return {it->second.clock.still_seconds(), it->second.changed};
}

}  // namespace

Stillness watch_record(const std::filesystem::path& path, const Json& record) {
    const double now = steady_seconds();
    return watch(path, record, true, now, now, std::numeric_limits<double>::infinity());
}

Stillness read_and_watch(const std::filesystem::path& path, Json& record, double blind_gap) {
    const double started = steady_seconds();
    const Place at = place_of(path);
    const auto [bytes, read] = read_record_at(at);
    // The storage answered when the record's bytes came back, though they are no record
    // (empty, cut short, not JSON): that is a look at a damaged record, which stands still
    // while it stays so and is waited out, not a look that failed. Only a read the storage
    // did not answer restarts the count.
    const bool readable = bytes.has_value() || !stands(at);
    record = read.value_or(Json());
    return watch(path, record, readable, started, steady_seconds(), blind_gap);
}

RecordKeeper::RecordKeeper(std::filesystem::path path, std::function<std::string(long long)> text, std::string nonce,
                           double period, Clock::time_point written, double takeover)
    : path_(std::move(path)),
      text_(std::move(text)),
      nonce_(std::move(nonce)),
      period_(period),
      written_(written),
      takeover_(takeover) {
    thread_ = std::thread([this] { keep(); });
}

bool RecordKeeper::lost() const {
    std::lock_guard<std::mutex> hold(mutex_);
    return lost_;
}

RecordKeeper::~RecordKeeper() {
    {
        std::lock_guard<std::mutex> hold(mutex_);
        ending_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
}

namespace {

// Exchanges what stands at the names `a` and `b` (one folder, held) in one step; 0, or the
// error (EINVAL or ENOSYS where the file system has no exchange: many FUSE layers, NFS).
int exchange_at(const Place& a, const Place& b) {
    if (!a.ok() || !b.ok()) return a.ok() ? b.err : a.err;
    return ::renameat2(a.folder.fd(), a.name.c_str(), b.folder.fd(), b.name.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
}

// Puts back at `at` the record that a beat's exchange brought out to `staged` (another's,
// or one that is no record of this holder's): what the exchange put at `at` goes back out.
// Should a newer record have replaced it meanwhile, that newer one stands, and the older one
// brought out goes.
void put_back(const Place& staged, const Place& at, const std::string& nonce) {
    if (const int err = exchange_at(staged, at); err == ENOENT) {
        // The name was emptied meanwhile (this beat taken aside): the other's goes back
        // unless a record stands there by now.
        try {
            move_no_replace(staged, at);
            return;
        } catch (const std::exception&) {
        }
    } else if (err == 0 && owner_nonce(read_at(staged)) != nonce) {
        exchange_at(staged, at);
    }
    unlink_at(staged);
}

}  // namespace

void RecordKeeper::keep() {
    // The beats go into the folder the record stood in when the keeping began, held: one
    // moved aside and its name linked elsewhere keeps its own record beating, and no other.
    Place at = place_of(path_);
    Place tmp = beside(at, staged_beat_name(at.name, nonce_));
    long long beat = 0;
    // The start of the write that last changed the record: no one who judges it by its
    // change takes it over before `takeover_` seconds past it, on a clock that runs as
    // this one does.
    Clock::time_point changed = written_;
    const auto late = [&] {
        return Clock::now() - changed >= std::chrono::duration<double>(takeover_ - 1.0);
    };
    // Whether the file system exchanges two names in one step; found out at the first beat.
    bool exchanges = true;
    // The next beat waits written and flushed under the hidden name from the moment the
    // last one landed: a flush held up behind a loaded disk has the whole period, and the
    // beat itself is a rename. Flushed before it replaces the record: a cut after the
    // rename must find the beat whole, never an empty record.
    bool staged = false;
    const auto stage = [&] {
        unlink_at(tmp);
        const int fd = ::openat(tmp.folder.fd(), tmp.name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                                0666);
        if (fd < 0) return false;
        const std::string body = text_(++beat);
        const bool ok = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size()) && flushed_record(fd);
        if (::close(fd) != 0 || !ok) {
            unlink_at(tmp);
            return false;
        }
        return true;
    };
    // The lock is held through each beat's look and rename: lost() waits for one on its way.
    std::unique_lock<std::mutex> hold(mutex_);
    const auto give_up = [&](bool lost) {
        if (staged) unlink_at(tmp);
        lost_ = lost;
    };
    Clock::time_point next = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                                std::chrono::duration<double>(period_));
    for (;;) {
        if (!staged && at.ok()) {
            hold.unlock();
            staged = stage();
            hold.lock();
        }
        if (wake_.wait_until(hold, next, [this] { return ending_; })) return give_up(false);
        next = Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(period_));
        if (!at.ok()) {  // its folder could not be opened when the keeping began
            at = place_of(path_);
            tmp = beside(at, staged_beat_name(at.name, nonce_));
            if (!at.ok()) continue;
        }
        if (!staged) {
            hold.unlock();
            staged = stage();
            hold.lock();
            if (ending_) return give_up(false);
            if (!staged) continue;
        }
        const std::optional<Json> record = read_at(at);
        if (record && owner_nonce(record) != nonce_) return give_up(true);
        if (!record) {
            // Unreadable for a moment, or moved aside by one who judges it and puts it
            // back: the next beat reads again. Found gone past the lease, it may have been
            // taken over and given up meanwhile.
            if (late() && !stands(at)) return give_up(true);
            continue;
        }
        const Clock::time_point start = Clock::now();
        if (exchanges) {
            // What comes out at the hidden name is what stood at the record's as this beat
            // landed, however long this process stood still since its look: this holder's
            // own record means nobody took it over, so a beat made late by a slow disk or a
            // starved thread keeps the hold; another's goes back untouched.
            const int err = exchange_at(tmp, at);
            if (err == 0) {
                staged = false;
                if (owner_nonce(read_at(tmp)) == nonce_) {
                    unlink_at(tmp);
                    changed = start;
                    continue;
                }
                put_back(tmp, at, nonce_);
                return give_up(true);
            }
            if (err == ENOENT) {
                if (!stands(tmp)) {  // the staged beat is gone: written again at the next beat
                    staged = false;
                    continue;
                }
                // The record's name stands empty: taken aside by one who judged it. Past the
                // lease, it may have been taken over and given up meanwhile.
                if (late()) return give_up(true);
                continue;
            }
            if (err != EINVAL && err != ENOSYS) continue;
            exchanges = false;
        }
        // A file system without an exchange: past the lease since the last change, the
        // record may be another's by now, whatever the read above found, and this beat would
        // put this holder's back.
        if (late()) return give_up(true);
        if (::renameat(tmp.folder.fd(), tmp.name.c_str(), at.folder.fd(), at.name.c_str()) != 0) continue;
        staged = false;
        // Stood still inside the rename, it may have landed over another's record.
        if (late()) return give_up(true);
        changed = start;
    }
}

namespace {

// Whether the lock record at `path`, read as `record` (null when its bytes are no JSON),
// can never be what a holder wrote or what a read of it through a passing glitch gives: a
// whole document that names no owner in any form a release wrote ({"owner": 7}, [], a
// number), or bytes that are no beginning of a record (text without its opening brace).
// Empty bytes, zeros and a record cut short may be a live holder's record read through a
// network client's glitch; a record that cannot be read at all is no such look either.
bool never_an_owners(const std::filesystem::path& path, const Json& record) {
    if (!record.is_null()) {
        const Owner who = owner_of(record);
        return who.session.empty() && who.host.empty() && who.pid == 0;
    }
    const std::optional<std::string> read = record_bytes(place_of(path));
    if (!read) return false;
    const std::string& bytes = *read;
    const std::size_t first = bytes.find_first_not_of(std::string_view(" \t\r\n\0", 5));
    if (first == std::string::npos) return false;
    return bytes[first] != '{';
}

}  // namespace

RecordLock::RecordLock(std::filesystem::path path) : path_(std::move(path)), self_(Owner::of_this_process()) {
    namespace fs = std::filesystem;
    self_.nonce = random_hex();
    const fs::path tmp = path_.parent_path() / ("." + path_.filename().string() + "." + self_.session + ".tmp");
    const fs::path aside = path_.parent_path() / ("." + path_.filename().string() + "." + self_.session + ".stale");
    auto text = [owner = self_.to_json()](long long beat) { return beat_text(owner, beat); };
    using clock = std::chrono::steady_clock;
    clock::time_point written;
    bool said = false;
    for (;;) {
        written = clock::now();
        const int err = create_record(path_, tmp, text(0));
        if (err == 0) break;
        if (err != EEXIST)
            throw fs::filesystem_error("cannot take the lock", path_, std::error_code(err, std::generic_category()));
        const Place at = place_of(path_);
        if (!stands(at)) continue;  // given up meanwhile
        Json now;
        const Stillness seen = read_and_watch(path_, now, TAKEOVER_SECONDS);
        const Owner holder = Owner::read(now.is_object() ? now.value("owner", Json()) : Json());
        const bool never = holder.session.empty() && never_an_owners(path_, now);
        const bool stale = holder.known_ended() || seen.still_seconds > (never ? NEVER_AN_OWNERS_SECONDS : STALE_SECONDS);
        if (const Place taken = beside(at, aside.filename().string()); stale && take_aside_at(at, taken, now)) {
            unlink_at(taken);
            continue;
        }
        // A record that names no owner (empty, cut short, not JSON) may be a live holder's
        // read through a client's passing glitch: it is waited out like a holder that
        // stands still, and said, so that the wait is not taken for a hang. One that can
        // never be an owner's is waited out for NEVER_AN_OWNERS_SECONDS alone.
        if (!said && holder.session.empty()) {
            said = true;
            logging::get_logger("backend.process_owner")
                .warning("the lock record %s names no owner (it cannot be read as one); it is taken over once it "
                         "has stood unchanged for %.0f s",
                         path_.string(), never ? NEVER_AN_OWNERS_SECONDS : STALE_SECONDS);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    keeper_ = std::make_unique<RecordKeeper>(path_, text, self_.nonce, BEAT_SECONDS, written);
}

void RecordLock::check_held(const std::string& what) const {
    // First, as its late beat may have put this lock's record back over another's.
    if (keeper_->lost())
        throw LostHold(what + ": this process stood still past its lease on the lock " + path_.string() +
                       ", which another may have taken over meanwhile (now held by " +
                       holder_text(read_record(path_)) + "); nothing was written");
    std::optional<Json> record = read_record(path_);
    // A read that fails is tried again before it counts: a network client's glitch is no loss.
    for (int retry = 0; retry < 3 && !record; ++retry) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        record = read_record(path_);
    }
    if (owner_nonce(record) == self_.nonce) return;
    throw LostHold(what + ": the lock " + path_.string() + " was taken over while this process stood still past " +
                   "its lease (now held by " + holder_text(record) + "); nothing was written");
}

RecordLock::~RecordLock() {
    keeper_.reset();
    remove_own_record(path_, self_.nonce);
}

}  // namespace tsy::process_owner

namespace tsy::process_owner {

Owner owner_of(const Json& record) {
    if (record.is_object()) {
        auto it = record.find("owner");
        if (it != record.end() && it->is_object()) return Owner::read(*it);
    }
    return Owner::read(record);
}

std::optional<Standing> folder_standing(const std::filesystem::path& folder, Json* judged) {
    const std::filesystem::path path = record_beside(folder);
    Json record;
    const Stillness seen = read_and_watch(path, record);
    if (judged) *judged = record;
    if (record.is_null()) return std::nullopt;
    const Owner who = owner_of(record);
    if (who.known_ended()) return Standing::gone;
    if (who.known_alive()) return Standing::live;
    if (seen.still_seconds > RecordLock::STALE_SECONDS) return Standing::gone;
    return seen.seen_change ? Standing::live : Standing::undecided;
}

bool remove_settled_folder(const std::filesystem::path& folder, const Json& judged,
                           const std::function<void(const std::filesystem::path&)>& remove) {
    // The record, its aside name and the folder are judged, moved and removed in the one
    // folder that holds them, held: a parent swapped for a link to another shot's has none of
    // that shot's folders or records touched.
    const Place record = place_of(record_beside(folder));
    const Place aside = beside(record, "." + record.name + "." + random_hex(16) + ".settling");
    const Place self = beside(record, folder.filename().string());
    if (!take_aside_at(record, aside, judged)) return false;
    const auto put_back = [&] { ::renameat(aside.folder.fd(), aside.name.c_str(), record.folder.fd(), record.name.c_str()); };
    try {
        if (remove) remove(folder);
        else held_folder::remove_tree_at(self.folder.fd(), self.name);
    } catch (...) {
        put_back();
        throw;
    }
    if (stands(self)) {
        put_back();  // the folder stays with its record, for the next sweep
        return false;
    }
    unlink_at(aside);
    return true;
}

FolderRecord::FolderRecord(const std::filesystem::path& folder)
    : path_(record_beside(folder)), self_(Owner::of_this_process()) {
    // The record and its beats reach the folder it stood in when it was made, through that
    // folder held open, even when the folder is moved aside and its name linked elsewhere.
    parent_ = ::open(path_.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (parent_ >= 0 && ::access("/proc/self/fd", X_OK) == 0)
        path_ = std::filesystem::path("/proc/self/fd") / std::to_string(parent_) / path_.filename();
    self_.nonce = random_hex();
    const auto written = RecordKeeper::Clock::now();
    try {
        atomic_io::write_text(path_, beat_text(self_.to_json(), 0));
    } catch (...) {
        if (parent_ >= 0) ::close(parent_);
        throw;
    }
    keeper_ = std::make_unique<RecordKeeper>(
        path_, [owner = self_.to_json()](long long beat) { return beat_text(owner, beat); }, self_.nonce,
        RecordLock::BEAT_SECONDS, written);
}

FolderRecord::~FolderRecord() {
    keeper_.reset();
    if (!leave_) remove_own_record(path_, self_.nonce);
    if (parent_ >= 0) ::close(parent_);
}

bool FolderRecord::held() const {
    if (keeper_ && keeper_->lost()) return false;
    return owner_nonce(read_record(path_)) == self_.nonce;
}

void FolderRecord::leave() {
    keeper_.reset();
    leave_ = true;
}

}  // namespace tsy::process_owner
