// The farm and the application on two hosts that mount one export through a network file
// system client: an sshd on a loopback port that the fixture starts with a key pair of its
// own, two sshfs mounts of one exported folder, and each host's processes in their own
// UTS, pid and mount namespaces, where the host's mount stands at one shared path, as on
// a farm. The test itself reads and writes the export directly, as the file server would.
// Every daemon, client, mount and host the fixture starts is registered with the test
// program's watchdog (AtExit), so a run stopped at any moment leaves none of them behind,
// and a run finds what an earlier killed one left and clears it first.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/subprocess.h"
#include "backend/base/core/json_state.h"
#include "backend/base/jobs/project_lease.h"
#include "backend/base/tests/leftovers.h"
#include "cli/renderhost/renderhost.h"
#include "cli/renderhost/tests/support.h"

namespace shared_storage_test {

using namespace renderhost_test;
namespace sp = tsy::subprocess;
using namespace std::chrono_literals;
using tsy::testing::AtExit;

bool wait_for(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(50ms);
    }
    return true;
}

std::string slurp(const fs::path& p) {
    std::ifstream in(p);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// The pid namespace of a process, "" once it is gone.
std::string pid_ns_of(pid_t pid) {
    std::error_code ec;
    const fs::path link = fs::read_symlink("/proc/" + std::to_string(pid) + "/ns/pid", ec);
    return ec ? std::string() : link.string();
}

// The pid namespace held open as `fd`.
std::string pid_ns_of_fd(int fd) {
    std::error_code ec;
    const fs::path link = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? std::string() : link.string();
}

// The processes in the pid namespace `ns` (seen from outside it).
std::vector<pid_t> processes_in(const std::string& ns) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const pid_t pid = std::stoi(name);
        if (pid_ns_of(pid) == ns) out.push_back(pid);
    }
    return out;
}

// One simulated host: a process tree in namespaces of its own, its output in files.
struct Host {
    sp::Child child;
    fs::path out, err;
    std::string ns;
    // The host's pid namespace held open, so that its number, by which its processes are
    // found, is not given to a namespace made after the host's has ended (the kernel
    // reuses them at once): a signal meant for this host never reaches another test's.
    int ns_fd = -1;

    Host() = default;
    Host(const Host&) = delete;
    Host& operator=(const Host&) = delete;
    ~Host() {
        if (ns_fd >= 0) ::close(ns_fd);
    }

    std::optional<int> wait(std::chrono::seconds limit = 30s) { return child.wait(limit); }
    std::string log() const { return slurp(out) + slurp(err); }
    // Every process of the host at once.
    void signal_all(int sig) const {
        for (pid_t pid : processes_in(ns)) ::kill(pid, sig);
    }
    // The host's processes whose program name begins with `program`.
    void signal_program(const std::string& program, int sig) const {
        for (pid_t pid : processes_in(ns))
            if (program_of(pid).starts_with(program.substr(0, 15))) ::kill(pid, sig);
    }
    static std::string program_of(pid_t pid) {
        std::string comm = slurp("/proc/" + std::to_string(pid) + "/comm");
        while (!comm.empty() && comm.back() == '\n') comm.pop_back();
        return comm;
    }
};

