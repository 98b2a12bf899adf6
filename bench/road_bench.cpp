// The main road stage by stage at the machine's speed: the still imports (PNG and
// half-float EXR), the movie import, the track, the per-object MEMatte job, the object
// removal and Edge Fix, each through the headless application, its job queue and the real
// servers, on a clip the program draws (a disc moving over noise; 1920x1080, 120 frames by
// default). Beside each stage, in the same run, the floor it cannot beat:
//
//   still imports  FFmpeg recoding the same stills to a PNG and a JPEG frame, one thread
//                  per process, the frames spread over the cores
//   movie import   FFmpeg's own decode of the movie into PNG and JPEG frames, one decode
//   removal        FFmpeg packing the master frames into the job's lossless movie, one
//                  decode of that movie to the sample size, and the HD previews written
//                  over the cores
//   Edge Fix       half-float RGBA EXR (DWAB) and JPEG writes of the frames over the cores
//   MEMatte        its own CPU time over the cores; then the same job again beside one busy
//                  process per core but one, against its quiet time (quiet and busy by
//                  turns, twice, the fastest of each)
//
// Per stage: wall and CPU seconds (the CPU of the application and every child it waited
// for), the floor's, and the ratio against the stage's target; then a digest of what the
// stage wrote, so that two builds can be told to write the same bytes. The last line is
// the worst ratio over its target.
//
// TSY_ROAD_FRAMES (default 120) and TSY_ROAD_SIZE (default 1920x1080) set a smaller clip
// for a quick check; TSY_ROAD_STAGES (a comma list of exr, movie, mematte, removal, edge)
// runs only those of the later stages, beside the PNG import and the track they stand on;
// TSY_ROAD_KEEP leaves the run's folder in place to be looked at.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/frame_io.h"
#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/gpu/cpu_budget.h"
#include "bench/app_world.h"
#include "bench/bench_support.h"

namespace {

namespace fs = std::filesystem;
namespace sp = tsy::subprocess;
namespace tb = tsy::bench;
using tsy::Json;
using namespace std::chrono_literals;

int WIDTH = 1920, HEIGHT = 1080, FRAMES = 120;
std::string STAGES;  // empty: every stage
constexpr int FIRST = 1001;

// Each stage's target: its wall time over its floor's (MEMatte: over its own CPU time
// spread over the cores; beside the busy machine: over its quiet time). A stage that does
// no more than its outputs need stays within half as much again of what they cost.
constexpr double STILL_TARGET = 1.5;
constexpr double MOVIE_TARGET = 1.5;
constexpr double MEMATTE_TARGET = 1.5;
constexpr double BUSY_TARGET = 1.5;
constexpr double REMOVAL_TARGET = 1.5;
constexpr double EDGE_FIX_TARGET = 1.5;

// ---- wall and CPU time ------------------------------------------------------------------

struct Usage {
    double wall = 0;
    double cpu = 0;
};

double cpu_seconds(int who) {
    rusage u{};
    ::getrusage(who, &u);
    auto s = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) * 1e-6; };
    return s(u.ru_utime) + s(u.ru_stime);
}

// The wall time of `f` and the CPU time this process and the children it waited for spent
// in it (a child's own waited children count in its time).
Usage measured(const std::function<void()>& f) {
    const double wall0 = tb::seconds_now();
    const double cpu0 = cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN);
    f();
    return {tb::seconds_now() - wall0, cpu_seconds(RUSAGE_SELF) + cpu_seconds(RUSAGE_CHILDREN) - cpu0};
}

// ---- programs ---------------------------------------------------------------------------

