// Memory and time of each long road as the clip grows: the track, the per-object MEMatte
// job, the same job with temporal smoothing, and the object removal, each a job of the
// headless application through the job queue and the real model servers, on generated
// 1280x720 clips (a disc moving over noise) of 30, 120 and 300 frames.
//
// Per road and clip: the peak resident memory of the application and all of its children
// together (sampled from /proc while the job runs), the largest single process's peak, and
// seconds per frame; then the growth in MB per frame between the shortest and the longest
// clip and the longest clip's peak over the shortest's. The last line is the removal's
// ratio, whose target is 1.2; the removal's largest process growing more than 0.5 MB a frame fails
// the benchmark.
//
// The frame counts can be set for a quick try: `bench_scale 10,20` or TSY_SCALE_FRAMES=10,20;
// TSY_SCALE_ROADS=track,smoothing runs only the roads it names.
//
// Then the track alone at 1920x1080 (road track_hd), on clips of 50, 200 and 400 frames
// (TSY_SCALE_HD_FRAMES), first unconstrained, then inside a memory control group limited to
// 1536 MiB (TSY_SCALE_HD_LIMIT_MB), as a farm node's memory request limits a job, where this
// machine lets the benchmark make one. Its figure is the ratio of the longest clip's peak to
// the shortest's under the limit (target 1.2): the track's memory stops growing with the
// clip once its budget is reached.
//
// Last (road fit), each road on a 1920x1080 clip of TSY_SCALE_FIT_FRAMES frames (12):
// MEMatte, Vuro Vared, the object removal, Edge Fix and a track of three layers, each run
// first unconstrained and then in a memory group of 65 % of that run's own peak, as a farm
// node sized for the job holds it; the row prints both peaks and whether the limited run
// ended with the same outputs.
//
// Then (road layers) the track of a project grown in layers: 100, 500 and 2,000 layers
// (TSY_SCALE_LAYERS), each keyed with a box on the first of six 32x18 frames, through
// `run-job`: seconds a layer at each size, and the exponent of the track's time against the
// number of layers fitted over the sizes, which fails the benchmark above 1.15 (the cost of
// a layer stays flat as the project grows).
#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/frame_store.h"
#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/tests/memory_group.h"
#include "bench/app_world.h"
#include "bench/bench_support.h"

