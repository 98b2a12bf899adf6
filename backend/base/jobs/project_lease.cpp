#include "backend/base/jobs/project_lease.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "backend/base/core/fs_util.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/small_file.h"

namespace tsy::project_lease {

namespace fs = std::filesystem;

namespace {

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("backend.project_lease");
    return logger;
}

// A lease record is a few hundred bytes; anything larger is no lease.
constexpr std::uintmax_t MAX_RECORD_BYTES = 64 * 1024;

Holder this_process(std::string request) {
    Holder self;
    static_cast<process_owner::Owner&>(self) = process_owner::Owner::of_this_process();
    self.request = std::move(request);
    return self;
}

std::optional<Holder> read_record(const fs::path& path) {
    try {
        const Json doc = json::loads(small_file::read_small_file(path, MAX_RECORD_BYTES, false, "project lease"));
        return Holder::from_record(doc);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

}  // namespace

std::string Holder::text() const {
    return "\"" + request + "\" (host " + (host.empty() ? std::string("?") : host) + ", pid " + std::to_string(pid) +
           ")";
}

std::optional<Holder> Holder::from_record(const Json& record) {
    if (!record.is_object()) return std::nullopt;
    const auto owner = record.find("owner");
    if (owner == record.end() || !owner->is_object()) return std::nullopt;
    Holder h;
    static_cast<process_owner::Owner&>(h) = process_owner::Owner::read(*owner);
    if (h.session.empty()) return std::nullopt;
    if (auto it = record.find("request"); it != record.end() && it->is_string()) h.request = it->get<std::string>();
    return h;
}

namespace {

// A holder on this kernel is judged from here: it is alive, or its lease is taken over. One
// on another machine (a farm node, or the machine a copied project came from) is not, so
// the refusal says how to let its lease go when that job runs no more.
std::string busy_text(const fs::path& project, const Holder& holder) {
    std::string text = "the project in " + project.string() + " is busy: the job " + holder.text() +
                       " is writing it; run this job again once that one has ended";
    if (!holder.known_alive())
        text += ". That job cannot be checked from this machine: if it no longer runs (a copy of a project "
                "that a farm job was writing keeps its lease), remove the lease file " +
                (project / PROJECT_LEASE).string() + " and run this job again";
    return text;
}

}  // namespace

ProjectBusy::ProjectBusy(const fs::path& project, Holder holder)
    : RuzevuzidError(busy_text(project, holder)), holder_(std::move(holder)) {}

std::optional<Holder> read_holder(const fs::path& project) { return read_record(project / PROJECT_LEASE); }

ProjectLease::ProjectLease(const fs::path& project, std::string request)
    : path_(project / PROJECT_LEASE), self_(this_process(std::move(request))) {
    const auto unreachable = [this](int err) {
        return Error("cannot take the project lease " + path_.string() + ": " + std::strerror(err) +
                     "; the project's storage cannot be reached now: run this job again once it can");
    };
    self_.nonce = process_owner::random_hex();
    // The beat count changes the record at every refresh: the farm's sessions, which find
    // no heartbeat of this job in their inbox, judge it live while its lease changes.
    auto record = [request = self_.request, owner = self_.to_json()](long long beat) {
        Json doc = Json::object();
        doc["request"] = request;
        doc["owner"] = owner;
        doc["beat"] = beat;
        return json::dumps(doc);
    };
    const std::string text = record(0);
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Written whole under a hidden name of its own, then linked in: the link fails
        // while a lease stands.
        const fs::path tmp = project / ("." + std::string(PROJECT_LEASE) + "." + self_.session + ".tmp");
        const auto written = process_owner::RecordKeeper::Clock::now();
        const int err = process_owner::create_record(path_, tmp, text);
        if (err == 0) {
            held_ = true;
            keeper_ =
                std::make_unique<process_owner::RecordKeeper>(path_, record, self_.nonce, BEAT_SECONDS, written);
            return;
        }
        // Storage that cannot be reached now is no folder without room for a lease: the job
        // is not let through to write a project another job may hold.
        if (fs_util::unreachable(err)) throw unreachable(err);
        if (err != EEXIST) {
            log().warning("cannot write the project lease %s (%s): the job runs without it", path_.string(),
                          std::strerror(err));
            return;
        }
        struct stat st {};
        if (::lstat(path_.c_str(), &st) != 0) {
            if (fs_util::unreachable(errno)) throw unreachable(errno);
            continue;  // given up meanwhile: try again
        }
        const std::optional<Json> read = process_owner::read_record(path_);
        // A lease that stands but cannot be read now is no record of nobody's, to take over.
        if (!read)
            if (const int failed = fs_util::unreachable_at(path_)) throw unreachable(failed);
        const Json judged = read.value_or(Json());
        const std::optional<Holder> held = Holder::from_record(judged);
        if (held && !held->known_ended()) throw ProjectBusy(project, *held);
        // Its holder is gone, or the record is none: moved aside under a name of this
        // job's own, checked to be the lease judged (by its content: an inode number
        // tells nothing on a network file system), and removed.
        const fs::path aside = project / ("." + std::string(PROJECT_LEASE) + "." + self_.session + ".stale");
        if (!process_owner::take_aside(path_, aside, judged)) continue;
        held_folder::remove_file_at(aside);
        log().warning("project lease %s of %s taken over: its holder has ended", path_.string(),
                      held ? held->text() : std::string("an unreadable record"));
    }
    if (const std::optional<Holder> held = read_record(path_)) throw ProjectBusy(project, *held);
    Holder unknown;
    unknown.request = "?";
    throw ProjectBusy(project, std::move(unknown));
}

ProjectLease::~ProjectLease() { release(); }

void ProjectLease::release() noexcept {
    try {
        keeper_.reset();
        if (!held_) return;
        held_ = false;
        // Moved aside and checked first: a holder that stood still between reading its lease
        // and removing it would remove the lease of a job that took the project over meanwhile.
        process_owner::remove_own_record(path_, self_.nonce);
        if (process_owner::owner_nonce(process_owner::read_record(path_)) == self_.nonce)
            log().warning("could not give up the project lease %s", path_.string());
    } catch (const std::exception& e) {
        try {
            log().warning("could not give up the project lease %s: %s", path_.string(), e.what());
        } catch (...) {
        }
    } catch (...) {
    }
}

std::string ProjectLease::why_lost() const {
    std::lock_guard<std::mutex> hold(check_mutex_);
    if (!why_lost_.empty() || !held_) return why_lost_;
    // First, as its late beat may have put this job's record back over another's.
    if (keeper_ && keeper_->lost()) {
        why_lost_ = "this job stood still past its lease on the project " + path_.parent_path().string() +
                    " (its storage hung, or the job was frozen), and another job may have taken the project over "
                    "meanwhile (its lease " + path_.string() + " is now held by " +
                    process_owner::holder_text(process_owner::read_record(path_)) + ")";
        return why_lost_;
    }
    // A look of the last moments does between a job's writes.
    const auto now = std::chrono::steady_clock::now();
    if (checked_at_ != std::chrono::steady_clock::time_point{} && now - checked_at_ < std::chrono::milliseconds(200))
        return {};
    const std::optional<Json> record = process_owner::read_record(path_);
    if (!record) {
        std::error_code ec;
        // Unreadable for a moment (a file server restarting): confirms nothing, loses nothing.
        if (fs::symlink_status(path_, ec).type() != fs::file_type::not_found) return {};
        why_lost_ = "its project lease " + path_.string() + " is gone: another job may write the project";
        return why_lost_;
    }
    if (process_owner::owner_nonce(record) != self_.nonce) {
        const std::optional<Holder> other = Holder::from_record(*record);
        why_lost_ = "its project lease " + path_.string() + " is held by " +
                    (other ? "the job " + other->text() : std::string("a record that names no job")) + " now";
        return why_lost_;
    }
    checked_at_ = now;
    return {};
}

}  // namespace tsy::project_lease