void run_program(const std::vector<std::string>& argv, const sp::Environ& env, const fs::path& log,
                 std::string* out = nullptr) {
    const int err = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (err < 0) throw std::runtime_error("cannot open the log " + log.string());
    const fs::path out_file = log.parent_path() / "last-stdout.txt";
    const int fd = ::open(out_file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    sp::Child child = sp::spawn({.argv = argv, .env = env, .stdout_mode = sp::Stdio::fd, .stderr_mode = sp::Stdio::fd,
                                 .stdout_fd = fd, .stderr_fd = err, .search_path = true});
    ::close(err);
    ::close(fd);
    const int code = child.wait().value_or(-1);
    if (out) {
        std::ifstream in(out_file);
        out->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }
    if (code != 0) throw std::runtime_error(argv.front() + " " + (argv.size() > 1 ? argv[1] : "") +
                                            " failed with " + std::to_string(code) + " (log: " + log.string() + ")");
}

// Runs `argv` once per slice of `count` items, all at once: the slices split [0, count)
// into `parts` runs of consecutive items; argv_of(first, n) gives a slice's command.
void run_sliced(int count, int parts, const std::function<std::vector<std::string>(int, int)>& argv_of,
                const sp::Environ& env, const fs::path& log) {
    std::vector<std::thread> runs;
    std::vector<std::string> failures(static_cast<std::size_t>(parts));
    for (int p = 0; p < parts; ++p) {
        const int first = count * p / parts, end = count * (p + 1) / parts;
        if (end <= first) continue;
        runs.emplace_back([&, p, first, end] {
            try {
                run_program(argv_of(first, end - first), env, log);
            } catch (const std::exception& e) {
                failures[static_cast<std::size_t>(p)] = e.what();
            }
        });
    }
    for (auto& t : runs) t.join();
    for (const auto& f : failures)
        if (!f.empty()) throw std::runtime_error(f);
}

// Calls f(i) for every i of [0, count) on `threads` threads.
void over_threads(int count, int threads, const std::function<void(int)>& f) {
    std::vector<std::thread> pool;
    std::atomic<int> next{0};
    for (int t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (int i = next++; i < count; i = next++) f(i);
        });
    for (auto& t : pool) t.join();
}

// An empty folder of that path, whatever was there.
fs::path fresh_folder(const fs::path& folder) {
    fs::remove_all(folder);
    fs::create_directories(folder);
    return folder;
}

// ---- the clip -----------------------------------------------------------------------------

int radius() { return HEIGHT / 12; }

cv::Point centre(int i) {
    const int r = radius();
    const int span = std::max(1, WIDTH - 2 * (r + WIDTH / 16));
    const int along = (WIDTH / 320 + 1) * i % (2 * span);
    const int x = r + WIDTH / 16 + (along < span ? along : 2 * span - along);
    return {x, static_cast<int>(HEIGHT / 2 + HEIGHT / 10 * std::sin(i / 40.0))};
}

cv::Mat frame_of(const cv::Mat& noise, int i) {
    cv::Mat frame = noise.clone();
    cv::circle(frame, centre(i), radius(), cv::Scalar(40, 200, 240), cv::FILLED, cv::LINE_AA);
    return frame;
}

std::string numbered(const char* pattern, int n) {
    char name[96];
    std::snprintf(name, sizeof name, pattern, n);
    return name;
}

// The stills as PNG and as half-float EXR (linear light), and the movie made from the PNGs.
void draw_clip(const fs::path& plates, int threads, const sp::Environ& env, const fs::path& log) {
    fs::create_directories(plates / "png");
    fs::create_directories(plates / "exr");
    cv::Mat noise(HEIGHT, WIDTH, CV_8UC3);
    cv::RNG rng(76);
    rng.fill(noise, cv::RNG::UNIFORM, 0, 255);
    cv::GaussianBlur(noise, noise, cv::Size(0, 0), 3.0);
    over_threads(FRAMES, threads, [&](int i) {
        const cv::Mat frame = frame_of(noise, i);
        cv::imwrite((plates / "png" / numbered("plate.%04d.png", FIRST + i)).string(), frame,
                    {cv::IMWRITE_PNG_COMPRESSION, 1});
        cv::Mat linear;
        frame.convertTo(linear, CV_32F, 1.0 / 255.0);
        cv::pow(linear, 2.2, linear);
        cv::imwrite((plates / "exr" / numbered("plate.%04d.exr", FIRST + i)).string(), linear,
                    {cv::IMWRITE_EXR_TYPE, cv::IMWRITE_EXR_TYPE_HALF});
    });
    run_program({"ffmpeg", "-v", "error", "-y", "-framerate", "24", "-start_number", std::to_string(FIRST), "-i",
                 (plates / "png" / "plate.%04d.png").string(), "-c:v", "libx264", "-pix_fmt", "yuv420p",
                 (plates / "plate.mp4").string()},
                env, log);
}

// ---- what a stage wrote -----------------------------------------------------------------

// The run's own folder, which every record names: left out of what a digest reads.
fs::path g_root;

