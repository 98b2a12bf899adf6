// Farm mode under a real scheduler: a one-node Slurm cluster (scripts/farm-node), job
// server sessions submitted with sbatch as a farm manager submits them, and requests
// dropped into their shared inbox as a farm back end drops them.
//
// The requests run the scripted task kind's "box_track": it writes the layer's box, read
// from the project's session, as the layer's hard mask on every frame of the clip, where
// a track leaves its masks.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <filesystem>
#include <map>
#include <optional>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/tests/support.h"

namespace farm_test {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
using tsy::Json;
using tsy::testing::read_file;
using tsy::testing::ScopedEnv;
using tsy::testing::TempDir;
using tsy::testing::write_file;
using namespace std::chrono_literals;

constexpr const char* IDLE_TIMEOUT = "4";
// Every wait of the test is bounded by this: what a command may take here.
constexpr auto PATIENCE = tsy::testing::hang_guard();
// The start waits for each daemon and for the node a quarter of that, so that a busy
// machine's slow start is no failure and a hung one still fails within the bound.
const ScopedEnv start_patience("FARM_NODE_IDLE_WAIT", std::to_string(PATIENCE.count() / 4));

std::string text_of(const sp::RunResult& r) { return "exit " + std::to_string(r.exit_code) + "\n" + r.out + r.err; }

sp::RunResult run(std::vector<std::string> argv, std::chrono::milliseconds limit = tsy::testing::hang_guard()) {
    return sp::run({.argv = std::move(argv),
                    .stdout_mode = sp::Stdio::pipe,
                    .stderr_mode = sp::Stdio::pipe,
                    .search_path = true},
                   limit);
}

// Where `program` is on PATH (the Slurm daemons live in sbin), none when it is not.
std::optional<fs::path> find_program(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = std::string(path ? path : "") + ":/usr/sbin:/sbin";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        const std::size_t end = std::min(dirs.find(':', start), dirs.size());
        const fs::path candidate = fs::path(dirs.substr(start, end - start)) / program;
        if (end > start && ::access(candidate.c_str(), X_OK) == 0) return candidate;
        start = end + 1;
    }
    return std::nullopt;
}

bool on_path(const std::string& program) { return find_program(program).has_value(); }

// Why this machine cannot have the cluster, or none.
std::optional<std::string> no_cluster_reason() {
    for (const char* program : {"munged", "slurmctld", "slurmd", "sbatch", "squeue", "scontrol", "scancel"})
        if (!on_path(program))
            return std::string(program) + " is not installed (scripts/install-deps installs slurm-wlm and munge)";
    if (::geteuid() != 0) return std::string("the one-node cluster needs root (munged runs as the munge user)");
    return std::nullopt;
}

template <class Pred>
bool wait_until(Pred pred, std::chrono::milliseconds limit = PATIENCE) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(200ms);
    }
    return true;
}

// The fields of `scontrol show job -o ID`, none once the controller forgot the job.
std::map<std::string, std::string> job_fields(const std::string& id) {
    const sp::RunResult r = run({"scontrol", "show", "job", "-o", id});
    std::map<std::string, std::string> fields;
    if (r.exit_code != 0) return fields;
    static const std::regex field(R"(([A-Za-z:]+)=(\S*))");
    for (std::sregex_iterator it(r.out.begin(), r.out.end(), field), end; it != end; ++it)
        fields.emplace((*it)[1].str(), (*it)[2].str());
    return fields;
}

bool in_queue(const std::string& id) {
    const sp::RunResult r = run({"squeue", "-h", "-j", id, "-o", "%A"});
    return r.exit_code == 0 && r.out.find(id) != std::string::npos;
}

// The names in `folder`, hidden ones included, sorted.
std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// Occurrences of `needle` in the file (0 when it is missing).
int count_in(const fs::path& file, const std::string& needle) {
    std::error_code ec;
    if (!fs::exists(file, ec)) return 0;
    const std::string text = read_file(file);
    int n = 0;
    for (std::size_t at = text.find(needle); at != std::string::npos; at = text.find(needle, at + needle.size())) ++n;
    return n;
}

struct Project {
    fs::path root;
    std::int64_t layer_id = 0;
    std::vector<double> box;
};