namespace {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
namespace tb = tsy::bench;
using tsy::Json;
using namespace std::chrono_literals;

int WIDTH = 1280, HEIGHT = 720;
constexpr int RADIUS = 90, FIRST = 1001;
constexpr double TARGET_RATIO = 1.2;
constexpr double REMOVAL_CEILING_MB = 2048.0;
// The most the removal's largest single process may grow a frame of the clip at 1280x720,
// from the shortest clip to the longest: what it holds per frame is bounded by its window,
// not by the clip.
constexpr double REMOVAL_LARGEST_GROWTH_MB = 0.5;

// ---- memory of a process tree ---------------------------------------------------------

struct Proc {
    pid_t ppid = 0;
    long rss_pages = 0;
};

// Every process's parent and resident pages, from /proc/<pid>/stat.
std::map<pid_t, Proc> processes() {
    std::map<pid_t, Proc> out;
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return out;
    while (dirent* e = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(e->d_name, &end, 10);
        if (end == e->d_name || *end != '\0') continue;
        std::ifstream in("/proc/" + std::string(e->d_name) + "/stat");
        std::string line;
        if (!std::getline(in, line)) continue;
        const std::size_t close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream fields(line.substr(close + 2));
        std::string state;
        long ppid = 0;
        fields >> state >> ppid;
        std::string skip;
        for (int k = 0; k < 19; ++k) fields >> skip;  // fields 5 to 23: rss is field 24
        long rss = 0;
        fields >> rss;
        if (fields) out[static_cast<pid_t>(pid)] = {static_cast<pid_t>(ppid), rss};
    }
    ::closedir(dir);
    return out;
}

struct TreeMemory {
    double total_mb = 0;    // the root and all its descendants together
    double largest_mb = 0;  // the largest single process
};

TreeMemory tree_memory(pid_t root) {
    const std::map<pid_t, Proc> all = processes();
    std::map<pid_t, std::vector<pid_t>> children;
    for (const auto& [pid, p] : all) children[p.ppid].push_back(pid);
    const double page_mb = static_cast<double>(::sysconf(_SC_PAGESIZE)) / 1048576.0;
    TreeMemory m;
    std::vector<pid_t> todo{root};
    while (!todo.empty()) {
        const pid_t pid = todo.back();
        todo.pop_back();
        if (auto it = all.find(pid); it != all.end()) {
            const double mb = static_cast<double>(it->second.rss_pages) * page_mb;
            m.total_mb += mb;
            m.largest_mb = std::max(m.largest_mb, mb);
        }
        if (auto it = children.find(pid); it != children.end()) todo.insert(todo.end(), it->second.begin(), it->second.end());
    }
    return m;
}

// ---- the application as a child ----------------------------------------------------------

struct Run {
    int exit_code = 0;
    double seconds = 0;
    TreeMemory peak;
    std::string out;
};

// Runs the application with `args`, its standard output captured and its standard error
// appended to `log`, sampling the memory of it and its children until it ends.
Run run_app(const std::vector<std::string>& args, const sp::Environ& env, const fs::path& log,
            const tsy::test_memory_group::TestGroup* group = nullptr) {
    std::vector<std::string> argv = {TSY_APP};
    argv.insert(argv.end(), args.begin(), args.end());
    if (group) argv = group->wrap(argv);
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (err < 0) throw std::runtime_error("cannot open the log " + log.string());
    const fs::path out_file = log.parent_path() / "last-stdout.txt";
    const int out = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    Run r;
    const double t0 = tb::seconds_now();
    sp::Child child = sp::spawn({.argv = argv, .env = env, .stdout_mode = sp::Stdio::fd, .stderr_mode = sp::Stdio::fd,
                                 .stdout_fd = out, .stderr_fd = err});
    ::close(err);
    ::close(out);
    while (true) {
        const TreeMemory now = tree_memory(child.pid());
        r.peak.total_mb = std::max(r.peak.total_mb, now.total_mb);
        r.peak.largest_mb = std::max(r.peak.largest_mb, now.largest_mb);
        if (const auto code = child.wait(20ms)) {
            r.exit_code = *code;
            break;
        }
    }
    r.seconds = tb::seconds_now() - t0;
    std::ifstream in(out_file);
    r.out.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    return r;
}

// ---- the clip -----------------------------------------------------------------------------

// The disc's centre on frame i: three pixels a frame to the right and back, bobbing up and
// down, so that every clip length shows the same motion.
cv::Point centre(int i) {
    const int span = WIDTH - 2 * (RADIUS + 110);
    const int along = (3 * i) % (2 * span);
    const int x = RADIUS + 110 + (along < span ? along : 2 * span - along);
    return {x, static_cast<int>(HEIGHT / 2 + 100 * std::sin(i / 40.0))};
}

// Frames FIRST.. of a disc moving over still noise, written as PNG.
void write_clip(const fs::path& folder, int frames) {
    fs::create_directories(folder);
    cv::Mat noise(HEIGHT, WIDTH, CV_8UC3);
    cv::RNG rng(76);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 3.0);
    for (int i = 0; i < frames; ++i) {
        cv::Mat frame = noise.clone();
        cv::circle(frame, centre(i), RADIUS, cv::Scalar(40, 200, 240), cv::FILLED, cv::LINE_AA);
        char name[64];
        std::snprintf(name, sizeof name, "plate.%04d.png", FIRST + i);
        if (!cv::imwrite((folder / name).string(), frame, {cv::IMWRITE_PNG_COMPRESSION, 1}))
            throw std::runtime_error("cannot write " + (folder / name).string());
    }
}

// ---- the roads ----------------------------------------------------------------------------

struct World {
    fs::path root;
    sp::Environ env;
    fs::path log;
    fs::path project;
    std::int64_t layer = 0;
};

std::string fraction(double v, int size) { return std::to_string(v / size); }

World make_world(const fs::path& root, const fs::path& models, int frames) {
    World w{root, tb::app_environment(root, models), root / "app.log", {}, 0};
    write_clip(root / "plates" / "disc", frames);
    const Run made = run_app({"create-project", (root / "plates" / "disc").string(), "--quiet"}, w.env, w.log);
    if (made.exit_code != 0) throw std::runtime_error("create-project failed (log: " + w.log.string() + ")");
    w.project = made.out.substr(0, made.out.find('\n'));
    const cv::Point c = centre(0);
    const Run layer = run_app({"add-layer", w.project.string(), "--frame", "0", "--name", "Disc", "--box",
                               fraction(c.x - RADIUS - 8, WIDTH), fraction(c.y - RADIUS - 8, HEIGHT),
                               fraction(c.x + RADIUS + 8, WIDTH), fraction(c.y + RADIUS + 8, HEIGHT)},
                              w.env, w.log);
    if (layer.exit_code != 0) throw std::runtime_error("add-layer failed (log: " + w.log.string() + ")");
    w.layer = tsy::json::loads(layer.out).at("layer_id").get<std::int64_t>();
    return w;
}

struct Road {
    const char* name;
    const char* key;  // its name in TSY_SCALE_ROADS
    std::vector<std::string> (*args)(const World&, int frames);
    // What the road must have left in the project, so that a road that did nothing is not
    // measured as a flat one: a folder of that leaf name holding a frame per clip frame.
    const char* leaf;
};

