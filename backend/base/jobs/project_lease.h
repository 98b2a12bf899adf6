#pragma once
// One writing job per project, whoever starts it. The file PROJECT_LEASE in the project
// folder names the job that writes the project and the process that runs it; the render
// farm's sessions write the same file, in the same form, for the requests they run, so an
// application's job and a farm request never write one project at once.
//
// The record: {"request": the job's name, "owner": {"host", "pid", "session", "boot",
// "pid_ns", "pid_start", "nonce"}, "beat": a count the application's job raises every
// few seconds while it runs} (a farm session's record has no "beat": its heartbeat is
// in its inbox). It is written whole under a hidden name and linked into place,
// so taking it is exclusive and a reader never meets half a record. A holder whose
// process has ended on this machine (same boot and process namespace, and no process with
// its pid and start time) is gone, and its lease is taken over; a holder on another machine
// cannot be judged from here and counts as live.
#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/base/jobs/process_owner.h"

namespace tsy::project_lease {

inline constexpr std::string_view PROJECT_LEASE = ".renderhost.lease";

// Who holds a lease, as its record names it: the job's name and its process.
struct Holder : process_owner::Owner {
    std::string request{};

    // "<request>" (host <host>, pid <pid>)
    std::string text() const;
    // None for a record that is no lease.
    static std::optional<Holder> from_record(const Json& record);
};

// Another job holds the project's lease.
class ProjectBusy : public RuzevuzidError {
public:
    ProjectBusy(const std::filesystem::path& project, Holder holder);
    const Holder& holder() const { return holder_; }

private:
    Holder holder_;
};

// Another running job holds something this job must write (a layer's in-flight track
// folder): nothing was written for it, and it can run once that job ends. Its text is the
// refusal's own, and it reads as the Error it is.
class HeldByAnotherJob : public Error {
public:
    using Error::Error;
};

// The lease this process holds for one job, given up when the object goes.
class ProjectLease {
public:
    // Takes the lease of `project` for the job `request`; a lease whose holder is gone is
    // taken over. Raises ProjectBusy while another live job holds it. A project folder in
    // which no lease can be written (missing, read-only) is let through without one: the
    // job then fails or runs on its own. Storage that cannot be reached now (EIO, ENOTCONN,
    // ESTALE, ETIMEDOUT) lets nothing through: Error naming the lease and the failure.
    ProjectLease(const std::filesystem::path& project, std::string request);
    ~ProjectLease();
    ProjectLease(const ProjectLease&) = delete;
    ProjectLease& operator=(const ProjectLease&) = delete;

    // Whether the lease file is this job's.
    bool held() const { return held_; }
    const Holder& self() const { return self_; }
    // Gives the lease up now (a program about to end by a signal, which runs no
    // destructor, gives it up first); nothing once it is given up. Never raises: storage
    // that cannot be reached leaves the lease standing, for others to judge by its
    // stillness.
    void release() noexcept;
    // Why this job may no longer write its project, "" while it may (and for a job let
    // through without a lease): its beat stood still past the time others wait before
    // they take a lease over (its storage hung, or it was frozen), or the lease names
    // another job now. A look that cannot read the lease says nothing either way. Once
    // lost, it stays lost.
    std::string why_lost() const;

    // How often the holder rewrites its record with a new beat count, so that hosts that
    // cannot see its process judge it live by the record's change.
    static constexpr double BEAT_SECONDS = 2.0;

private:
    std::filesystem::path path_;
    Holder self_;
    bool held_ = false;
    std::unique_ptr<process_owner::RecordKeeper> keeper_;
    mutable std::mutex check_mutex_;
    mutable std::string why_lost_{};
    mutable std::chrono::steady_clock::time_point checked_at_{};
};

// The lease record of `project`, when there is one that can be read.
std::optional<Holder> read_holder(const std::filesystem::path& project);

}  // namespace tsy::project_lease
