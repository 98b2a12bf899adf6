#include "cli/renderhost/tests/scripted_task.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <set>
#include <thread>
#include <vector>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/project/project_file.h"
#include "backend/shotdirs/tree.h"
#include "cli/farm_task/farm_task.h"

namespace renderhost_test {

namespace ft = tsy::farm_task;
using tsy::Json;
using tsy::ValueError;

namespace {

void check(const ft::FarmTask& task) {
    static const std::set<std::string> actions = {"succeed", "fail",         "cancelled", "raise",    "sleep",
                                                  "kill",    "watch_cancel", "die",       "box_track"};
    const Json& doc = task.document;
    auto action = doc.find("action");
    if (action == doc.end() || !action->is_string() || !actions.count(action->get<std::string>()))
        throw ValueError("task file " + task.file.string() + ": \"action\" is missing or unknown");
    for (const char* key : {"seconds", "again_seconds"})
        if (auto s = doc.find(key); s != doc.end() && !s->is_number())
            throw ValueError("task file " + task.file.string() + ": \"" + key + "\" must be a number");
    if (doc.at("action") == "box_track") {
        auto project = doc.find("project");
        auto layer = doc.find("layer_id");
        if (project == doc.end() || !project->is_string() || layer == doc.end() || !layer->is_number_integer())
            throw ValueError("task file " + task.file.string() +
                             ": box_track needs \"project\" (a folder) and \"layer_id\" (an integer)");
    }
}

// Whether this run is the first one of a task with "once_file" (which it then creates);
// always true without one.
bool first_run(const Json& doc) {
    const std::string once = doc.value("once_file", std::string());
    if (once.empty()) return true;
    if (std::filesystem::exists(once)) return false;
    const int fd = ::open(once.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd >= 0) ::close(fd);
    return true;
}

// The box of the layer's earliest keyframe that has one, as stored in the project file's
// session: [x0, y0, x1, y1] in fractions of the frame.
std::vector<double> layer_box(const std::filesystem::path& project, std::int64_t layer_id) {
    const std::optional<Json> doc = tsy::project::read_project_json(project);
    const std::string where = "project " + project.string() + ", layer " + std::to_string(layer_id);
    if (!doc || !doc->contains("promptbench") || !(*doc)["promptbench"].contains("objects"))
        throw ValueError(where + ": the project holds no session");
    std::optional<std::int64_t> best_frame;
    std::vector<double> box;
    for (const auto& [id, object] : (*doc)["promptbench"]["objects"].items()) {
        if (object.value("parent_layer_id", Json()) != Json(layer_id) || !object.contains("keyframes")) continue;
        for (const auto& [key, keyframe] : object["keyframes"].items()) {
            const Json prompt = keyframe.value("prompt", Json::object());
            const std::int64_t frame = keyframe.value("frame_index", std::int64_t{0});
            if (!prompt.contains("box") || (best_frame && *best_frame <= frame)) continue;
            best_frame = frame;
            box = prompt["box"].get<std::vector<double>>();
        }
    }
    if (box.size() != 4) throw ValueError(where + ": no keyframe holds a box");
    return box;
}

// Stands in for a track: the layer's box held still on every frame of the clip, written
// as the layer's hard masks (one 8-bit PNG per frame, named as the frame) where a track
// leaves them. Cancel is honoured between frames; "frame_seconds" is the time each frame
// takes between that check and its write (a model busy inside the frame).
ft::TaskResult box_track(const ft::FarmTask& task, ft::FileProgressReporter& reporter) {
    namespace fs = std::filesystem;
    const fs::path root = task.document.at("project").get<std::string>();
    const std::int64_t layer_id = task.document.at("layer_id").get<std::int64_t>();
    const std::vector<double> box = layer_box(root, layer_id);
    std::vector<fs::path> frames;
    for (const auto& entry : fs::directory_iterator(root / tsy::shotdirs::frames_subdir()))
        if (entry.path().extension() == ".png" && !entry.path().filename().string().starts_with("."))
            frames.push_back(entry.path());
    std::sort(frames.begin(), frames.end());
    if (frames.empty()) throw ValueError("project " + root.string() + ": the clip has no frames");
    const fs::path out = root / tsy::shotdirs::alpha_layer_subdir("sam", layer_id);
    fs::create_directories(out);
    ft::TaskResult result{.task_id = task.task_id};
    for (std::size_t i = 0; i < frames.size(); ++i) {
        if (reporter.cancel_requested()) {
            result.cancelled = true;
            result.error = "cancelled after " + std::to_string(i) + " frame(s)";
            return result;
        }
        const cv::Mat frame = cv::imread(frames[i].string(), cv::IMREAD_UNCHANGED);
        if (frame.empty()) throw ValueError("cannot read the frame " + frames[i].string());
        cv::Mat mask(frame.rows, frame.cols, CV_8UC1, cv::Scalar(0));
        const auto at = [](double f, int n) { return std::clamp(static_cast<int>(std::lround(f * n)), 0, n); };
        const cv::Rect rect(cv::Point(at(box[0], frame.cols), at(box[1], frame.rows)),
                            cv::Point(at(box[2], frame.cols), at(box[3], frame.rows)));
        mask(rect).setTo(255);
        std::this_thread::sleep_for(std::chrono::duration<double>(task.document.value("frame_seconds", 0.0)));
        const fs::path target = out / frames[i].filename();
        tsy::atomic_io::write_image(target, mask);
        reporter.report({.task_id = task.task_id,
                         .state = "running",
                         .current = static_cast<std::int64_t>(i + 1),
                         .total = static_cast<std::int64_t>(frames.size()),
                         .stage = "box_track"});
    }
    result.success = true;
    return result;
}

ft::TaskResult run(const ft::FarmTask& task, const ft::WorkerConfig&, ft::FileProgressReporter& reporter,
                   ft::ServiceCache& cache) {
    const auto t0 = std::chrono::steady_clock::now();
    const Json& doc = task.document;
    const std::string action = doc.at("action").get<std::string>();
    const double seconds = doc.value("seconds", 0.0);
    const std::string message = doc.value("message", std::string("scripted ") + action);
    if (doc.value("use_service", false)) cache.service();
    if (auto record = doc.find("record"); record != doc.end() && record->is_string()) {
        // One line per run, appended in one write, so that runs of several processes mix whole.
        // With "record_pid" the line names the process that ran it too: "<task id> <pid>".
        std::string line = task.task_id;
        if (doc.value("record_pid", false)) line += " " + std::to_string(::getpid());
        line += "\n";
        const int fd = ::open(record->get<std::string>().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0666);
        if (fd >= 0) {
            (void)!::write(fd, line.data(), line.size());
            ::close(fd);
        }
    }
    reporter.report({.task_id = task.task_id, .state = "running", .stage = action});

    ft::TaskResult result{.task_id = task.task_id};
    if (action == "succeed") {
        result.success = true;
    } else if (action == "fail") {
        result.error = message;
    } else if (action == "cancelled") {
        result.cancelled = true;
        result.error = message;
    } else if (action == "raise") {
        throw ValueError(message);
    } else if (action == "sleep") {
        if (first_run(doc)) {
            // With "until_file" the sleep ends as soon as that file exists, "seconds" at most.
            const std::string until_file = doc.value("until_file", std::string());
            const auto until = t0 + std::chrono::duration<double>(seconds);
            if (until_file.empty()) std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            while (!until_file.empty() && !std::filesystem::exists(until_file) && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        } else {
            std::this_thread::sleep_for(std::chrono::duration<double>(doc.value("again_seconds", 0.0)));
        }
        result.success = true;
    } else if (action == "box_track") {
        // The wait stands for a model busy inside one frame: it sees a cancel only with
        // "honour_stop", as an engine whose request is aborted.
        if (first_run(doc)) {
            const bool honour = doc.value("honour_stop", false);
            const auto until = t0 + std::chrono::duration<double>(seconds);
            while (std::chrono::steady_clock::now() < until && !(honour && reporter.cancel_requested()))
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            if (honour && reporter.cancel_requested()) {
                result.cancelled = true;
                result.error = "stopped inside a frame";
                return result;
            }
        }
        result = box_track(task, reporter);
    } else if (action == "kill") {
        // With "once_file", only the first run kills; later runs succeed.
        const std::string once = doc.value("once_file", std::string());
        if (!once.empty() && std::filesystem::exists(once)) {
            result.success = true;
            return result;
        }
        if (!once.empty()) {
            const int fd = ::open(once.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
            if (fd >= 0) ::close(fd);
        }
        ::kill(::getpid(), SIGKILL);
        std::this_thread::sleep_for(std::chrono::seconds(60));
    } else if (action == "die") {
        throw 42;  // no std::exception: nothing on its way catches it, so it ends the worker
    } else if (action == "watch_cancel") {
        // With "once_file", only the first run waits; later runs succeed.
        if (!first_run(doc)) {
            result.success = true;
            return result;
        }
        const auto until = t0 + std::chrono::duration<double>(seconds > 0 ? seconds : 30.0);
        while (!reporter.cancel_requested() && std::chrono::steady_clock::now() < until)
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        result.cancelled = reporter.cancel_requested();
        result.error = result.cancelled ? "cancel file seen" : "no cancel came";
    }
    result.elapsed_sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    reporter.report({.task_id = task.task_id,
                     .state = result.success ? "completed" : result.cancelled ? "cancelled" : "failed",
                     .stage = action,
                     .elapsed_sec = result.elapsed_sec});
    return result;
}

}  // namespace

void register_scripted_kind() { ft::register_task_kind(SCRIPTED, check, run); }

}  // namespace renderhost_test