// The most PNG or EXR frames in any folder named `leaf` under `root`.
std::size_t frames_in_leaf(const fs::path& root, const std::string& leaf) {
    std::size_t most = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        if (!it->is_directory(ec) || it->path().filename() != leaf) continue;
        std::size_t n = 0;
        for (fs::directory_iterator f(it->path(), ec), e; !ec && f != e; f.increment(ec))
            if (f->path().extension() == ".png" || f->path().extension() == ".exr") ++n;
        most = std::max(most, n);
    }
    return most;
}

std::vector<std::string> track_args(const World& w, int) { return {"run-job", w.project.string()}; }

std::vector<std::string> mematte_args(const World& w, int) {
    return {"run-job", w.project.string(), "--kind", "mematte_alpha", "--per-object", "--layers",
            std::to_string(w.layer), "--matte-mode", "regenerate"};
}

std::vector<std::string> smoothing_args(const World& w, int) {
    return {"run-job", w.project.string(), "--kind", "mematte_alpha", "--per-object", "--layers",
            std::to_string(w.layer), "--matte-mode", "regenerate", "--temporal-smoothing", "2", "--follow-r"};
}

std::vector<std::string> removal_args(const World& w, int frames) {
    Json params = {{"layer_id", w.layer},
                   {"prompt", "the empty plate"},
                   {"crop_to_layer", false},
                   {"max_video_length", frames}};
    return {"run-job", w.project.string(), "--kind", "void_cleanup", "--params", tsy::json::dumps(params)};
}

const std::vector<Road> ROADS = {
    {"track", "track", track_args, nullptr},
    {"per-object MEMatte", "mematte", mematte_args, nullptr},
    {"temporal smoothing", "smoothing", smoothing_args, "smoothed"},
    {"object removal", "removal", removal_args, "frames"},
};

// The HD track's road and the fitting rows: not among ROADS, since they make clips of
// their own.
constexpr const char* HD_ROAD = "track_hd";
constexpr const char* FIT_ROAD = "fit";
constexpr const char* LAYERS_ROAD = "layers";

// The roads TSY_SCALE_ROADS names (track, mematte, smoothing, removal; all when unset), so
// that one road can be measured on its own, or a road known to outgrow the machine left out.
std::vector<Road> chosen_roads() {
    const char* env = std::getenv("TSY_SCALE_ROADS");
    if (env == nullptr || *env == '\0') return ROADS;
    std::vector<Road> out;
    std::stringstream in(env);
    for (std::string part; std::getline(in, part, ',');) {
        if (part == HD_ROAD || part == FIT_ROAD || part == LAYERS_ROAD) continue;
        const auto it = std::find_if(ROADS.begin(), ROADS.end(), [&](const Road& r) { return part == r.key; });
        if (it == ROADS.end())
            throw std::runtime_error("bench_scale: no road named '" + part +
                                     "' (track, mematte, smoothing, removal, track_hd, fit, layers)");
        out.push_back(*it);
    }
    // Every other road reads the masks the track writes, so the track runs first whether
    // it was named or not (unless the HD track alone was named).
    if (out.empty()) return out;
    if (std::none_of(out.begin(), out.end(), [](const Road& r) { return std::string(r.key) == "track"; }))
        out.insert(out.begin(), ROADS.front());
    return out;
}

// Whether TSY_SCALE_ROADS names `road` (or is unset: every road).
bool chosen(const char* road) {
    const char* env = std::getenv("TSY_SCALE_ROADS");
    if (env == nullptr || *env == '\0') return true;
    std::stringstream in(env);
    for (std::string part; std::getline(in, part, ',');)
        if (part == road) return true;
    return false;
}

