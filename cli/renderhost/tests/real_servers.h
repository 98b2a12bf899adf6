#pragma once
// A fixture for farm tasks on the real job server with the real engine servers as its
// children: the CPU engines' model folders, the environment the sessions run in, the
// sessions started with their output in files, and requests dropped as a farm back end
// drops them.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include <chrono>
#include <deque>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "backend/base/core/subprocess.h"
#include "cli/renderhost/tests/support.h"

namespace renderhost_test {

using tsy::testing::eventually;

// The processes under `parent` (its children, theirs, ...) whose program is `name`, or
// all of them for an empty name: the job server's engine servers are children of its
// session, which the program forks.
inline std::vector<pid_t> descendants_named(pid_t parent, const std::string& name) {
    std::map<pid_t, std::pair<pid_t, std::string>> procs;  // pid -> (parent, program)
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const std::size_t open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        char state = 0;
        pid_t ppid = 0;
        rest >> state >> ppid;
        procs[std::stoi(pid)] = {ppid, line.substr(open + 1, close - open - 1)};
    }
    std::vector<pid_t> out;
    for (const auto& [pid, about] : procs) {
        if (!name.empty() && about.second != name.substr(0, 15)) continue;
        for (pid_t up = about.first; up > 1;) {
            if (up == parent) {
                out.push_back(pid);
                break;
            }
            auto it = procs.find(up);
            if (it == procs.end()) break;
            up = it->second.first;
        }
    }
    return out;
}

// Signals the process `root` and every process under it at once: the whole host, as a
// frozen node or a scheduler's suspend stops it.
inline void signal_tree(pid_t root, int sig) {
    const std::vector<pid_t> under = descendants_named(root, "");
    ::kill(root, sig);
    for (const pid_t pid : under) ::kill(pid, sig);
}

class RealJobServer : public ::testing::Test {
protected:
    void SetUp() override {
        namespace sp = tsy::subprocess;
        fs::create_directories(inbox);
        const sp::RunResult models = sp::run({.argv = {TSY_SETUP_MODELS, (tmp / "models").string()},
                                              .stdout_mode = sp::Stdio::pipe,
                                              .stderr_mode = sp::Stdio::pipe},
                                             tsy::testing::hang_guard());
        ASSERT_EQ(models.exit_code, 0) << models.err;
        env = sp::current_environ();
        env["TESSALY_MODELS_PATH"] = (tmp / "models").string();
        env["TESSALY_PROJECTS_PATH"] = (tmp / "Projects").string();
        env["TESSALY_HOME"] = (tmp / "home").string();
        env["XDG_DATA_HOME"] = (tmp / "data").string();
        env.erase("TESSALY_MODELS_ROOTS");
    }
    void TearDown() override {
        for (auto& s : servers)
            if (s.running()) {
                s.kill();
                s.wait(std::chrono::seconds(10));
            }
    }

    tsy::subprocess::RunResult app(std::vector<std::string> args) {
        namespace sp = tsy::subprocess;
        args.insert(args.begin(), TESSALY_APP);
        return sp::run({.argv = args, .env = env, .stdout_mode = sp::Stdio::pipe, .stderr_mode = sp::Stdio::pipe},
                       tsy::testing::hang_guard());
    }

    // The task of a pipeline job and its request, dropped as a farm back end drops them;
    // the job folder.
    // `staged`, when given, is done to the request file before it takes its name in the inbox
    // (a session already serving may claim it the moment it does).
    fs::path drop(const std::string& id, const fs::path& project, const std::string& job_type, const Json& params,
                  const std::function<void(const fs::path&)>& staged = {}) {
        const fs::path job = tmp / "jobs" / id;
        fs::create_directories(job);
        const Json task = {{"task_id", id},
                           {"task_type", "pipeline_job"},
                           {"project", project.string()},
                           {"job_type", job_type},
                           {"params", params}};
        write_file(job / "task.json", tsy::json::dumps(task));
        const Json req = {{"job_id", id}, {"job_dir", job.string()}, {"task_file", (job / "task.json").string()}};
        write_file(inbox / ("." + id + ".tmp"), tsy::json::dumps(req));
        if (staged) staged(inbox / ("." + id + ".tmp"));
        fs::rename(inbox / ("." + id + ".tmp"), inbox / (id + ".json"));
        return job;
    }

    // A session on the inbox with one worker, in the environment `with`.
    tsy::subprocess::Child& serve(const std::vector<std::string>& more, const tsy::subprocess::Environ& with) {
        namespace sp = tsy::subprocess;
        std::vector<std::string> argv = {RENDERHOST_PROGRAM, "--inbox", inbox.string(), "--gpus", "1", "--poll", "0.1"};
        argv.insert(argv.end(), more.begin(), more.end());
        if (wrap) argv = wrap(argv);
        const fs::path err = tmp / ("err" + std::to_string(servers.size()));
        const int fd = ::open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        servers.push_back(sp::spawn({.argv = argv,
                                     .env = with,
                                     .stdout_mode = sp::Stdio::fd,
                                     .stderr_mode = sp::Stdio::fd,
                                     .stdout_fd = fd,
                                     .stderr_fd = fd}));
        ::close(fd);
        errs.push_back(err);
        return servers.back();
    }
    tsy::subprocess::Child& serve(const std::vector<std::string>& more) { return serve(more, env); }

    // A project of the clip tmp/plates/<clip> with one layer added by `layer_args` (after
    // "add-layer PROJECT"); the add-layer answer goes to `layer` when given.
    fs::path project_with_layer(const std::string& clip, std::vector<std::string> layer_args, Json* layer = nullptr) {
        const tsy::subprocess::RunResult made = app({"create-project", (tmp / "plates" / clip).string(), "--quiet"});
        EXPECT_EQ(made.exit_code, 0) << made.err;
        const fs::path project = made.out.substr(0, made.out.find('\n'));
        layer_args.insert(layer_args.begin(), {"add-layer", project.string()});
        const tsy::subprocess::RunResult added = app(layer_args);
        EXPECT_EQ(added.exit_code, 0) << added.err;
        if (layer && added.exit_code == 0) *layer = tsy::json::loads(added.out);
        return project;
    }

    // A clip of `count` frames "<name>.<1001 + i>.png" in tmp/plates/<name>: plates of
    // `size` in `colour`, on which `draw` paints frame i. Its folder.
    fs::path write_clip(const std::string& name, int count, cv::Size size, cv::Scalar colour,
                        const std::function<void(cv::Mat&, int)>& draw) {
        const fs::path seq = tmp / "plates" / name;
        fs::create_directories(seq);
        for (int i = 0; i < count; ++i) {
            cv::Mat frame(size, CV_8UC3, colour);
            draw(frame, i);
            EXPECT_TRUE(cv::imwrite((seq / (name + "." + std::to_string(1001 + i) + ".png")).string(), frame));
        }
        return seq;
    }
    std::string log_of(std::size_t i) const { return read_file(errs.at(i)); }

    TempDir tmp;
    fs::path inbox = tmp / "inbox";
    tsy::subprocess::Environ env;
    std::deque<tsy::subprocess::Child> servers;  // references stay valid as servers are added
    // What a session's command line is run through when set (a memory group joined first).
    std::function<std::vector<std::string>(const std::vector<std::string>&)> wrap;
    std::vector<fs::path> errs;
};

}  // namespace renderhost_test