// A process whose command line names `arg`; it sleeps as long as the test binary may run,
// so that it outlives any test however slow the machine, and no test's end by far.
sp::Child sleeper(const std::string& arg) {
    const std::string sleep = "import time; time.sleep(" + std::to_string(TSY_TEST_BOUND_SECONDS) + ")";
    return sp::spawn({.argv = {"python3", "-c", sleep, arg}, .search_path = true});
}

// The daemons `farm-node start` recorded in the node's folder, by name and pid.
std::vector<std::pair<std::string, pid_t>> recorded(const fs::path& node) {
    std::vector<std::pair<std::string, pid_t>> daemons;
    std::ifstream pids(node / "run" / "pids");
    std::string name;
    pid_t pid = 0;
    while (pids >> name >> pid) daemons.emplace_back(name, pid);
    return daemons;
}

// A TCP port on every address of the host, held in the listening state while it lives.
class HeldPort {
public:
    HeldPort() : fd_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        socklen_t size = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), size) != 0 || ::listen(fd_, 1) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &size) != 0)
            throw std::runtime_error(std::string("cannot hold a port: ") + std::strerror(errno));
        port_ = ntohs(address.sin_port);
    }
    ~HeldPort() { ::close(fd_); }
    HeldPort(const HeldPort&) = delete;
    HeldPort& operator=(const HeldPort&) = delete;
    int port() const { return port_; }

private:
    int fd_;
    int port_ = 0;
};

// The stop signals a recorded pid only while its command line names a path in the
// node's folder: a pid the system has given to another process since is left alone,
// also one of a folder whose name merely begins like the node's.
TEST(FarmNode, StopEndsOnlyRecordedProcessesOfItsFolder) {
    TempDir work("tsy-farm");
    const fs::path node = work.path() / "node";
    fs::create_directories(node / "run");
    sp::Child mine = sleeper((node / "munge" / "munge.socket").string());
    sp::Child elsewhere = sleeper((work.path() / "other" / "slurm.conf").string());
    sp::Child lookalike = sleeper((work.path() / "node2" / "slurm.conf").string());
    write_file(node / "run" / "pids", "munged " + std::to_string(mine.pid()) + "\nslurmctld " +
                                          std::to_string(elsewhere.pid()) + "\nslurmd " +
                                          std::to_string(lookalike.pid()) + "\n");
    const sp::RunResult r = run({"bash", FARM_NODE, "stop", node.string()});
    EXPECT_EQ(r.exit_code, 0) << text_of(r);
    EXPECT_EQ(mine.wait(PATIENCE), std::optional<int>(-SIGTERM));
    EXPECT_TRUE(elsewhere.running());
    EXPECT_TRUE(lookalike.running());
    EXPECT_FALSE(fs::exists(node / "run" / "pids"));
    for (sp::Child* c : {&elsewhere, &lookalike}) {
        c->kill();
        c->wait(PATIENCE);
    }
    // Nothing recorded: nothing to do.
    const sp::RunResult again = run({"bash", FARM_NODE, "stop", node.string()});
    EXPECT_EQ(again.exit_code, 0) << text_of(again);
}

TEST(FarmNode, StartRefusesAFolderTheMungeUserCannotReach) {
    if (auto reason = no_cluster_reason()) GTEST_SKIP() << reason->c_str();
    TempDir work("tsy-farm");  // made for its owner alone
    const sp::RunResult r = run({"bash", FARM_NODE, "start", (work.path() / "node").string()});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_NE(r.err.find("the munge user cannot reach " + (work.path() / "node").string()), std::string::npos)
        << text_of(r);
    EXPECT_FALSE(fs::exists(work.path() / "node" / "run"));
}