std::vector<int> counts_of(std::string text) {
    std::vector<int> out;
    std::stringstream in(text);
    for (std::string part; std::getline(in, part, ',');) {
        const int n = std::atoi(part.c_str());
        if (n < 2) throw std::runtime_error("bench_scale: a clip needs at least 2 frames, not '" + part + "'");
        out.push_back(n);
    }
    if (out.size() < 2) throw std::runtime_error("bench_scale: give at least two frame counts, e.g. 30,300");
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<int> frame_counts(int argc, char** argv) {
    std::string text = "30,120,300";
    if (const char* env = std::getenv("TSY_SCALE_FRAMES"); env && *env) text = env;
    if (argc > 1) text = argv[1];
    return counts_of(text);
}

// The HD track: its peak at each clip length, unconstrained and in a group of a fixed
// limit. Gives the longest clip's peak over the shortest's under the limit, or none when
// no group could be made or a limited run failed.
std::optional<double> hd_track(const fs::path& base, const fs::path& models, bool& failed) {
    std::string text = "50,200,400";
    if (const char* env = std::getenv("TSY_SCALE_HD_FRAMES"); env && *env) text = env;
    const std::vector<int> counts = counts_of(text);
    std::int64_t limit_mb = 1536;
    if (const char* env = std::getenv("TSY_SCALE_HD_LIMIT_MB"); env && *env) limit_mb = std::atoll(env);
    WIDTH = 1920;
    HEIGHT = 1080;
    std::printf("\ntrack at %dx%d, unconstrained and in a memory group limited to %lld MiB\n", WIDTH, HEIGHT,
                static_cast<long long>(limit_mb));
    std::printf("%-20s %7s %12s %12s %12s %10s\n", "run", "frames", "peak MB", "largest MB", "group MB", "s/frame");
    std::fflush(stdout);
    std::string why;
    std::map<int, double> limited_peak;
    bool limited_ok = true;
    for (int frames : counts) {
        const fs::path root = base / ("hd-" + std::to_string(frames));
        World w = make_world(root, models, frames);
        // A second project of the same clip and layer for the run under the limit.
        const Run made = run_app({"create-project", (root / "plates" / "disc").string(), "--quiet"}, w.env, w.log);
        if (made.exit_code != 0) throw std::runtime_error("create-project failed (log: " + w.log.string() + ")");
        const fs::path second = made.out.substr(0, made.out.find('\n'));
        const cv::Point c = centre(0);
        const Run layer = run_app({"add-layer", second.string(), "--frame", "0", "--name", "Disc", "--box",
                                   fraction(c.x - RADIUS - 8, WIDTH), fraction(c.y - RADIUS - 8, HEIGHT),
                                   fraction(c.x + RADIUS + 8, WIDTH), fraction(c.y + RADIUS + 8, HEIGHT)},
                                  w.env, w.log);
        if (layer.exit_code != 0) throw std::runtime_error("add-layer failed (log: " + w.log.string() + ")");
        const Run free_run = run_app({"run-job", w.project.string()}, w.env, w.log);
        std::printf("%-20s %7d %12.0f %12.0f %12s %10.3f%s\n", "unconstrained", frames, free_run.peak.total_mb,
                    free_run.peak.largest_mb, "-", free_run.seconds / frames,
                    free_run.exit_code == 0 ? "" : "  (the job failed; see the log)");
        std::fflush(stdout);
        if (free_run.exit_code != 0) failed = true;
        const auto group = tsy::test_memory_group::MemoryGroup::make(limit_mb * 1048576, &why);
        if (!group) continue;
        const Run limited = run_app({"run-job", second.string()}, w.env, w.log, group.get());
        const double group_mb = static_cast<double>(group->peak().value_or(0)) / 1048576.0;
        std::printf("%-20s %7d %12.0f %12.0f %12.0f %10.3f%s\n", "limited", frames, limited.peak.total_mb,
                    limited.peak.largest_mb, group_mb, limited.seconds / frames,
                    limited.exit_code == 0 ? "" : "  (the job failed; see the log)");
        std::fflush(stdout);
        if (limited.exit_code != 0) {
            failed = true;
            limited_ok = false;
        }
        limited_peak[frames] = limited.peak.total_mb;
    }
    if (limited_peak.empty()) {
        std::printf("no memory control group could be made here (%s): the limited runs were skipped\n", why.c_str());
        return std::nullopt;
    }
    if (!limited_ok) return std::nullopt;
    const double ratio = limited_peak.begin()->second > 0 ? limited_peak.rbegin()->second / limited_peak.begin()->second : 0;
    std::printf("%-20s %14s %14.2f   %s\n", "track 1080p limited", "peak ratio", ratio,
                ("ratio 1.2 or less, " + std::to_string(counts.back()) + " frames over " + std::to_string(counts.front()))
                    .c_str());
    return ratio;
}

// ---- the track as the project grows in layers -----------------------------------------------

constexpr double MAX_LAYER_EXPONENT = 1.15;

// A project of `layers` layers on a six-frame 32x18 clip of a bright block over noise, each
// layer keyed with the same box on the first frame: one made with add-layer, the others
// copied from it in the project file with ids and identities of their own.
fs::path layered_project(const fs::path& root, const sp::Environ& env, const fs::path& log, int layers) {
    const fs::path plates = root / "plates" / "block";
    fs::create_directories(plates);
    cv::Mat noise(18, 32, CV_8UC3);
    cv::RNG rng(11);
    rng.fill(noise, cv::RNG::UNIFORM, 30, 110);
    for (int i = 0; i < 6; ++i) {
        cv::Mat frame = noise.clone();
        cv::rectangle(frame, cv::Rect(8 + i / 2, 4, 10, 8), cv::Scalar(40, 200, 240), cv::FILLED);
        char name[64];
        std::snprintf(name, sizeof name, "block.%04d.png", FIRST + i);
        if (!cv::imwrite((plates / name).string(), frame)) throw std::runtime_error("cannot write a frame in " + plates.string());
    }
    const Run made = run_app({"create-project", plates.string(), "--quiet"}, env, log);
    if (made.exit_code != 0) throw std::runtime_error("create-project failed (log: " + log.string() + ")");
    const fs::path project = made.out.substr(0, made.out.find('\n'));
    const Run layer = run_app({"add-layer", project.string(), "--frame", "0", "--name", "Block", "--box", "0.2", "0.15",
                               "0.62", "0.72"},
                              env, log);
    if (layer.exit_code != 0) throw std::runtime_error("add-layer failed (log: " + log.string() + ")");
    fs::path file;
    for (const auto& e : fs::directory_iterator(project))
        if (e.path().extension() == ".tsy") file = e.path();
    std::ifstream in(file);
    Json doc = tsy::json::loads(std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()));
    Json& bench = doc["promptbench"];
    const Json first_layer = bench["layers"][0];
    const Json first_object = bench["objects"]["1"];
    char uid[40];
    for (int id = 2; id <= layers; ++id) {
        Json l = first_layer;
        l["object_id"] = id;
        l["name"] = "Block " + std::to_string(id);
        std::snprintf(uid, sizeof uid, "a%031x", id);
        l["artifact_uid"] = uid;
        l["member_obj_ids"] = Json::array({id});
        bench["layers"].push_back(std::move(l));
        Json o = first_object;
        o["sam3_obj_id"] = id;
        std::snprintf(uid, sizeof uid, "b%031x", id);
        o["instance_uid"] = uid;
        o["parent_layer_id"] = id;
        bench["objects"][std::to_string(id)] = std::move(o);
    }
    bench["next_object_id"] = layers + 1;
    bench["next_sam3_obj_id"] = layers + 1;
    std::ofstream(file, std::ios::trunc) << tsy::json::dumps(doc);
    return project;
}