// An sshd and two mounts of its export, shared by every case of the file.
class SharedStorage : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        try {
            skip_reason_ = prepare();
        } catch (const std::exception& e) {
            skip_reason_ = std::string("the shared storage cannot be set up: ") + e.what();
        }
        if (!skip_reason_.empty()) tear_down_mounts();
    }
    static void TearDownTestSuite() { tear_down_mounts(); }

    void SetUp() override {
        if (!skip_reason_.empty()) GTEST_SKIP() << skip_reason_;
        // Each case has a folder of its own in the export.
        static int n = 0;
        name_ = "case" + std::to_string(++n);
        fs::create_directories(exported());
        fs::create_directories(exported() / "inbox");
    }
    void TearDown() override {
        unstall();
        uncut();
        for (auto& h : hosts_) {
            h->signal_all(SIGCONT);
            if (h->child.running()) {
                h->child.kill();
                h->wait(10s);
            }
            AtExit::forget_group(h->child.pid());
        }
    }

    // The case's folder as the hosts name it, and as the file server has it.
    fs::path shared() const { return root() / "shared" / name_; }
    fs::path exported() const { return root() / "export" / name_; }
    // The case's folder as the test itself reaches it through the mount `mount` ("a" or "b").
    fs::path through(const std::string& mount) const { return root() / mount / name_; }
    fs::path local(const fs::path& shared_path) const {
        return exported() / fs::relative(shared_path, shared());
    }

    // Starts `argv` on a new host named `hostname` whose mount is `mount` ("a" or "b").
    Host& start_host(const std::string& hostname, const std::string& mount, std::vector<std::string> argv,
                     const std::map<std::string, std::string>& more_env = {}) {
        auto h = std::make_unique<Host>();
        const std::string tag = hostname + std::to_string(hosts_.size());
        h->out = root() / ("out." + name_ + "." + tag);
        h->err = root() / ("err." + name_ + "." + tag);
        const int out = ::open(h->out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int err = ::open(h->err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        std::vector<std::string> args = {
            "unshare", "--uts", "--pid", "--fork", "--kill-child", "--mount-proc", "--propagation", "private",
            // The host's programs run under a shell that is the namespace's first process:
            // the first process of a pid namespace takes no signal it does not handle.
            "sh", "-c", "mount --bind \"$1\" \"$2\" && hostname \"$3\" && shift 3 && \"$@\" & wait $!", "host",
            (root() / mount).string(), (root() / "shared").string(), hostname};
        args.insert(args.end(), argv.begin(), argv.end());
        sp::Environ env = sp::current_environ();
        env["XDG_DATA_HOME"] = (root() / ("data." + tag)).string();
        for (const auto& [key, value] : more_env) env[key] = value;
        h->child = sp::spawn({.argv = args,
                              .env = env,
                              .stdout_mode = sp::Stdio::fd,
                              .stderr_mode = sp::Stdio::fd,
                              .stdout_fd = out,
                              .stderr_fd = err,
                              .search_path = true});
        // The host's first process leads the group of every process of the host.
        AtExit::kill_group(h->child.pid());
        ::close(out);
        ::close(err);
        // The host's namespace once its first process has entered it.
        const std::string own = pid_ns_of(::getpid());
        wait_for(
            [&] {
                for (pid_t pid : processes_in_children(h->child.pid())) {
                    const int fd = ::open(("/proc/" + std::to_string(pid) + "/ns/pid").c_str(), O_RDONLY | O_CLOEXEC);
                    if (fd < 0) continue;
                    if (const std::string ns = pid_ns_of_fd(fd); !ns.empty() && ns != own) {
                        h->ns = ns;
                        h->ns_fd = fd;
                        break;
                    }
                    ::close(fd);
                }
                return !h->ns.empty();
            },
            5s);
        hosts_.push_back(std::move(h));
        return *hosts_.back();
    }
    Host& serve_on(const std::string& hostname, const std::string& mount, std::vector<std::string> more = {}) {
        std::vector<std::string> args = {RENDERHOST_SCRIPTED, "--inbox", (shared() / "inbox").string(), "--poll",
                                         "0.1"};
        args.insert(args.end(), more.begin(), more.end());
        return start_host(hostname, mount, args);
    }

    // A scripted request dropped whole onto the export, the way the farm back end drops it.
    fs::path drop(const std::string& id, Json task) {
        const fs::path dir = shared() / "jobs" / id;
        fs::create_directories(local(dir));
        task["task_id"] = id;
        task["task_type"] = "scripted";
        task["record"] = (shared() / "runs").string();
        write_file(local(dir / "task.json"), tsy::json::dumps(task));
        const fs::path hidden = exported() / "inbox" / ("." + id + ".tmp");
        write_file(hidden, tsy::json::dumps(Json{{"job_id", id}, {"job_dir", dir.string()},
                                                 {"task_file", (dir / "task.json").string()}}));
        fs::rename(hidden, exported() / "inbox" / (id + ".json"));
        return local(dir);
    }
    int runs_of(const std::string& id) const {
        std::istringstream in(slurp(exported() / "runs"));
        int n = 0;
        for (std::string line; std::getline(in, line);) n += line == id;
        return n;
    }

    // A project of three small frames made by host a; its folder as the hosts name it.
    fs::path small_project() {
        const fs::path plates = exported() / "plates" / "shot";
        fs::create_directories(plates);
        for (int i = 1; i <= 3; ++i)
            EXPECT_TRUE(cv::imwrite((plates / ("shot." + std::to_string(1000 + i) + ".png")).string(),
                                    cv::Mat(24, 32, CV_8UC3, cv::Scalar(30 * i, 80, 120))));
        Host& made = start_host("hosta", "a",
                                {TESSALY_APP, "create-project", (shared() / "plates" / "shot").string(), "--dest",
                                 shared().string(), "--quiet"});
        EXPECT_EQ(made.wait(60s), std::optional<int>(0)) << made.log();
        const std::string out = slurp(made.out);
        if (out.find('\n') == std::string::npos) ADD_FAILURE() << "no project made: " << made.log();
        return out.substr(0, out.find('\n'));
    }

    std::string logs() const {
        std::string all;
        for (const auto& h : hosts_) all += "--- " + h->out.filename().string() + "\n" + h->log();
        return all;
    }

    // Stalls the mount `mount` ("a" or "b") as a stalled file server does: its client
    // stops, and every call on the mount waits until unstall().
    void stall(const std::string& mount) {
        for (std::size_t i = 0; i < mounts_.size(); ++i) {
            if (mounts_[i].filename() != mount) continue;
            ::kill(clients_[i]->pid(), SIGSTOP);
            stalled_.push_back(clients_[i]->pid());
        }
        ASSERT_FALSE(stalled_.empty()) << "no client of mount " << mount << " found";
    }
    void unstall() {
        for (pid_t pid : stalled_) ::kill(pid, SIGCONT);
        stalled_.clear();
    }

    // Cuts the mount `mount` from the file server as a network cut does: its connection
    // drops and no new one can be made (the listener is gone), so that every call on the
    // mount fails until uncut(), when the client connects again at its next call.
    void cut(const std::string& mount) {
        end_sshd();
        bool dropped = false;
        const std::string log = (root() / ("ssh." + mount + ".log")).string();
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            const pid_t pid = std::stoi(name);
            std::string cmdline = slurp(entry.path() / "cmdline");
            std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
            if (Host::program_of(pid) == "ssh" && cmdline.find(" " + log + " ") != std::string::npos)
                dropped = ::kill(pid, SIGKILL) == 0 || dropped;
        }
        cut_ = true;
        ASSERT_TRUE(dropped) << "no connection of mount " << mount << " found";
    }
    void uncut() {
        if (!cut_) return;
        cut_ = false;
        start_sshd();
        ASSERT_TRUE(sshd_->running()) << "the file server's listener does not start again";
    }

    // The sessions' heartbeats in the inbox as the file server has them, by file name.
    std::map<std::string, std::string> heartbeats() const {
        namespace d = tsy::renderhost::detail;
        std::map<std::string, std::string> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(exported() / "inbox", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.starts_with(d::HEARTBEAT_PREFIX) && name.ends_with(d::HEARTBEAT_SUFFIX))
                out[name] = slurp(entry.path());
        }
        return out;
    }
    // Whether every heartbeat of `before` has beaten (or gone) since. A host woken from a
    // freeze past the lease counts as gone to the others until its heartbeat beats again:
    // a stop marker written before that is removed by the session that takes itself for
    // the last one, and the woken host never sees it.
    bool beaten_since(const std::map<std::string, std::string>& before) const {
        const std::map<std::string, std::string> now = heartbeats();
        for (const auto& [name, text] : before)
            if (auto it = now.find(name); it != now.end() && it->second == text) return false;
        return true;
    }

    // Cuts host a's mount for 3 s under a run of a request (see the cases below);
    // the runs after the first of that request sleep `again_seconds`.
    void cut_under_a_run(double again_seconds);

    std::vector<std::unique_ptr<Host>> hosts_;
    std::vector<pid_t> stalled_;
    bool cut_ = false;
    std::string name_;

private:
public:
    // The folder of the file's daemons and mounts: "shared_storage.<pid of the test program>".
    static constexpr const char* ROOT_PREFIX = "shared_storage.";
    static fs::path root_of(pid_t program) { return fs::path(::testing::TempDir()) / (ROOT_PREFIX + std::to_string(program)); }

private:
    static fs::path root() { return root_of(::getpid()); }

    static std::vector<pid_t> processes_in_children(pid_t parent) {
        std::vector<pid_t> out;
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator("/proc", ec)) {
            const std::string name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) continue;
            std::istringstream stat(slurp(entry.path() / "stat"));
            std::string line = stat.str();
            const std::size_t close = line.rfind(')');
            if (close == std::string::npos) continue;
            std::istringstream rest(line.substr(close + 2));
            char state = 0;
            pid_t ppid = 0;
            rest >> state >> ppid;
            if (ppid == parent) out.push_back(std::stoi(name));
        }
        return out;
    }