// A run record (params.json) as a digest reads it: the members that differ from run to run
// of one build left out, so that a change in what the record says still shows. Those are
// the layer's random uid (and whatever names it, as the model artifact does), the run's
// folder, and the run's timings.
std::string steady_record(const fs::path& file) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    Json record;
    try {
        record = tsy::json::loads(bytes);
    } catch (const std::exception&) {
        return bytes;  // not a record: its bytes as they are
    }
    if (!record.is_object()) return bytes;
    const std::string uid = record.value("layer_uid", std::string());
    const std::string root = g_root.string();
    std::function<void(Json&)> steady = [&](Json& v) {
        if (v.is_object()) {
            for (const char* key : {"layer_uid", "elapsed_sec", "wall_elapsed_sec"}) v.erase(key);
            for (auto& [key, member] : v.items()) steady(member);
        } else if (v.is_array()) {
            for (Json& member : v) steady(member);
        } else if (v.is_string()) {
            std::string text = v.get<std::string>();
            for (const std::string& random : {uid, root}) {
                if (random.empty()) continue;
                for (std::size_t at = text.find(random); at != std::string::npos; at = text.find(random, at))
                    text.replace(at, random.size(), "*");
            }
            v = text;
        }
    };
    steady(record);
    return tsy::json::dumps(record);
}

// FNV-1a over the names and bytes of every file under `folder` (hidden ones left out, and
// the run records read as steady_record has them), in name order; "-" when there is none.
std::string digest_of(const fs::path& folder) {
    std::vector<fs::path> files;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".")) {
            if (it->is_directory(ec)) it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file(ec)) files.push_back(it->path());
    }
    if (files.empty()) return "-";
    std::sort(files.begin(), files.end());
    std::uint64_t h = 1469598103934665603ull;
    auto mix = [&](const char* p, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) h = (h ^ static_cast<unsigned char>(p[k])) * 1099511628211ull;
    };
    std::vector<char> buffer(1 << 20);
    for (const auto& f : files) {
        const std::string rel = fs::relative(f, folder).string();
        mix(rel.data(), rel.size() + 1);
        if (f.filename() == "params.json") {
            const std::string record = steady_record(f);
            mix(record.data(), record.size());
            continue;
        }
        std::ifstream in(f, std::ios::binary);
        while (in.read(buffer.data(), static_cast<std::streamsize>(buffer.size())) || in.gcount() > 0)
            mix(buffer.data(), static_cast<std::size_t>(in.gcount()));
    }
    char out[32];
    std::snprintf(out, sizeof out, "%016llx (%zu files)", static_cast<unsigned long long>(h), files.size());
    return out;
}

// ---- the report -------------------------------------------------------------------------

struct Line {
    std::string stage;
    Usage road;
    std::optional<Usage> floor;
    std::optional<double> ratio;  // road against floor as the stage's target measures it
    double target = 0;
    std::string digest;
};

std::vector<Line> g_lines;

void print_line(const Line& l) {
    std::printf("%-22s %9.2f %9.2f", l.stage.c_str(), l.road.wall, l.road.cpu);
    if (l.floor) std::printf(" %9.2f %9.2f", l.floor->wall, l.floor->cpu);
    else std::printf(" %9s %9s", "-", "-");
    if (l.ratio) std::printf(" %7.2f %7.1f", *l.ratio, l.target);
    else std::printf(" %7s %7s", "-", "-");
    std::printf("  %s\n", l.digest.c_str());
    std::fflush(stdout);
}

void report(Line l) {
    print_line(l);
    g_lines.push_back(std::move(l));
}

// ---- the stages -------------------------------------------------------------------------

struct World {
    fs::path root;
    sp::Environ env;
    fs::path log;
    fs::path plates;
    int cores = 1;
};

std::vector<std::string> app_argv(std::vector<std::string> args) {
    args.insert(args.begin(), TSY_APP);
    return args;
}

fs::path create_project(const World& w, const fs::path& source, const std::string& name) {
    std::string out;
    run_program(app_argv({"create-project", source.string(), "--name", name, "--quiet"}), w.env, w.log, &out);
    return out.substr(0, out.find('\n'));
}

// The floor of a still import: every still recoded by FFmpeg into a PNG and a JPEG frame,
// one thread per process, the frames spread over the cores.
Usage still_floor(const World& w, const std::string& ext) {
    const fs::path out = fresh_folder(w.root / ("floor-" + ext));
    return measured([&] {
        run_sliced(FRAMES, w.cores,
                   [&](int first, int n) {
                       return std::vector<std::string>{
                           "ffmpeg", "-v", "error", "-y", "-threads", "1", "-start_number",
                           std::to_string(FIRST + first), "-i", (w.plates / ext / ("plate.%04d." + ext)).string(),
                           "-frames:v", std::to_string(n), "-threads", "1", "-pix_fmt", "rgb24", "-start_number",
                           std::to_string(FIRST + first), (out / "m_%04d.png").string(), "-frames:v",
                           std::to_string(n), "-threads", "1", "-q:v", "2", "-start_number",
                           std::to_string(FIRST + first), (out / "p_%04d.jpg").string()};
                   },
                   w.env, w.log);
    });
}