void layers_rows(const fs::path& base, const fs::path& models, bool& failed) {
    std::string text = "100,500,2000";
    if (const char* env = std::getenv("TSY_SCALE_LAYERS"); env && *env) text = env;
    std::vector<int> sizes;
    std::stringstream list(text);
    for (std::string part; std::getline(list, part, ',');) sizes.push_back(std::atoi(part.c_str()));
    std::printf("\ntrack of six 32x18 frames as the project grows in layers\n");
    std::printf("%-20s %7s %12s %12s %12s\n", "run", "layers", "seconds", "ms/layer", "peak MB");
    std::fflush(stdout);
    std::vector<double> xs, ys;
    for (int layers : sizes) {
        const fs::path root = base / ("layers-" + std::to_string(layers));
        const sp::Environ env = tb::app_environment(root, models);
        const fs::path log = root / "app.log";
        const fs::path project = layered_project(root, env, log, layers);
        Run r = run_app({"run-job", project.string()}, env, log);
        // A track that made nothing is no flat cost: every layer must have its six masks.
        for (int id = 1; r.exit_code == 0 && id <= layers; id += std::max(1, layers / 20))
            if (frames_in_leaf(project / "alpha", "layer_" + std::to_string(id)) < 6) r.exit_code = 1;
        std::printf("%-20s %7d %12.2f %12.2f %12.0f%s\n", "track", layers, r.seconds, r.seconds / layers * 1e3,
                    r.peak.total_mb, r.exit_code == 0 ? "" : "  (the job failed or left layers unmasked; see the log)");
        std::fflush(stdout);
        if (r.exit_code != 0) {
            failed = true;
            std::fprintf(stderr, "bench_scale: the track of %d layers failed (log: %s)\n", layers, log.c_str());
            continue;
        }
        xs.push_back(layers);
        ys.push_back(r.seconds);
    }
    if (xs.size() < 2) return;
    const double e = tb::growth_exponent(xs, ys);
    std::printf("%-20s %14s %14.2f   %s\n", "track over layers", "exponent", e, "1.15 or less");
    if (e > MAX_LAYER_EXPONENT) {
        failed = true;
        std::fprintf(stderr, "bench_scale: the track's time grows with the layers at exponent %.2f (target %.2f)\n", e,
                     MAX_LAYER_EXPONENT);
    }
}

// ---- each road fitted to a node sized for it ----------------------------------------------