protected:
    static bool have(const std::string& program) {
        return sp::run({.argv = {"sh", "-c", "command -v " + program}, .stdout_mode = sp::Stdio::null,
                        .stderr_mode = sp::Stdio::null, .search_path = true},
                       10s)
                   .exit_code == 0;
    }

private:
    // "" when the export and both mounts stand; else why the cases are skipped.
    static std::string prepare() {
        if (::access("/dev/fuse", R_OK | W_OK) != 0) return "no usable /dev/fuse: FUSE mounts cannot be made here";
        for (const char* program : {"sshfs", "ssh-keygen", "unshare", "fusermount3"})
            if (!have(program)) return std::string(program) + " is missing (scripts/install-deps installs it)";
        if (::access("/usr/sbin/sshd", X_OK) != 0) return "/usr/sbin/sshd is missing (scripts/install-deps installs it)";
        if (sp::run({.argv = {"unshare", "--uts", "--pid", "--fork", "--mount-proc", "true"},
                     .stderr_mode = sp::Stdio::null, .search_path = true},
                    10s)
                .exit_code != 0)
            return "unshare cannot make UTS, pid and mount namespaces here (not privileged?)";
        // What a killed earlier run left (its sshd, clients, hosts and mounts) goes first.
        tsy::testing::clear_leftovers(::testing::TempDir(), ROOT_PREFIX);
        const fs::path r = root();
        AtExit::remove(r);
        fs::create_directories(r / "export");
        fs::create_directories(r / "shared");
        fs::create_directories(r / "a");
        fs::create_directories(r / "b");
        for (const char* key : {"hostkey", "userkey"})
            if (sp::run({.argv = {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", (r / key).string()},
                         .stdout_mode = sp::Stdio::null, .search_path = true},
                        tsy::testing::hang_guard())
                    .exit_code != 0)
                return std::string("ssh-keygen could not make ") + key;
        fs::copy_file(r / "userkey.pub", r / "authorized");
        fs::create_directories("/run/sshd");
        // A loopback port of its own: the first that sshd can listen on.
        for (int port = 22000 + ::getpid() % 20000, tries = 0; tries < 20; ++port, ++tries) {
            write_file(r / "sshd_config", "ListenAddress 127.0.0.1\nPort " + std::to_string(port) + "\nHostKey " +
                                              (r / "hostkey").string() + "\nAuthorizedKeysFile " +
                                              (r / "authorized").string() +
                                              "\nPasswordAuthentication no\nKbdInteractiveAuthentication no\n"
                                              "PermitRootLogin prohibit-password\nStrictModes no\nUsePAM no\n"
                                              "PidFile none\nSubsystem sftp internal-sftp\n");
            start_sshd();
            if (!sshd_->running()) continue;
            bool mounted = true;
            for (const char* m : {"a", "b"}) {
                // In the foreground: the client is the fixture's child, to stall.
                auto client = std::make_unique<sp::Child>(sp::spawn(
                    {.argv = {"sshfs", "-f", "-p", std::to_string(port), "-o",
                              "IdentityFile=" + (r / "userkey").string() +
                                  ",StrictHostKeyChecking=no,UserKnownHostsFile=/dev/null,BatchMode=yes,LogLevel=ERROR"
                                  ",reconnect",
                              // Its connection told from the other mount's by its log.
                              "-o", "ssh_command=ssh -E " + (r / ("ssh." + std::string(m) + ".log")).string(),
                              "root@127.0.0.1:" + (r / "export").string(), (r / m).string()},
                     .stdout_mode = sp::Stdio::null,
                     .stderr_mode = sp::Stdio::null,
                     .search_path = true}));
                AtExit::kill_group(client->pid());
                AtExit::unmount(r / m);
                const std::string point = " " + (r / m).string() + " ";
                if (!wait_for([&] { return !client->running() || slurp("/proc/self/mountinfo").find(point) != std::string::npos; },
                              15s) ||
                    !client->running()) {
                    mounted = false;
                    break;
                }
                clients_.push_back(std::move(client));
                mounts_.push_back(r / m);
            }
            if (mounted) return "";
            tear_down_mounts();
        }
        return "no sshfs mount of a loopback sshd could be made";
    }

    // The file server's listener; the connections it made live on without it.
    static void start_sshd() {
        sshd_ = std::make_unique<sp::Child>(sp::spawn({.argv = {"/usr/sbin/sshd", "-D", "-e", "-f",
                                                                (root() / "sshd_config").string()},
                                                       .stdout_mode = sp::Stdio::null,
                                                       .stderr_mode = sp::Stdio::null}));
        AtExit::kill_group(sshd_->pid());
        std::this_thread::sleep_for(300ms);
    }
    static void end_sshd() {
        if (!sshd_) return;
        if (sshd_->running()) {
            sshd_->kill();
            sshd_->wait(5s);
        }
        AtExit::forget_group(sshd_->pid());
    }

    static void tear_down_mounts() {
        for (const fs::path& m : mounts_) {
            (void)sp::run({.argv = {"fusermount3", "-u", "-z", m.string()}, .stderr_mode = sp::Stdio::null,
                           .search_path = true},
                          10s);
            AtExit::forget_mount(m);
        }
        mounts_.clear();
        for (auto& client : clients_) {
            if (client->running()) {
                client->kill();
                client->wait(5s);
            }
            AtExit::forget_group(client->pid());
        }
        clients_.clear();
        end_sshd();
        sshd_.reset();
        std::error_code ec;
        if (slurp("/proc/self/mountinfo").find(" " + root().string() + "/") == std::string::npos) {
            fs::remove_all(root(), ec);
            AtExit::forget_folder(root());
        }
    }

    static inline std::string skip_reason_;
    static inline std::unique_ptr<sp::Child> sshd_;
    static inline std::vector<fs::path> mounts_;
    static inline std::vector<std::unique_ptr<sp::Child>> clients_;
};

// --- Claims of a lost host ---------------------------------------------------------------