fs::path still_import(const World& w, const std::string& ext) {
    fs::path project;
    const Usage road = measured([&] { project = create_project(w, w.plates / ext, "road-" + ext); });
    const Usage floor = still_floor(w, ext);
    report({"still import " + ext, road, floor, road.wall / floor.wall, STILL_TARGET,
            digest_of(project / "source" / "plate_1")});
    return project;
}

void movie_import(const World& w) {
    fs::path project;
    const Usage road = measured([&] { project = create_project(w, w.plates / "plate.mp4", "road-movie"); });
    const fs::path out = fresh_folder(w.root / "floor-movie");
    const Usage floor = measured([&] {
        run_program({"ffmpeg", "-v", "error", "-y", "-i", (w.plates / "plate.mp4").string(), "-map", "0:v:0",
                     "-pix_fmt", "rgb24", (out / "m_%04d.png").string(), "-map", "0:v:0", "-q:v", "2",
                     (out / "p_%04d.jpg").string()},
                    w.env, w.log);
    });
    report({"movie import", road, floor, road.wall / floor.wall, MOVIE_TARGET, digest_of(project / "source" / "plate_1")});
}

std::string fraction(double v, int size) { return std::to_string(v / size); }

std::int64_t add_layer(const World& w, const fs::path& project) {
    const cv::Point c = centre(0);
    const int r = radius() + 8;
    std::string out;
    run_program(app_argv({"add-layer", project.string(), "--frame", "0", "--name", "Disc", "--box",
                          fraction(c.x - r, WIDTH), fraction(c.y - r, HEIGHT), fraction(c.x + r, WIDTH),
                          fraction(c.y + r, HEIGHT)}),
                w.env, w.log, &out);
    return tsy::json::loads(out).at("layer_id").get<std::int64_t>();
}

Usage run_job(const World& w, const std::vector<std::string>& args) {
    return measured([&] { run_program(app_argv(args), w.env, w.log); });
}

std::vector<std::string> mematte_args(const fs::path& project, std::int64_t layer) {
    return {"run-job", project.string(), "--kind", "mematte_alpha", "--per-object", "--layers",
            std::to_string(layer), "--matte-mode", "regenerate"};
}

// One busy process per core but one, for as long as it lives.
class BusyMachine {
public:
    explicit BusyMachine(int count) {
        for (int i = 0; i < count; ++i)
            // Killed with the benchmark, however it ends: a stop from outside must not leave
            // the machine busy.
            children_.push_back(sp::spawn({.argv = {"/bin/sh", "-c", "while :; do :; done"},
                                           .stdout_mode = sp::Stdio::null, .stderr_mode = sp::Stdio::null,
                                           .die_with_parent = true}));
    }
    ~BusyMachine() {
        for (auto& c : children_) {
            ::kill(c.pid(), SIGKILL);
            c.wait();
        }
    }
    BusyMachine(const BusyMachine&) = delete;
    BusyMachine& operator=(const BusyMachine&) = delete;

private:
    std::vector<sp::Child> children_;
};

// The faster of two runs of one thing.
Usage faster(const Usage& a, const Usage& b) { return a.wall <= b.wall ? a : b; }

void mematte(const World& w, const fs::path& project, std::int64_t layer) {
    const int others = std::max(1, static_cast<int>(std::thread::hardware_concurrency()) - 1);
    // The quiet run and the busy one by turns, twice, and the fastest of each: a job of a
    // couple of seconds moves by a third from one run to the next, and one run of each
    // would judge that noise rather than the job.
    const fs::path alpha = project / "alpha" / "Soft" / ("layer_" + std::to_string(layer));
    std::optional<Usage> quiet, busy;
    std::string quiet_digest;
    for (int round = 0; round < 2; ++round) {
        const Usage q = run_job(w, mematte_args(project, layer));
        if (!quiet) quiet_digest = digest_of(alpha);
        quiet = quiet ? faster(*quiet, q) : q;
        const BusyMachine machine(others);
        // The busy processes' own time is not the job's: only the job is waited for inside.
        const Usage b = run_job(w, mematte_args(project, layer));
        busy = busy ? faster(*busy, b) : b;
    }
    const Usage over_cores{quiet->cpu / w.cores, quiet->cpu / w.cores};
    report({"MEMatte", *quiet, over_cores, quiet->wall / over_cores.wall, MEMATTE_TARGET, quiet_digest});
    report({"MEMatte beside " + std::to_string(others) + " busy", *busy, *quiet, busy->wall / quiet->wall, BUSY_TARGET,
            digest_of(alpha)});
}