// Every PNG and EXR picture under `project` (hidden folders left out), in path order.
std::vector<fs::path> pictures_of(const fs::path& project) {
    std::vector<fs::path> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(project, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().filename().string().starts_with(".")) {
            if (it->is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        const fs::path ext = it->path().extension();
        if (it->is_regular_file(ec) && (ext == ".png" || ext == ".exr")) out.push_back(it->path());
    }
    std::sort(out.begin(), out.end());
    return out;
}

// Whether the two projects hold the same pictures under the same names, pixel for pixel
// (their folders may carry each layer's own identity).
bool same_pictures(const fs::path& a, const fs::path& b) {
    const auto x = pictures_of(a), y = pictures_of(b);
    if (x.size() != y.size() || x.empty()) return false;
    for (std::size_t i = 0; i < x.size(); ++i) {
        if (x[i].filename() != y[i].filename()) return false;
        const cv::Mat p = tsy::frame_io::read_cv_image(x[i].string(), cv::IMREAD_UNCHANGED).value_or(cv::Mat());
        const cv::Mat q = tsy::frame_io::read_cv_image(y[i].string(), cv::IMREAD_UNCHANGED).value_or(cv::Mat());
        if (p.empty() || p.size() != q.size() || p.type() != q.type() || cv::norm(p, q, cv::NORM_INF) != 0) return false;
    }
    return true;
}

struct FitRoad {
    const char* name;
    int layers;  // layers of the project (the disc first, then patches of the plate)
    // The jobs that make what the road reads (run unmeasured), then the road's own job.
    std::vector<std::vector<std::string>> before;
    std::vector<std::string> job;
    bool soft_for_review = false;  // the layer's Soft mattes are copied where Edge Fix reads them
};

// Copies layer 1's Soft mattes into its review folder, where Edge Fix reads them.
bool copy_soft_for_review(const fs::path& project) {
    const fs::path from = project / "alpha" / "Soft" / "layer_1";
    const fs::path to = project / "review" / "layer_1" / ".review_fix";
    std::error_code ec;
    fs::create_directories(to, ec);
    std::size_t n = 0;
    for (fs::directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec))
        if (it->path().extension() == ".png" && fs::copy_file(it->path(), to / it->path().filename(), ec)) ++n;
    return n > 0;
}

// A project of the clip at `plates` with `layers` layers, the disc's first.
fs::path fit_project(const World& w, const fs::path& plates, int layers) {
    const Run made = run_app({"create-project", plates.string(), "--quiet"}, w.env, w.log);
    if (made.exit_code != 0) throw std::runtime_error("create-project failed (log: " + w.log.string() + ")");
    const fs::path project = made.out.substr(0, made.out.find('\n'));
    const cv::Point c = centre(0);
    for (int k = 0; k < layers; ++k) {
        // Every layer boxes the disc, a little wider each: the clip has one object.
        const int m = 8 + 6 * k;
        const Run layer = run_app({"add-layer", project.string(), "--frame", "0", "--name", "Layer " + std::to_string(k + 1),
                                   "--box", fraction(c.x - RADIUS - m, WIDTH), fraction(c.y - RADIUS - m, HEIGHT),
                                   fraction(c.x + RADIUS + m, WIDTH), fraction(c.y + RADIUS + m, HEIGHT)},
                                  w.env, w.log);
        if (layer.exit_code != 0) throw std::runtime_error("add-layer failed (log: " + w.log.string() + ")");
    }
    return project;
}

// ": <why>" from the last job failure the log records after its first `from` bytes (the
// record's first line, which names the job and its cause), or nothing when it records none.
std::string job_failure(const fs::path& log, std::uintmax_t from) {
    std::ifstream in(log);
    in.seekg(static_cast<std::streamoff>(from));
    std::string found;
    for (std::string line; std::getline(in, line);)
        if (line.find("Job failed") != std::string::npos) found = line;
    if (found.empty()) return "";
    found = found.substr(0, found.find("\\x0a"));  // the logger's escaped line break
    const std::size_t cut = found.find("Job failed");
    return ": " + found.substr(cut);
}