// Host a runs a request and is killed whole (or frozen past the lease) while host b
// serves with --reclaim-orphans: b takes the claim over after the lease and answers it,
// however the client numbers the inodes of the names the claim moves through.
TEST_F(SharedStorage, ALostHostsRequestIsAnsweredOnceByTheOtherHost) {
    const fs::path job = drop("r1", {{"action", "sleep"}, {"seconds", 60.0},
                                     {"once_file", (shared() / "once").string()}});
    Host& a = serve_on("hosta", "a");
    ASSERT_TRUE(wait_for([&] { return runs_of("r1") == 1; }, 15s)) << logs();
    Host& b = serve_on("hostb", "b", {"--reclaim-orphans"});
    std::this_thread::sleep_for(1s);
    a.signal_all(SIGKILL);
    ASSERT_TRUE(wait_for([&] { return fs::exists(job / "server.done"); }, 25s)) << logs();
    EXPECT_EQ(read_file(job / "server.done"), "0");
    EXPECT_EQ(runs_of("r1"), 2);
    // The claim goes once its answer is on disk, a moment after it.
    EXPECT_TRUE(wait_for([&] { return !fs::exists(exported() / "inbox" / "r1.json.claimed"); }, 5s)) << logs();
    EXPECT_NE(b.log().find("given back as"), std::string::npos) << logs();
}