std::vector<fs::path> master_frames(const fs::path& project) {
    std::vector<fs::path> frames;
    for (const auto& e : fs::directory_iterator(project / "source" / "plate_1" / "frames"))
        if (e.path().extension() == ".png") frames.push_back(e.path());
    std::sort(frames.begin(), frames.end());
    return frames;
}

void removal(const World& w, const fs::path& project, std::int64_t layer) {
    const Json params = {{"layer_id", layer},
                         {"prompt", "the empty plate"},
                         {"crop_to_layer", false},
                         {"max_video_length", FRAMES}};
    const Usage road =
        run_job(w, {"run-job", project.string(), "--kind", "void_cleanup", "--params", tsy::json::dumps(params)});
    const fs::path out = fresh_folder(w.root / "floor-removal");
    const std::vector<fs::path> frames = master_frames(project);
    const Usage floor = measured([&] {
        run_program({"ffmpeg", "-v", "error", "-y", "-framerate", "24", "-start_number", std::to_string(FIRST), "-i",
                     (project / "source" / "plate_1" / "frames" / "frame_%04d.png").string(), "-c:v", "libx264rgb",
                     "-qp", "0", "-preset", "veryfast", "-pix_fmt", "rgb24", (out / "plate.mp4").string()},
                    w.env, w.log);
        run_program({"ffmpeg", "-v", "error", "-i", (out / "plate.mp4").string(), "-vf", "scale=672:384", "-f",
                     "rawvideo", "-pix_fmt", "rgb24", "-y", "/dev/null"},
                    w.env, w.log);
        over_threads(static_cast<int>(frames.size()), w.cores, [&](int i) {
            const cv::Mat img = tsy::frame_io::read_cv_image(frames[static_cast<std::size_t>(i)].string(), cv::IMREAD_COLOR).value_or(cv::Mat());
            cv::imwrite((out / numbered("preview_%04d.jpg", i)).string(), img, {cv::IMWRITE_JPEG_QUALITY, 90});
        });
    });
    report({"object removal", road, floor, road.wall / floor.wall, REMOVAL_TARGET,
            digest_of(project / "cleanup" / "Cleanup" / ("layer_" + std::to_string(layer)))});
}

void edge_fix(const World& w, const fs::path& project, std::int64_t layer) {
    // Edge Fix reads the layer's Soft mattes from its review folder: the disc's own.
    const fs::path review = project / "review" / ("layer_" + std::to_string(layer)) / ".review_fix";
    fs::create_directories(review);
    over_threads(FRAMES, w.cores, [&](int i) {
        cv::Mat alpha = cv::Mat::zeros(HEIGHT, WIDTH, CV_8U);
        cv::circle(alpha, centre(i), radius(), cv::Scalar(255), cv::FILLED, cv::LINE_AA);
        cv::imwrite((review / numbered("alpha_%06d.png", FIRST + i)).string(), alpha);
    });
    const Json params = {{"layer_id", layer}, {"edge_slice", "colour"}, {"soft_shift", 0}, {"soft_from", 0}};
    const Usage road =
        run_job(w, {"run-job", project.string(), "--kind", "edge_extend", "--params", tsy::json::dumps(params)});
    const fs::path out = fresh_folder(w.root / "floor-edge");
    const std::vector<fs::path> frames = master_frames(project);
    const Usage floor = measured([&] {
        over_threads(static_cast<int>(frames.size()), w.cores, [&](int i) {
            const cv::Mat img = tsy::frame_io::read_cv_image(frames[static_cast<std::size_t>(i)].string(), cv::IMREAD_COLOR).value_or(cv::Mat());
            cv::Mat rgba, values;
            cv::cvtColor(img, rgba, cv::COLOR_BGR2BGRA);
            rgba.convertTo(values, CV_32F, 1.0 / 255.0);
            cv::imwrite((out / numbered("fix_%04d.exr", i)).string(), values,
                        {cv::IMWRITE_EXR_TYPE, cv::IMWRITE_EXR_TYPE_HALF, cv::IMWRITE_EXR_COMPRESSION,
                         cv::IMWRITE_EXR_COMPRESSION_DWAB});
            cv::imwrite((out / numbered("fix_%04d.jpg", i)).string(), img, {cv::IMWRITE_JPEG_QUALITY, 90});
        });
    });
    report({"Edge Fix", road, floor, road.wall / floor.wall, EDGE_FIX_TARGET,
            digest_of(project / "cleanup" / "edge_extend" / ("layer_" + std::to_string(layer)))});
}