// Each road on an HD clip (TSY_SCALE_FIT_FRAMES frames, 12 by default), first in a group
// without a limit, then in a group limited to 65 % of that run's peak, as a farm node sized
// for the job would hold it. Prints both peaks and whether the outputs match; a row fails
// when the limited run fails or its outputs differ.
void fit_rows(const fs::path& base, const fs::path& models, bool& failed) {
    int frames = 12;
    if (const char* env = std::getenv("TSY_SCALE_FIT_FRAMES"); env && *env) frames = std::max(2, std::atoi(env));
    WIDTH = 1920;
    HEIGHT = 1080;
    std::printf("\neach road at %dx%d, %d frames: unconstrained, then in a group of 65 %% of that peak\n", WIDTH, HEIGHT,
                frames);
    std::printf("%-24s %12s %10s %12s %8s %8s\n", "road", "free MB", "limit MB", "limited MB", "ended", "same");
    std::fflush(stdout);
    auto job = [](std::vector<std::string> args) {
        args.insert(args.begin(), {"run-job", "<project>"});
        return args;
    };
    const std::string removal = tsy::json::dumps(Json{{"layer_id", 1}, {"prompt", "the empty plate"},
                                                     {"crop_to_layer", false}, {"max_video_length", frames}});
    const std::string edge_fix = tsy::json::dumps(Json{{"layer_id", 1}, {"edge_slice", "colour"}, {"soft_shift", 0}, {"soft_from", 0}});
    const std::vector<std::string> track = job({});
    const std::vector<std::string> mematte = job({"--kind", "mematte_alpha", "--per-object", "--layers", "1"});
    const std::vector<FitRoad> roads = {
        {"MEMatte", 1, {track}, mematte},
        {"Vuro Vared", 1, {track}, job({"--kind", "vuro_vared_alpha", "--per-object", "--layers", "1"})},
        {"object removal", 1, {track}, job({"--kind", "void_cleanup", "--params", removal})},
        {"Edge Fix", 1, {track, mematte}, job({"--kind", "edge_extend", "--params", edge_fix}), true},
        {"track of 3 layers", 3, {}, track},
    };
    const fs::path root = base / "fit";
    World w{root, tb::app_environment(root, models), root / "app.log", {}, 0};
    const fs::path plates = root / "plates" / "disc";
    write_clip(plates, frames);
    std::string why;
    std::error_code ec;
    for (const FitRoad& road : roads) {
        const fs::path free_project = fit_project(w, plates, road.layers);
        const fs::path limited_project = fit_project(w, plates, road.layers);
        auto args_for = [](std::vector<std::string> args, const fs::path& project) {
            for (std::string& a : args)
                if (a == "<project>") a = project.string();
            return args;
        };
        bool ready = true;
        for (const auto& step : road.before)
            for (const fs::path& p : {free_project, limited_project})
                ready = ready && run_app(args_for(step, p), w.env, w.log).exit_code == 0;
        if (road.soft_for_review)
            for (const fs::path& p : {free_project, limited_project}) ready = ready && copy_soft_for_review(p);
        const auto measure = tsy::test_memory_group::MemoryGroup::make_free(&why);
        if (!ready || !measure) {
            std::printf("%-24s %s\n", road.name, ready ? ("no memory group can be made here: " + why).c_str()
                                                       : "the jobs before it failed (see the log)");
            failed = failed || !ready;
            continue;
        }
        const Run free_run = run_app(args_for(road.job, free_project), w.env, w.log, measure.get());
        const std::int64_t free_peak = measure->peak().value_or(0);
        const std::int64_t limit = free_peak / 100 * 65;
        const auto group = tsy::test_memory_group::MemoryGroup::make(limit, &why);
        if (free_run.exit_code != 0 || !group) {
            std::printf("%-24s %12.0f   %s\n", road.name, free_peak / 1048576.0,
                        free_run.exit_code != 0 ? "the unconstrained run failed (see the log)" : why.c_str());
            failed = true;
            continue;
        }
        const std::uintmax_t log_before = fs::file_size(w.log, ec);
        const Run limited = run_app(args_for(road.job, limited_project), w.env, w.log, group.get());
        const bool same = limited.exit_code == 0 && same_pictures(free_project, limited_project);
        const double limited_mb = group->peak().value_or(0) / 1048576.0;
        std::printf("%-24s %12.0f %10.0f %12.0f %8s %8s\n", road.name, free_peak / 1048576.0, limit / 1048576.0,
                    limited_mb, limited.exit_code == 0 ? "done" : "failed", same ? "yes" : "no");
        std::fflush(stdout);
        if (!same) {
            failed = true;
            const std::string what = limited.exit_code != 0
                                         ? "its limited run failed (exit " + std::to_string(limited.exit_code) + ")"
                                         : "its limited run ended with other outputs than the unconstrained run";
            std::fprintf(stderr,
                         "bench_scale: %s on %d frames at %dx%d: %s in a group of %.0f MB (65 %% of its unconstrained "
                         "peak of %.0f MB; %.0f MB used at most)%s (log: %s)\n",
                         road.name, frames, WIDTH, HEIGHT, what.c_str(), limit / 1048576.0, free_peak / 1048576.0,
                         limited_mb, job_failure(w.log, ec ? 0 : log_before).c_str(), w.log.c_str());
        }
    }
}

// What a failed run keeps for reading: its logs and the last job's output. Its clips and
// projects (gigabytes) go: left behind, still unwritten in the page cache, they would be
// written back under the benchmarks that run next and slow what those measure.
void keep_only_logs(const fs::path& base) {
    std::vector<fs::path> doomed;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(base, ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path& p = it->path();
        if (!it->is_directory(ec) && p.extension() != ".log" && p.filename() != "last-stdout.txt") doomed.push_back(p);
    }
    for (const fs::path& p : doomed) fs::remove(p, ec);
}

}  // namespace