// A session stopped by SIGTERM under a run leaves its request claimed: a session started
// after it on the same host, or one on the other host, runs it again within the lease and
// answers it once.
TEST_F(SharedStorage, AStoppedSessionsRequestIsAnsweredOnceWithinTheLease) {
    struct Case {
        const char* name;
        const char* host;
        const char* mount;
    };
    const Case cases[] = {{"a new session on the same host", "hosta", "a"},
                          {"a session on the other host", "hostb", "b"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = std::string("r-") + c.mount;
        const fs::path job = drop(id, {{"action", "watch_cancel"}, {"seconds", 60.0},
                                       {"once_file", (shared() / (id + ".once")).string()}});
        Host& a = serve_on("hosta", "a");
        ASSERT_TRUE(wait_for([&] { return runs_of(id) == 1; }, 15s)) << logs();
        a.signal_program("renderhost_scripted", SIGTERM);
        ASSERT_EQ(a.wait(20s), std::optional<int>(143)) << logs();
        ASSERT_TRUE(fs::exists(exported() / "inbox" / (id + ".json.claimed"))) << logs();
        const auto stopped = std::chrono::steady_clock::now();
        Host& next = serve_on(c.host, c.mount, {"--reclaim-orphans"});
        ASSERT_TRUE(wait_for([&] { return fs::exists(job / "server.done"); }, 30s)) << logs();
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
        EXPECT_LT(took, tsy::renderhost::detail::LEASE_SECONDS + 6.0) << logs();
        EXPECT_EQ(read_file(job / "server.done"), "0");
        EXPECT_EQ(runs_of(id), 2);
        EXPECT_TRUE(wait_for([&] { return !fs::exists(exported() / "inbox" / (id + ".json.claimed")); }, 5s))
            << logs();
        // Out of the way of the next case.
        next.signal_program("renderhost_scripted", SIGTERM);
        EXPECT_EQ(next.wait(20s), std::optional<int>(143)) << logs();
    }
}

// Host a runs a request and freezes whole; host b takes the claim over and is paused in its
// turn; host a wakes: its stale run writes nothing for the request and leaves b's claim
// alone, and b answers the request once it runs on.
TEST_F(SharedStorage, AHostWhoseClaimAnotherTookWritesNothingForIt) {
    const fs::path job = drop("r1", {{"action", "sleep"}, {"seconds", 60.0},
                                     {"until_file", (shared() / "release").string()}});
    Host& a = serve_on("hosta", "a", {"--reclaim-orphans"});
    ASSERT_TRUE(wait_for([&] { return runs_of("r1") == 1; }, 15s)) << logs();
    Host& b = serve_on("hostb", "b", {"--reclaim-orphans"});
    std::this_thread::sleep_for(1s);
    a.signal_all(SIGSTOP);
    ASSERT_TRUE(wait_for([&] { return runs_of("r1") == 2; }, 20s)) << logs();
    b.signal_all(SIGSTOP);
    const std::string claimed = read_file(exported() / "inbox" / "r1.json.claimed");
    write_file(exported() / "release", "");
    a.signal_all(SIGCONT);
    std::this_thread::sleep_for(4s);
    EXPECT_FALSE(fs::exists(job / "server.done")) << logs();
    EXPECT_FALSE(fs::exists(job / "result.json")) << logs();
    ASSERT_TRUE(fs::exists(exported() / "inbox" / "r1.json.claimed")) << logs();
    EXPECT_EQ(read_file(exported() / "inbox" / "r1.json.claimed"), claimed) << logs();
    b.signal_all(SIGCONT);
    ASSERT_TRUE(wait_for([&] { return fs::exists(job / "server.done"); }, 15s)) << logs();
    EXPECT_EQ(read_file(job / "server.done"), "0");
    EXPECT_EQ(runs_of("r1"), 2);
    EXPECT_NE(a.log().find("no longer this session's"), std::string::npos) << logs();
}

// Host a freezes inside a frame of a track, between its cancel check and the frame's write;
// host b takes the claim and the project lease over, tracks the layer again and answers.
// Woken, a writes nothing into the project: every mask stays the very file b made.
TEST_F(SharedStorage, AHostFrozenInsideAFrameWritesNothingInTheProjectOnceAnotherTookItsJob) {
    const fs::path project = small_project();
    if (HasFailure()) return;
    Host& layer = start_host("hosta", "a",
                             {TESSALY_APP, "add-layer", project.string(), "--frame", "0", "--box", "0.2", "0.2", "0.6",
                              "0.7"});
    ASSERT_EQ(layer.wait(60s), std::optional<int>(0)) << logs();
    const std::int64_t layer_id = tsy::json::loads(slurp(layer.out)).at("layer_id").get<std::int64_t>();
    const fs::path masks = local(project / "alpha" / "Hard" / ("layer_" + std::to_string(layer_id)));
    const fs::path job = drop("box", {{"action", "box_track"}, {"project", project.string()},
                                      {"layer_id", layer_id}, {"frame_seconds", 3.0}});
    Host& a = serve_on("hosta", "a", {"--idle-timeout", "60"});
    // Frozen halfway through its first frame's model time, well before that frame's write:
    // waiting for a mask to show through the mount instead lands the freeze, often, inside
    // the second frame's rename, which the mount client has already sent on.
    ASSERT_TRUE(wait_for([&] { return runs_of("box") == 1; }, 20s)) << logs();
    std::this_thread::sleep_for(1500ms);
    a.signal_all(SIGSTOP);
    Host& b = serve_on("hostb", "b", {"--idle-timeout", "60", "--reclaim-orphans"});
    // The kernel's forgetting of inodes under memory pressure, which makes the mount's client
    // number a's unchanged heartbeat anew, is not brought on here: dropping the caches is
    // felt by every test that runs beside this one over a mount.
    ASSERT_TRUE(wait_for([&] { return fs::exists(job / "server.done"); }, 40s)) << logs();
    EXPECT_EQ(read_file(job / "server.done"), "0") << logs();
    ASSERT_TRUE(wait_for([&] { return !fs::exists(local(project) / tsy::renderhost::detail::PROJECT_LEASE); }, 10s))
        << logs();
    // Each mask b made, by its file's identity: a file put over it is another.
    auto made = [&] {
        std::map<std::string, std::pair<ino_t, std::string>> files;
        for (const auto& entry : fs::directory_iterator(masks)) {
            struct stat st {};
            ::lstat(entry.path().c_str(), &st);
            files[entry.path().filename().string()] = {st.st_ino, read_file(entry.path())};
        }
        return files;
    };
    const auto by_b = made();
    EXPECT_EQ(by_b.size(), 3u);

    const auto frozen_beats = heartbeats();
    a.signal_all(SIGCONT);
    ASSERT_TRUE(wait_for([&] { return a.log().find("job box: no longer this session's") != std::string::npos; }, 20s))
        << logs();
    ASSERT_TRUE(wait_for([&] { return beaten_since(frozen_beats); }, 20s)) << logs();
    write_file(exported() / "inbox" / ".stop", "");
    EXPECT_EQ(a.wait(30s), std::optional<int>(0)) << logs();
    EXPECT_EQ(b.wait(30s), std::optional<int>(0)) << logs();
    EXPECT_EQ(made(), by_b) << logs();
    EXPECT_EQ(read_file(job / "server.done"), "0");
}

// Host a freezes while it runs a request, host b takes it over and freezes in turn, and a
// wakes: neither session was seen to die, so the request runs a third time, on a, and is
// answered once, "0", never "was not run again".
TEST_F(SharedStorage, ARequestWhoseHostsFrozeInTurnRunsAgainAndIsAnsweredOnce) {
    const fs::path release = shared() / "release";
    const fs::path job = drop("r1", {{"action", "sleep"}, {"seconds", 120.0}, {"until_file", release.string()}});
    Host& a = serve_on("hosta", "a", {"--gpus", "2", "--idle-timeout", "60", "--reclaim-orphans"});
    ASSERT_TRUE(wait_for([&] { return runs_of("r1") == 1; }, 15s)) << logs();
    a.signal_all(SIGSTOP);
    Host& b = serve_on("hostb", "b", {"--gpus", "2", "--idle-timeout", "60", "--reclaim-orphans"});
    ASSERT_TRUE(wait_for([&] { return runs_of("r1") == 2; }, 25s)) << logs();
    b.signal_all(SIGSTOP);
    a.signal_all(SIGCONT);
    ASSERT_TRUE(wait_for([&] { return runs_of("r1") == 3; }, 25s)) << logs();
    write_file(local(release), "");
    ASSERT_TRUE(wait_for([&] { return fs::exists(job / "server.done"); }, 15s)) << logs();
    const auto frozen_beats = heartbeats();
    b.signal_all(SIGCONT);
    ASSERT_TRUE(wait_for([&] { return beaten_since(frozen_beats); }, 20s)) << logs();
    write_file(exported() / "inbox" / ".stop", "");
    EXPECT_EQ(a.wait(30s), std::optional<int>(0)) << logs();
    EXPECT_EQ(b.wait(30s), std::optional<int>(0)) << logs();
    EXPECT_EQ(read_file(job / "server.done"), "0") << logs();
    EXPECT_EQ(runs_of("r1"), 3);
    const std::string all = logs();
    const std::size_t answer = all.find("job r1: done marker written");
    EXPECT_NE(answer, std::string::npos) << all;
    EXPECT_EQ(all.find("job r1: done marker written", answer + 1), std::string::npos) << all;
    EXPECT_EQ(all.find("was not run again"), std::string::npos) << all;
}

// --- An application's job and the farm ------------------------------------------------

// A long track run by the application on host b, and a farm request for the same project
// served on host a: the farm waits, keeping the request, for as long as the application
// lives (longer than a lease); the application stopped by SIGTERM gives its lease up, and
// the farm runs the request at once.
TEST_F(SharedStorage, TheFarmWaitsForAnApplicationsJobOnAnotherHost) {
    const fs::path plates = exported() / "plates" / "long";
    fs::create_directories(plates);
    const sp::RunResult frames =
        sp::run({.argv = {"ffmpeg", "-loglevel", "error", "-f", "lavfi", "-i", "testsrc=size=64x36:rate=24", "-frames:v",
                          "1200", "-start_number", "1001", (plates / "long.%04d.png").string()},
                 .stderr_mode = sp::Stdio::pipe,
                 .search_path = true},
                tsy::testing::hang_guard());
    ASSERT_EQ(frames.exit_code, 0) << frames.err;
    const sp::RunResult models = sp::run(
        {.argv = {TSY_SETUP_MODELS, (exported() / "models").string()}, .stdout_mode = sp::Stdio::null,
         .stderr_mode = sp::Stdio::pipe},
        tsy::testing::hang_guard());
    ASSERT_EQ(models.exit_code, 0) << models.err;
    const std::map<std::string, std::string> app_env = {{"TESSALY_MODELS_PATH", (shared() / "models").string()},
                                                        {"TESSALY_HOME", (shared() / "home").string()}};
    Host& made = start_host("hostb", "b",
                            {"sh", "-c", "P=$(\"$0\" create-project \"$1\" --dest \"$2\" --quiet | head -1) && "
                                         "\"$0\" add-layer \"$P\" --frame 0 --box 0.2 0.2 0.6 0.8 >/dev/null && echo \"$P\"",
                             TESSALY_APP, (shared() / "plates" / "long").string(), shared().string()},
                            app_env);
    ASSERT_EQ(made.wait(120s), std::optional<int>(0)) << made.log();
    const std::string out = slurp(made.out);
    const fs::path project = out.substr(0, out.find('\n'));
    const fs::path lease = local(project / tsy::renderhost::detail::PROJECT_LEASE);

    Host& app = start_host("hostb", "b", {TESSALY_APP, "run-job", project.string()}, app_env);
    ASSERT_TRUE(wait_for([&] { return fs::exists(lease); }, 30s)) << logs();
    const fs::path job = drop("after-app", {{"action", "succeed"}, {"project", project.string()}});
    Host& farm = serve_on("hosta", "a", {"--reclaim-orphans"});
    // Longer than a lease, while the application still runs.
    std::this_thread::sleep_for(std::chrono::duration<double>(tsy::renderhost::detail::LEASE_SECONDS + 3));
    ASSERT_TRUE(app.child.running()) << "the track ended before the farm was put to the test\n" << logs();
    EXPECT_EQ(runs_of("after-app"), 0) << logs();
    EXPECT_FALSE(fs::exists(job / "server.done")) << logs();
    EXPECT_EQ(farm.log().find("taken over"), std::string::npos) << logs();

    app.signal_program("tessaly-app", SIGTERM);
    EXPECT_EQ(app.wait(60s), std::optional<int>(143)) << logs();
    // The farm may have taken the project's lease for its request by now: what must be gone
    // is the application's.
    const std::optional<tsy::project_lease::Holder> holder = tsy::project_lease::read_holder(local(project));
    EXPECT_TRUE(!holder || !holder->request.starts_with("tessaly-app"))
        << "the stopped job left its lease: " << holder->text() << "\n" << logs();
    ASSERT_TRUE(wait_for([&] { return fs::exists(job / "server.done"); }, 15s)) << logs();
    EXPECT_EQ(read_file(job / "server.done"), "0");
    EXPECT_EQ(runs_of("after-app"), 1);
}

// --- Records another host replaces ----------------------------------------------------------

// A record replaced again and again from both mounts (each time whole, by a rename) and read
// through one of them as the program reads its JSON files: each read is a record as some
// writer wrote it, never the pages the client cached of an earlier one beside its newer
// size, nor a failure of a handle the server has let go of.
TEST_F(SharedStorage, ARecordReplacedFromBothHostsIsReadAsSomeWriterWroteIt) {
    const std::string name = "record.json";
    // Growing, as a project file does with its layers.
    auto record = [](int n, const char* writer) {
        Json layers = Json::array();
        for (int i = 0; i < n; ++i) layers.push_back(Json{{"id", i}, {"name", "layer " + std::to_string(i)}});
        return tsy::json::dumps(Json{{"writer", writer}, {"layers", layers}});
    };
    write_file(exported() / name, record(0, "server"));
    std::atomic<bool> stop{false};
    auto writer = [&](const fs::path& folder, const char* tag) {
        for (int n = 1; !stop; ++n) {
            const fs::path tmp = folder / ("." + name + "." + tag + ".tmp");
            write_file(tmp, record(n % 400, tag));
            std::error_code ec;
            fs::rename(tmp, folder / name, ec);
        }
    };
    std::thread on_a(writer, through("a"), "a"), on_b(writer, through("b"), "b");
    int reads = 0;
    std::map<std::string, int> wrong;  // what each read not taken as written said
    const auto until = std::chrono::steady_clock::now() + 8s;
    while (std::chrono::steady_clock::now() < until) {
        ++reads;
        try {
            // Missing for a moment while a rename lands on the same mount: not a misread.
            (void)tsy::json_state::read(through("a") / name);
        } catch (const std::exception& e) {
            ++wrong[std::string(e.what()).substr(0, 200)];
        }
    }
    stop = true;
    on_a.join();
    on_b.join();
    EXPECT_GT(reads, 100);
    EXPECT_EQ(wrong, (std::map<std::string, int>{})) << "of " << reads << " reads";
}

// --- Edits of one project from two hosts --------------------------------------------------

// add-layer run at once on two hosts: every run exits 0 (none reads the project file cut
// short by a size its client cached), and every edit is kept.
TEST_F(SharedStorage, EditsFromTwoHostsAtOnceAreAllKept) {
    const fs::path project = small_project();
    if (HasFailure()) return;
    ASSERT_EQ(fs::relative(project, shared()).begin()->string(), project.filename().string());
    ASSERT_TRUE(fs::is_directory(local(project)));

    constexpr int kEach = 14;
    const std::string loop = "i=0; while [ $i -lt " + std::to_string(kEach) +
                             " ]; do i=$((i+1)); ( \"$0\" add-layer \"$1\" --frame 0 --box 0.1 0.1 0.5 0.5 "
                             ">/dev/null 2>\"$2.$i\" && echo ok || echo failed ) & done; wait";
    Host& a = start_host("hosta", "a", {"sh", "-c", loop, TESSALY_APP, project.string(), (shared() / "a").string()});
    Host& b = start_host("hostb", "b", {"sh", "-c", loop, TESSALY_APP, project.string(), (shared() / "b").string()});
    ASSERT_EQ(a.wait(90s), std::optional<int>(0)) << logs();
    ASSERT_EQ(b.wait(90s), std::optional<int>(0)) << logs();

    auto count = [](const std::string& text, const std::string& word) {
        int n = 0;
        for (std::size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
        return n;
    };
    const int ok = count(slurp(a.out), "ok") + count(slurp(b.out), "ok");
    std::string errors;
    for (const auto& entry : fs::directory_iterator(exported()))
        if (entry.path().filename().string().starts_with("a.") || entry.path().filename().string().starts_with("b."))
            errors += slurp(entry.path());
    EXPECT_EQ(ok, 2 * kEach) << errors;
    std::optional<fs::path> file;
    for (const auto& entry : fs::directory_iterator(local(project)))
        if (entry.path().extension() == ".tsy") file = entry.path();
    ASSERT_TRUE(file);
    const Json doc = tsy::json::loads(read_file(*file));
    EXPECT_EQ(doc["promptbench"]["layers"].size(), static_cast<std::size_t>(ok)) << errors;
}

// add-layer on host a stands still past the lock's lease right as it commits, and host b's
// add-layer takes the lock over and commits meanwhile; a, woken, finds the lock is no
// longer its own, publishes nothing, reads the file again under the lock and adds its layer
// to b's. a stands still either
// - paused by a signal right after the flush of its new copy of the project file, before
//   its check of the project's lock and the rename, or
// - with a beat of its lock's record on its way: read as a's own, the beat's rename waits
//   until b has taken the lock over and given it up; b took a's staged beat with the lock,
//   so the late rename finds nothing to land, and a's check finds the lock gone.
TEST_F(SharedStorage, AnEditPausedAsItCommitsKeepsTheEditAnotherHostMadeMeanwhile) {
    if (!have("strace")) GTEST_SKIP() << "strace is missing (scripts/install-deps installs it)";
    struct Case {
        const char* name;
        std::vector<std::string> inject;  // strace's options
        bool beat;                        // a stands still with a beat on its way
    };
    // The edit's second flush is that of its new copy of the project file, right before its
    // check of the lock and the rename that publishes the copy (the first is that of the
    // lock's owner record, flushed before it is linked in); its only rename (the copy
    // goes in by renameat) is that of a beat of the lock's record. The delays: b's takeover
    // takes a lease and a start-up, well within the beat's; a's check comes after the beat.
    const Case cases[] = {
        {"paused at its flush", {"-e", "trace=fsync", "-e", "inject=fsync:signal=SIGSTOP:when=2"}, false},
        {"with a beat on its way",
         {"-e", "trace=fsync,rename", "-e", "inject=rename:delay_enter=18000000:when=1", "-e",
          "inject=fsync:delay_enter=21000000:when=2"},
         true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path project = small_project();
        if (HasFailure()) return;
        const fs::path trace = root_of(::getpid()) / ("strace." + name_ + "." + std::to_string(hosts_.size()));
        // A beat's new record, written and waiting for its rename.
        const auto beat_on_its_way = [&] {
            std::error_code ec;
            for (const auto& entry : fs::directory_iterator(local(project) / ".tessaly", ec)) {
                const std::string name = entry.path().filename().string();
                if (name.starts_with(".project.lock.owner.") && name.ends_with(".beat")) return true;
            }
            return false;
        };
        // LeakSanitizer cannot look at a process that strace traces: an instrumented build's
        // edit would end on its fatal error instead of its status.
        const char* asan = std::getenv("ASAN_OPTIONS");
        const std::string untraced_leaks = "ASAN_OPTIONS=" + std::string(asan ? asan : "") + (asan ? ":" : "") +
                                           "detect_leaks=0";
        std::vector<std::string> argv = {"env", untraced_leaks, "strace", "-qq", "-f", "-o", trace.string()};
        argv.insert(argv.end(), c.inject.begin(), c.inject.end());
        for (const char* arg : {TESSALY_APP, "add-layer", project.c_str(), "--frame", "0", "--name", "from-a", "--box",
                                "0.1", "0.1", "0.5", "0.5"})
            argv.emplace_back(arg);
        Host& a = start_host("hosta", "a", argv);
        ASSERT_TRUE(wait_for(
            [&] { return c.beat ? beat_on_its_way() : slurp(trace).find("stopped by SIGSTOP") != std::string::npos; },
            30s))
            << slurp(trace) << logs();
        Host& b = start_host("hostb", "b",
                             {TESSALY_APP, "add-layer", project.string(), "--frame", "0", "--name", "from-b", "--box",
                              "0.2", "0.2", "0.6", "0.6"});
        ASSERT_EQ(b.wait(60s), std::optional<int>(0)) << logs();
        if (c.beat) {
            EXPECT_FALSE(beat_on_its_way()) << "a's staged beat was left to land over b's record\n" << slurp(trace)
                                            << logs();
        }
        // Woken (again, should a thread of a's started since stop at a flush of its own).
        std::optional<int> a_exit;
        wait_for(
            [&] {
                a.signal_all(SIGCONT);
                a_exit = a.wait(0s);
                return a_exit.has_value();
            },
            60s);
        ASSERT_EQ(a_exit, std::optional<int>(0)) << slurp(trace) << logs();
        EXPECT_NE(a.log().find("reading it again under the lock"), std::string::npos) << slurp(trace) << logs();

        std::optional<fs::path> file;
        for (const auto& entry : fs::directory_iterator(local(project)))
            if (entry.path().extension() == ".tsy") file = entry.path();
        ASSERT_TRUE(file);
        const std::string doc = read_file(*file);
        for (const char* name : {"from-a", "from-b"})
            EXPECT_NE(doc.find(name), std::string::npos) << name << "\n" << doc;
    }
}

// --- A matte transaction of another host ------------------------------------------------

// Host a holds a matte transaction open over a layer's masks while host b runs a read-only
// command on the project (its scan settles stale transactions): b leaves a's live journal
// and masks alone, though a pid on b may equal a's, and a commits its run.
TEST_F(SharedStorage, AScanOnAnotherHostLeavesALiveMatteTransactionAlone) {
    const fs::path project = small_project();
    if (HasFailure()) return;
    const fs::path masks = local(project / "alpha" / "Hard" / "layer_1");
    fs::create_directories(masks);
    write_file(masks / "layer_1.1001.png", "earlier");

    const fs::path go = shared() / "go";
    Host& a = start_host("hosta", "a",
                         {RENDERHOST_SCRIPTED, "transaction", project.string(), "alpha/Hard/layer_1", go.string()});
    ASSERT_TRUE(wait_for([&] { return fs::exists(local(go).string() + ".open"); }, 20s)) << logs();
    Host& b = start_host("hostb", "b", {TESSALY_APP, "clip", project.string()});
    ASSERT_EQ(b.wait(60s), std::optional<int>(0)) << logs();
    EXPECT_EQ(b.log().find("Rolled back"), std::string::npos) << logs();
    EXPECT_EQ(read_file(masks / "run.png"), "run") << logs();
    const std::string id = read_file(local(go).string() + ".open");
    EXPECT_TRUE(fs::exists(local(project / ".tessaly" / "matte_transactions" / (id + ".json")))) << logs();
    write_file(local(go), "");
    EXPECT_EQ(a.wait(30s), std::optional<int>(0)) << logs();
    EXPECT_EQ(read_file(masks / "run.png"), "run") << logs();
}

// --- A stop while the mount stalls -------------------------------------------------------

// SIGTERM to a session whose mount stalls under a running job: the session ends its stop
// at the end of its grace (its heartbeat's removal waited for a moment only), and the
// process the farm started exits 143 then, while the mount still stalls: its session's
// own exit waits in the kernel until the files it holds open there can be flushed.
TEST_F(SharedStorage, AStopEndsInItsGraceWhileTheMountStalls) {
    drop("r1", {{"action", "sleep"}, {"seconds", 60.0}});
    // The status as the program's caller sees it, told on the host's output (local disk).
    Host& a = start_host("hosta", "a",
                         {"sh", "-c", "\"$0\" \"$@\"; echo \"renderhost exit $?\"", RENDERHOST_SCRIPTED, "--inbox",
                          (shared() / "inbox").string(), "--poll", "0.1"});
    ASSERT_TRUE(wait_for([&] { return runs_of("r1") == 1; }, 15s)) << logs();
    stall("a");
    const auto stopped = std::chrono::steady_clock::now();
    a.signal_program("renderhost_scripted", SIGTERM);
    const bool ended = wait_for([&] { return slurp(a.out).find("renderhost exit") != std::string::npos; }, 60s);
    const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - stopped).count();
    const std::string out = slurp(a.out);
    unstall();
    ASSERT_TRUE(ended) << logs();
    EXPECT_NE(out.find("renderhost exit 143"), std::string::npos) << logs();
    // Its grace is 10 s; what this catches is an exit that waits on the stalled mount, which
    // never comes while it stalls, so the bound leaves a margin no loaded machine reaches.
    EXPECT_LT(took, 10.0 + 30.0) << logs();
    EXPECT_NE(a.log().find("stopped by SIGTERM - exiting"), std::string::npos) << logs();
    EXPECT_NE(a.log().find("cannot remove the heartbeat"), std::string::npos) << logs();
    EXPECT_NE(a.log().find("has not ended 12 s after SIGTERM"), std::string::npos) << logs();
    EXPECT_EQ(a.wait(30s), std::optional<int>(0)) << logs();
}

// --- A mount cut under a run ----------------------------------------------------------

// Host a's mount is cut under a run, before its answer can be written, and is back 3 s
// later: the request is not lost but answered once the mount is back, its project's lease
// goes with the job, and the next request for that project runs at once. The session's
// heartbeat could not be refreshed meanwhile, for about as long as its lease: the run
// that takes the request up again as the mount comes back is either over at once or
// lasts past the beat that finds the heartbeat stood still for the cut, and answers the
// request all the same.
void SharedStorage::cut_under_a_run(double again_seconds) {
    const fs::path project = shared() / "project";
    fs::create_directories(local(project));
    const fs::path lease = local(project / tsy::renderhost::detail::PROJECT_LEASE);
    const fs::path job = drop("r1", {{"action", "sleep"},
                                     {"seconds", 2.0},
                                     {"again_seconds", again_seconds},
                                     {"project", project.string()},
                                     {"once_file", (shared() / "once").string()}});
    Host& a = serve_on("hosta", "a", {"--reclaim-orphans"});
    ASSERT_TRUE(wait_for([&] { return runs_of("r1") == 1; }, 15s)) << logs();
    ASSERT_TRUE(fs::exists(lease)) << logs();
    std::this_thread::sleep_for(800ms);
    cut("a");
    std::this_thread::sleep_for(3s);
    EXPECT_FALSE(fs::exists(job / "server.done")) << "answered through a cut mount?\n" << logs();
    uncut();
    ASSERT_TRUE(wait_for([&] { return fs::exists(job / "server.done"); }, 30s)) << logs();
    EXPECT_EQ(read_file(job / "server.done"), "0") << logs();
    EXPECT_EQ(tsy::json::loads(read_file(job / "result.json"))["success"], Json(true)) << logs();
    EXPECT_LE(runs_of("r1"), 2) << logs();
    const fs::path claim = exported() / "inbox" / "r1.json.claimed";
    EXPECT_TRUE(wait_for([&] { return !fs::exists(claim) && !fs::exists(lease); }, 10s))
        << (fs::exists(claim) ? "the claim stayed: " + slurp(claim) + "\n" : std::string())
        << (fs::exists(lease) ? "the project lease stayed: " + slurp(lease) + "\n" : std::string()) << logs();

    const fs::path next = drop("r2", {{"action", "succeed"}, {"project", project.string()}});
    ASSERT_TRUE(wait_for([&] { return fs::exists(next / "server.done"); }, 15s)) << logs();
    EXPECT_EQ(read_file(next / "server.done"), "0") << logs();
    EXPECT_EQ(runs_of("r2"), 1) << logs();
    EXPECT_TRUE(a.child.running()) << logs();
    // A mount cut is said for what it is: the inbox, numbered anew by the client once the
    // mount is back, was not replaced.
    EXPECT_NE(a.log().find("cannot be reached"), std::string::npos) << logs();
    EXPECT_EQ(a.log().find("was replaced since"), std::string::npos) << logs();
}

TEST_F(SharedStorage, AMountCutUnderARunLosesNoRequest) { cut_under_a_run(0.0); }
TEST_F(SharedStorage, ARequestTakenUpAgainAsACutMountComesBackIsAnsweredByThatRun) { cut_under_a_run(2.0); }

// --- A run stopped at its limit -----------------------------------------------------------

// A copy of this test program is stopped in the middle of a case, with its sshd, both
// mounts and a host serving a request up, as a time limit stops it (SIGTERM) or as a
// harness kills it (SIGKILL): afterwards none of its processes and none of its mounts are
// left, nor its folder.
TEST(SharedStorageStopped, ARunStoppedMidCaseLeavesNoProcessOrMountBehind) {
    for (const int sig : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(strsignal(sig));
        tsy::testing::TempDir scratch{"shared-storage-stopped"};
        const fs::path out = scratch / "out";
        const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0);
        sp::Child copy = sp::spawn({.argv = {"/proc/self/exe",
                                             "--gtest_filter=SharedStorage.ALostHostsRequestIsAnsweredOnceByTheOtherHost"},
                                    .stdout_mode = sp::Stdio::fd,
                                    .stdout_fd = fd,
                                    .stderr_to_stdout = true});
        ::close(fd);
        const fs::path root = SharedStorage::root_of(copy.pid());
        // Mid-case: the request runs on its host, over the mount, with sshd and both
        // clients up.
        const bool running = wait_for([&] { return !copy.running() || fs::exists(root / "export/case1/runs"); }, 60s);
        if (!copy.running()) {
            const std::string text = slurp(out);
            if (text.find("[  SKIPPED ]") != std::string::npos) GTEST_SKIP() << "the case itself is skipped:\n" << text;
            FAIL() << "the copy ended before the case ran:\n" << text;
        }
        ASSERT_TRUE(running) << slurp(out);
        ASSERT_FALSE(tsy::testing::leftovers_detail::processes_naming(root).empty());
        ASSERT_FALSE(tsy::testing::leftovers_detail::mounts_below(root).empty());
        copy.send_signal(sig);
        copy.wait(10s);
        const bool cleared = wait_for(
            [&] {
                return tsy::testing::leftovers_detail::processes_naming(root).empty() &&
                       tsy::testing::leftovers_detail::mounts_below(root).empty() && !fs::exists(root);
            },
            20s);
        std::string left;
        for (pid_t pid : tsy::testing::leftovers_detail::processes_naming(root))
            left += " " + std::to_string(pid) + ":" + Host::program_of(pid);
        for (const std::string& point : tsy::testing::leftovers_detail::mounts_below(root)) left += " mount " + point;
        EXPECT_TRUE(cleared) << "left behind:" << left << (fs::exists(root) ? " and " + root.string() : "");
        // Whatever is left would fail the next run: clear it all the same.
        tsy::testing::clear_leftovers(::testing::TempDir(), SharedStorage::ROOT_PREFIX);
    }
}

}  // namespace shared_storage_test