bool wanted(const std::string& stage) {
    return STAGES.empty() || ("," + STAGES + ",").find("," + stage + ",") != std::string::npos;
}

void read_settings() {
    if (const char* env = std::getenv("TSY_ROAD_STAGES"); env && *env) {
        STAGES = env;
        for (std::size_t at = 0; at <= STAGES.size();) {
            const std::size_t end = std::min(STAGES.find(',', at), STAGES.size());
            const std::string name = STAGES.substr(at, end - at);
            if (name != "exr" && name != "movie" && name != "mematte" && name != "removal" && name != "edge")
                throw std::runtime_error("TSY_ROAD_STAGES: no stage named '" + name +
                                         "' (known: exr, movie, mematte, removal, edge)");
            at = end + 1;
        }
    }
    if (const char* env = std::getenv("TSY_ROAD_FRAMES"); env && *env) FRAMES = std::atoi(env);
    if (FRAMES < 2) throw std::runtime_error("TSY_ROAD_FRAMES: a clip needs at least 2 frames");
    if (const char* env = std::getenv("TSY_ROAD_SIZE"); env && *env) {
        if (std::sscanf(env, "%dx%d", &WIDTH, &HEIGHT) != 2 || WIDTH < 64 || HEIGHT < 64)
            throw std::runtime_error(std::string("TSY_ROAD_SIZE: not a size of at least 64x64: '") + env + "'");
    }
}

}  // namespace

int main() {
    try {
        read_settings();
        const fs::path base = fs::temp_directory_path() / ("tsy-bench-road-" + std::to_string(::getpid()));
        fs::create_directories(base);
        g_root = base;
        const fs::path models = base / "models";
        const sp::RunResult setup = sp::run({.argv = {TSY_SETUP_MODELS, models.string()}, .stdout_mode = sp::Stdio::pipe,
                                             .stderr_mode = sp::Stdio::pipe});
        if (setup.exit_code != 0) throw std::runtime_error("the model folders could not be written: " + setup.err);
        World w{base, tb::app_environment(base, models), base / "road.log", base / "plates",
                tsy::cpu_budget::engine_threads("")};
        std::printf("clip of %d frames at %dx%d; floors spread over %d cores\n", FRAMES, WIDTH, HEIGHT, w.cores);
        draw_clip(w.plates, w.cores, w.env, w.log);
        std::printf("%-22s %9s %9s %9s %9s %7s %7s  %s\n", "stage", "wall s", "cpu s", "floor s", "floor cpu", "ratio",
                    "target", "output digest");
        std::fflush(stdout);

        const fs::path project = still_import(w, "png");
        if (wanted("exr")) still_import(w, "exr");
        if (wanted("movie")) movie_import(w);
        const std::int64_t layer = add_layer(w, project);
        report({"track", run_job(w, {"run-job", project.string()}), std::nullopt, std::nullopt, 0,
                digest_of(project / "alpha" / "Hard" / ("layer_" + std::to_string(layer)))});
        if (wanted("mematte")) mematte(w, project, layer);
        if (wanted("removal")) removal(w, project, layer);
        if (wanted("edge")) edge_fix(w, project, layer);

        double worst = 0;
        std::string worst_stage;
        bool met = true;
        for (const Line& l : g_lines) {
            if (!l.ratio) continue;
            if (*l.ratio > l.target) met = false;
            if (*l.ratio / l.target > worst) {
                worst = *l.ratio / l.target;
                worst_stage = l.stage;
            }
        }
        std::printf("%s (the worst stage against its target: %s)\n", met ? "every stage meets its target"
                                                                          : "some stage misses its target",
                    worst_stage.c_str());
        std::error_code ec;
        if (!std::getenv("TSY_ROAD_KEEP")) fs::remove_all(base, ec);
        // The line is read at its two decimals: a stage just over its target must not read
        // as one at it.
        tb::print_ratio(met ? worst : std::max(worst, std::ceil(worst * 100) / 100), 1.0);
        return 0;
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_road: %s\n", e.what());
        return 1;
    }
}