// A test that dies (a crash, a timeout's kill) never runs its clean-up: the watchdog
// stops the cluster once the process it watches has gone.
TEST(FarmNode, AWatchdogStopsTheClusterOnceItsWatcherIsGone) {
    if (auto reason = no_cluster_reason()) GTEST_SKIP() << reason->c_str();
    TempDir work("tsy-farm");
    fs::permissions(work.path(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
    const fs::path node = work.path() / "node";
    sp::Child watcher = sleeper("watched");
    const sp::RunResult r =
        run({"bash", FARM_NODE, "start", node.string(), "--watch", std::to_string(watcher.pid())},
            tsy::testing::hang_guard());
    ASSERT_EQ(r.exit_code, 0) << text_of(r);
    std::vector<pid_t> daemons;
    for (const auto& [name, pid] : recorded(node)) {
        daemons.push_back(pid);
        EXPECT_TRUE(tsy::testing::process_lives(pid)) << name;
    }
    EXPECT_GE(daemons.size(), 4u);  // the watchdog, munged, slurmctld, slurmd

    watcher.kill();
    watcher.wait(PATIENCE);
    const bool stopped = wait_until([&] {
        return !fs::exists(node / "run" / "pids") &&
               std::none_of(daemons.begin(), daemons.end(), [](pid_t p) { return tsy::testing::process_lives(p); });
    });
    if (!stopped) run({"bash", FARM_NODE, "stop", node.string()});
    EXPECT_TRUE(stopped) << read_file(node / "log" / "watch.log");
}

// Another program can take a port between the start's choice and a daemon's bind (the
// likelier the busier the machine, as that takes longer): the start chooses again, and
// what it records is what runs, never a daemon of the attempt that failed.
TEST(FarmNode, AStartWhosePortWasTakenChoosesAgainAndRecordsOnlyWhatRuns) {
    if (auto reason = no_cluster_reason()) GTEST_SKIP() << reason->c_str();
    const std::optional<fs::path> python = find_program("python3");
    ASSERT_TRUE(python);
    // The start's choice of ports is "CONTROLLER SLURMD"; the held port takes one place.
    struct Case {
        const char* daemon;
        const char* choice;
    };
    for (const Case& c : {Case{"slurmctld", "$held $b"}, Case{"slurmd", "$a $held"}}) {
        SCOPED_TRACE(c.daemon);
        TempDir work("tsy-farm");
        fs::permissions(work.path(), fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
        const HeldPort port;
        // A python3 first on PATH whose first choice of ports has the held one in it;
        // every later call is the real one's.
        const fs::path shim = work.path() / "bin" / "python3";
        write_file(shim, "#!/bin/bash\nheld=" + std::to_string(port.port()) + "\nmark=" +
                             (work.path() / "bin" / "chosen").string() + "\n[[ -e $mark ]] && exec " +
                             python->string() + " \"$@\"\n: >\"$mark\"\nread -r a b < <(" + python->string() +
                             " \"$@\")\necho \"" + c.choice + "\"\n");
        fs::permissions(shim, fs::perms::owner_exec, fs::perm_options::add);
        const char* inherited = std::getenv("PATH");
        const ScopedEnv path("PATH", (work.path() / "bin").string() + ":" + (inherited ? inherited : ""));
        const fs::path node = work.path() / "node";

        const sp::RunResult r = run({"bash", FARM_NODE, "start", node.string()});
        EXPECT_EQ(r.exit_code, 0) << text_of(r);
        EXPECT_NE(r.err.find("a port was taken; trying again with other ports"), std::string::npos) << text_of(r);
        std::map<std::string, int> names;
        std::vector<pid_t> daemons;
        for (const auto& [name, pid] : recorded(node)) {
            ++names[name];
            daemons.push_back(pid);
            EXPECT_TRUE(tsy::testing::process_lives(pid)) << name << " " << pid;
        }
        EXPECT_EQ(names, (std::map<std::string, int>{{"munged", 1}, {"slurmctld", 1}, {"slurmd", 1}}));

        const sp::RunResult stop = run({"bash", FARM_NODE, "stop", node.string()});
        EXPECT_EQ(stop.exit_code, 0) << text_of(stop);
        for (pid_t pid : daemons) EXPECT_FALSE(tsy::testing::process_lives(pid)) << pid;
    }
}

class FarmTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (auto reason = no_cluster_reason()) GTEST_SKIP() << reason->c_str();
        work_ = std::make_unique<TempDir>("tsy-farm");
        root_ = work_->path();
        // The node's folder lies below it, and the munge user must reach that.
        fs::permissions(root_, fs::perms::group_exec | fs::perms::others_exec, fs::perm_options::add);
        inbox_ = root_ / "inbox";
        fs::create_directories(inbox_);
        fs::create_directories(root_ / "logs");
        ::setenv("TESSALY_PROJECTS_PATH", (root_ / "Projects").c_str(), 1);
        ::setenv("TESSALY_HOME", (root_ / "home").c_str(), 1);
        ::setenv("XDG_DATA_HOME", (root_ / "data").c_str(), 1);
        // The watchdog stops the cluster should this process die before TearDown.
        const sp::RunResult r =
            run({"bash", FARM_NODE, "start", (root_ / "node").string(), "--watch", std::to_string(::getpid())},
                tsy::testing::hang_guard());
        started_ = true;
        ASSERT_EQ(r.exit_code, 0) << "farm-node start failed:\n" << text_of(r);
        const std::string prefix = "export SLURM_CONF=";
        const std::size_t at = r.out.find(prefix);
        ASSERT_NE(at, std::string::npos) << r.out;
        std::string conf = r.out.substr(at + prefix.size());
        conf = conf.substr(0, conf.find('\n'));
        ::setenv("SLURM_CONF", conf.c_str(), 1);
    }

    void TearDown() override {
        if (!started_) return;
        const sp::RunResult r = run({"bash", FARM_NODE, "stop", (root_ / "node").string()}, tsy::testing::hang_guard());
        EXPECT_EQ(r.exit_code, 0) << "farm-node stop failed:\n" << text_of(r);
        EXPECT_FALSE(fs::exists(root_ / "node" / "run" / "pids"));
    }

    // A project made by the headless application from a short synthetic image sequence,
    // with one layer holding a box on the first frame.
    Project make_project(const std::string& name, const std::vector<double>& box) {
        const fs::path seq = root_ / "plates" / name;
        fs::create_directories(seq);
        for (int i = 1; i <= 4; ++i) {
            cv::Mat frame(48, 64, CV_8UC3, cv::Scalar(40 * i, 90, 200 - 30 * i));
            cv::circle(frame, {10 + 8 * i, 24}, 6, cv::Scalar(255, 255, 255), -1);
            char file[64];
            std::snprintf(file, sizeof file, "%s.%04d.png", name.c_str(), 1000 + i);
            cv::imwrite((seq / file).string(), frame);
        }
        Project p;
        const sp::RunResult made = run({TESSALY_APP, "create-project", seq.string(), "--quiet"});
        EXPECT_EQ(made.exit_code, 0) << text_of(made);
        p.root = made.out.substr(0, made.out.find('\n'));
        std::vector<std::string> add = {TESSALY_APP, "add-layer", p.root.string(), "--frame", "0", "--name", "Box",
                                        "--box"};
        for (double v : box) add.push_back(std::to_string(v));
        const sp::RunResult layer = run(add);
        EXPECT_EQ(layer.exit_code, 0) << text_of(layer);
        const Json record = tsy::json::loads(layer.out);
        p.layer_id = record.at("layer_id").get<std::int64_t>();
        p.box = record.at("prompt").at("box").get<std::vector<double>>();
        return p;
    }

    // The job folder and task file of one request; the request itself is not dropped yet.
    fs::path prepare_job(const std::string& id, const Project& p, double seconds, bool honour_stop = false) {
        const fs::path job = root_ / "jobs" / id;
        fs::create_directories(job);
        Json task = Json::object();
        task["task_id"] = id;
        task["task_type"] = "scripted";
        task["action"] = "box_track";
        task["project"] = p.root.string();
        task["layer_id"] = p.layer_id;
        task["seconds"] = seconds;
        if (honour_stop) task["honour_stop"] = true;
        task["record"] = (root_ / "runs.txt").string();
        task["once_file"] = (job / "started").string();
        write_file(job / "task.json", tsy::json::dumps(task));
        return job;
    }

    // Written whole under a hidden name, then renamed in.
    void drop_request(const std::string& id) {
        const fs::path job = root_ / "jobs" / id;
        Json req = Json::object();
        req["job_id"] = id;
        req["job_dir"] = job.string();
        req["task_file"] = (job / "task.json").string();
        const fs::path hidden = inbox_ / ("." + id + ".json.tmp");
        write_file(hidden, tsy::json::dumps(req));
        fs::rename(hidden, inbox_ / (id + ".json"));
    }

    // One session job: the job server on the shared inbox, one GPU worker, ending by
    // itself once the inbox stays idle.
    std::string submit_session(const std::string& name, bool reclaim = false,
                               const std::string& idle_timeout = IDLE_TIMEOUT) {
        std::string wrap = std::string("exec ") + RENDERHOST_SCRIPTED + " --inbox " + inbox_.string() +
                           " --gpus 1 --idle-timeout " + idle_timeout + " --poll 0.2";
        if (reclaim) wrap += " --reclaim-orphans";
        const sp::RunResult r = run({"sbatch", "--parsable", "--partition", "farm", "--nodes", "1", "--ntasks", "1",
                                     "--cpus-per-task", "1", "--job-name", name, "--chdir", root_.string(),
                                     "--output", (root_ / "logs" / (name + ".log")).string(), "--wrap", wrap});
        EXPECT_EQ(r.exit_code, 0) << text_of(r);
        std::string id = r.out.substr(0, r.out.find_first_of(";\n"));
        EXPECT_FALSE(id.empty()) << text_of(r);
        return id;
    }

    fs::path session_log(const std::string& name) const { return root_ / "logs" / (name + ".log"); }

    // Waits until the job has left the queue, then its final state and exit code.
    std::pair<std::string, std::string> wait_end(const std::string& id) {
        EXPECT_TRUE(wait_until([&] { return !in_queue(id); })) << "session job " << id << " did not end";
        const auto fields = job_fields(id);
        auto get = [&](const std::string& k) { return fields.count(k) ? fields.at(k) : std::string("(none)"); };
        return {get("JobState"), get("ExitCode")};
    }

    void expect_done(const std::string& id) {
        const fs::path job = root_ / "jobs" / id;
        ASSERT_TRUE(fs::exists(job / "server.done")) << id;
        EXPECT_EQ(read_file(job / "server.done"), "0") << id;
        const Json result = tsy::json::loads(read_file(job / "result.json"));
        EXPECT_EQ(result.at("task_id"), id);
        EXPECT_EQ(result.at("success"), true) << result.dump();
    }

    // Every frame of the clip has the layer's mask: the box inside, nothing outside.
    void expect_masks(const Project& p) {
        const fs::path frames = p.root / "source" / "plate_1" / "frames";
        const fs::path masks = p.root / "alpha" / "Hard" / ("layer_" + std::to_string(p.layer_id));
        int checked = 0;
        for (const auto& entry : fs::directory_iterator(frames)) {
            if (entry.path().extension() != ".png") continue;
            const cv::Mat frame = cv::imread(entry.path().string(), cv::IMREAD_UNCHANGED);
            const cv::Mat mask = cv::imread((masks / entry.path().filename()).string(), cv::IMREAD_UNCHANGED);
            ASSERT_FALSE(mask.empty()) << "no mask for " << entry.path();
            ASSERT_EQ(mask.type(), CV_8UC1);
            ASSERT_EQ(mask.size(), frame.size());
            const auto px = [](double f, int n) { return static_cast<int>(std::lround(f * n)); };
            const int x0 = px(p.box[0], mask.cols), y0 = px(p.box[1], mask.rows);
            const int x1 = px(p.box[2], mask.cols), y1 = px(p.box[3], mask.rows);
            EXPECT_EQ(mask.at<uchar>((y0 + y1) / 2, (x0 + x1) / 2), 255) << entry.path();
            EXPECT_EQ(cv::countNonZero(mask), (x1 - x0) * (y1 - y0)) << entry.path();
            ++checked;
        }
        EXPECT_EQ(checked, 4) << frames;
    }

    // Nothing left in the inbox but the servers' hidden lock file.
    void expect_inbox_empty() {
        std::vector<std::string> left;
        for (const auto& name : names_in(inbox_))
            if (name != ".renderhost.lock") left.push_back(name);
        EXPECT_TRUE(left.empty()) << "left in the inbox: " << ::testing::PrintToString(left);
    }

    std::unique_ptr<TempDir> work_;
    fs::path root_, inbox_;
    bool started_ = false;
};

TEST_F(FarmTest, TwoSessionJobsShareOneInboxAndEndByThemselves) {
    const std::vector<std::vector<double>> boxes = {
        {0.25, 0.25, 0.75, 0.75}, {0.0, 0.0, 0.5, 0.5}, {0.5, 0.25, 1.0, 1.0}, {0.125, 0.5, 0.875, 0.75}};
    std::vector<Project> projects;
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < boxes.size(); ++i) {
        projects.push_back(make_project("shot" + std::to_string(i + 1), boxes[i]));
        ids.push_back("track-shot" + std::to_string(i + 1));
        prepare_job(ids.back(), projects.back(), 1.0);
    }
    ASSERT_FALSE(HasFailure());

    const std::vector<std::string> sessions = {"session-a", "session-b"};
    std::vector<std::string> jobs;
    for (const auto& s : sessions) jobs.push_back(submit_session(s));
    // As a manager feeds the inbox of the sessions it started. A session counts itself idle
    // from its start, so the requests are there before either session can look: dropped
    // once both ran, a slow scheduler could have let a session end before any came.
    for (const auto& id : ids) drop_request(id);

    for (std::size_t i = 0; i < jobs.size(); ++i) {
        const auto [state, code] = wait_end(jobs[i]);
        EXPECT_EQ(state, "COMPLETED") << sessions[i] << ":\n" << read_file(session_log(sessions[i]));
        EXPECT_EQ(code, "0:0") << sessions[i];
    }
    for (std::size_t i = 0; i < ids.size(); ++i) {
        SCOPED_TRACE(ids[i]);
        expect_done(ids[i]);
        EXPECT_EQ(count_in(root_ / "runs.txt", ids[i] + "\n"), 1);
        int logs = 0;
        for (const auto& s : sessions) logs += count_in(session_log(s), "job " + ids[i] + ":") > 0;
        EXPECT_EQ(logs, 1);
        expect_masks(projects[i]);
    }
    expect_inbox_empty();
}