int main(int argc, char** argv) {
    try {
        const std::vector<int> counts = frame_counts(argc, argv);
        const std::vector<Road> roads = chosen_roads();
        const fs::path base = fs::temp_directory_path() / ("tsy-bench-scale-" + std::to_string(::getpid()));
        fs::create_directories(base);
        const fs::path models = base / "models";
        const sp::RunResult setup = sp::run({.argv = {TSY_SETUP_MODELS, models.string()}, .stdout_mode = sp::Stdio::pipe,
                                             .stderr_mode = sp::Stdio::pipe});
        if (setup.exit_code != 0) throw std::runtime_error("the model folders could not be written: " + setup.err);
        const double budget_mb = static_cast<double>(tsy::frame_store::budget_bytes()) / 1048576.0;
        std::printf("clips of %dx%d; frame store budget now %.0f MB\n", WIDTH, HEIGHT, budget_mb);
        std::printf("%-20s %7s %12s %12s %10s\n", "road", "frames", "peak MB", "largest MB", "s/frame");
        std::fflush(stdout);

        std::map<std::string, std::map<int, Run>> runs;
        bool failed = false;
        for (int frames : roads.empty() ? std::vector<int>{} : counts) {
            const World w = make_world(base / ("clip-" + std::to_string(frames)), models, frames);
            for (const Road& road : roads) {
                Run r = run_app(road.args(w, frames), w.env, w.log);
                if (r.exit_code == 0 && road.leaf && frames_in_leaf(w.project, road.leaf) < static_cast<std::size_t>(frames)) {
                    std::fprintf(stderr, "bench_scale: %s on %d frames left no '%s' folder of %d frames\n", road.name,
                                 frames, road.leaf, frames);
                    r.exit_code = 1;
                }
                runs[road.name][frames] = r;
                std::printf("%-20s %7d %12.0f %12.0f %10.3f%s\n", road.name, frames, r.peak.total_mb, r.peak.largest_mb,
                            r.seconds / frames, r.exit_code == 0 ? "" : "  (the job failed; see the log)");
                std::fflush(stdout);
                if (r.exit_code != 0) {
                    failed = true;
                    std::fprintf(stderr, "bench_scale: %s on %d frames failed (log: %s)\n", road.name, frames,
                                 w.log.c_str());
                }
            }
        }

        const int shortest = counts.front(), longest = counts.back();
        if (!roads.empty())
            std::printf("\n%-20s %14s %14s %14s   %s\n", "road", "growth MB/fr", "largest MB/fr", "peak ratio", "target");
        std::optional<double> removal_ratio;
        for (const Road& road : roads) {
            const Run& a = runs[road.name][shortest];
            const Run& b = runs[road.name][longest];
            const double growth = (b.peak.total_mb - a.peak.total_mb) / (longest - shortest);
            const double largest_growth = (b.peak.largest_mb - a.peak.largest_mb) / (longest - shortest);
            const double ratio = a.peak.total_mb > 0 ? b.peak.total_mb / a.peak.total_mb : 0.0;
            std::string target;
            if (std::string(road.name) == "track")
                target = "frames held within the frame store's budget (" + std::to_string(static_cast<long>(budget_mb)) +
                         " MB)";
            else if (std::string(road.name) == "object removal")
                target = "ratio 1.2 or less; under " + std::to_string(static_cast<long>(REMOVAL_CEILING_MB)) +
                         " MB at 300 frames (" + std::to_string(static_cast<long>(b.peak.total_mb)) + " MB at " +
                         std::to_string(longest) + "); largest process 0.5 MB/fr or less";
            else
                target = "ratio 1.2 or less";
            std::printf("%-20s %14.2f %14.2f %14.2f   %s\n", road.name, growth, largest_growth, ratio, target.c_str());
            if (std::string(road.name) == "object removal") {
                removal_ratio = ratio;
                if (WIDTH == 1280 && HEIGHT == 720 && largest_growth > REMOVAL_LARGEST_GROWTH_MB) {
                    failed = true;
                    std::fprintf(stderr,
                                 "bench_scale: the removal's largest process grew %.2f MB a frame from %d to %d frames "
                                 "(%.0f to %.0f MB), more than %.1f\n",
                                 largest_growth, shortest, longest, a.peak.largest_mb, b.peak.largest_mb,
                                 REMOVAL_LARGEST_GROWTH_MB);
                }
            }
        }
        std::optional<double> hd_ratio;
        if (chosen(HD_ROAD)) hd_ratio = hd_track(base, models, failed);
        if (chosen(FIT_ROAD)) fit_rows(base, models, failed);
        if (chosen(LAYERS_ROAD)) layers_rows(base, models, failed);
        std::error_code ec;
        if (!failed) {
            fs::remove_all(base, ec);
        } else {
            keep_only_logs(base);
            std::fprintf(stderr, "bench_scale: the logs of the run are kept in %s\n", base.c_str());
        }
        // The last line is the removal's ratio, or the HD track's when the removal was not run.
        if (removal_ratio || !hd_ratio) {
            if (!removal_ratio) std::printf("the object removal was not run (TSY_SCALE_ROADS)\n");
            tb::print_ratio(removal_ratio.value_or(0.0), TARGET_RATIO);
        } else {
            tb::print_ratio(*hd_ratio, TARGET_RATIO);
        }
        return failed ? 1 : 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_scale: %s\n", e.what());
        return 1;
    }
}