TEST_F(FarmTest, ACancelledSessionsClaimIsRunByTheSessionThatLivesOn) {
    const Project p = make_project("slow", {0.25, 0.5, 0.75, 1.0});
    const std::string id = "track-slow";
    // The first run is far slower than the cancel, and it stops as soon as it is asked to:
    // the scheduler's stop is no cancel of the request, so its claim still stays.
    const fs::path job = prepare_job(id, p, 60.0, true);
    ASSERT_FALSE(HasFailure());

    // The request waits in the inbox for the session: one that started first would count
    // itself idle until it came.
    drop_request(id);
    const std::string first = submit_session("session-cut");
    const fs::path claimed = inbox_ / (id + ".json.claimed");
    ASSERT_TRUE(wait_until([&] { return count_in(root_ / "runs.txt", id + "\n") == 1; }))
        << read_file(session_log("session-cut"));
    ASSERT_TRUE(fs::exists(claimed));

    // A second session job lives on the inbox when the first is cancelled; nobody starts
    // another one. It must wait for the cancel and the claim's lease however long they
    // take, so it never ends for idleness within the test: it is asked to stop once done.
    const std::string second =
        submit_session("session-live", true, std::to_string(tsy::testing::hang_guard().count()));
    ASSERT_TRUE(wait_until([&] { return count_in(session_log("session-live"), "farm_server up") > 0; }))
        << read_file(session_log("session-live"));
    EXPECT_EQ(count_in(root_ / "runs.txt", id + "\n"), 1);

    const sp::RunResult cancel = run({"scancel", first});
    ASSERT_EQ(cancel.exit_code, 0) << text_of(cancel);
    EXPECT_EQ(wait_end(first).first, "CANCELLED");
    EXPECT_GT(count_in(session_log("session-cut"), "job " + id + ": stopped by SIGTERM"), 0)
        << read_file(session_log("session-cut"));

    ASSERT_TRUE(wait_until([&] { return fs::exists(job / "server.done"); })) << read_file(session_log("session-live"));
    write_file(inbox_ / ".stop", "");
    const auto [state, code] = wait_end(second);
    EXPECT_EQ(state, "COMPLETED") << read_file(session_log("session-live"));
    EXPECT_EQ(code, "0:0");
    expect_done(id);
    EXPECT_EQ(count_in(root_ / "runs.txt", id + "\n"), 2);
    EXPECT_GT(count_in(session_log("session-live"), "-- given back as"), 0) << read_file(session_log("session-live"));
    EXPECT_GT(count_in(session_log("session-live"), "job " + id + ":"), 0);
    expect_masks(p);
    expect_inbox_empty();
}

}  // namespace farm_test
