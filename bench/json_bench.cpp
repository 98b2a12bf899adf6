// The JSON codec against Python's json module: loads then dumps of a generated session
// file (500 layers, six keyframes each, about 1.1 MB), both sides on the same bytes in the
// same run, by turns. Target: the codec no slower than Python.
//
// Usage: bench_json [PYTHON]   (default: $TSY_BENCH_PYTHON, else /usr/bin/python3)
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "bench/bench_support.h"
#include "bench/session_gen.h"

namespace fs = std::filesystem;
using namespace tsy;

namespace {

// Python's side, one line out and one line back per command.
class Reference {
public:
    Reference(const std::string& python, const fs::path& file) {
        subprocess::SpawnOptions options;
        options.argv = {python, TSY_JSON_REFERENCE_SCRIPT, file.string()};
        options.stdin_mode = subprocess::Stdio::pipe;
        options.stdout_mode = subprocess::Stdio::pipe;
        child_ = subprocess::spawn(options);
    }
    // Closing the child's input comes first: a script that reads commands until end of input can
    // then finish, and the wait for it is bounded at five seconds.
    ~Reference() {
        child_.close_stdin();
        child_.wait(std::chrono::milliseconds(5000));
    }

    // Blocks until a whole line is back and returns it without its newline. Reading one byte at a
    // time takes nothing past that newline, so no leftover has to be kept between calls. End of
    // output before a newline throws.
    std::string ask(const std::string& command) {
        const std::string line = command + "\n";
        if (::write(child_.stdin_fd(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
            throw std::runtime_error("cannot write to the Python side");
        std::string answer;
        char c = 0;
        while (true) {
            const ssize_t n = ::read(child_.stdout_fd(), &c, 1);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw std::runtime_error("the Python side ended");
            if (c == '\n') return answer;
            answer.push_back(c);
        }
    }

private:
    subprocess::Child child_;
};

}  // namespace

int main(int argc, char** argv) {
    std::string python = "/usr/bin/python3";
    // An empty variable counts as unset; a first argument wins over both the variable and the
    // default.
    if (const char* env = std::getenv("TSY_BENCH_PYTHON"); env && *env) python = env;
    if (argc > 1) python = argv[1];

    const std::string text = bench::generated_session_text();
    const fs::path file = fs::temp_directory_path() / ("tsy_bench_json_" + std::to_string(::getpid()) + ".json");
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the child is given its path.
    std::ofstream(file, std::ios::binary) << text;
    std::printf("session file: %zu bytes\n", text.size());

    bench::Pair best;
    std::string out;
    try {
        // Scoped to the try block, so the child is shut down before either removal of the file
        // below.
        Reference reference(python, file);
        // The codec is clocked here, while Python's time is the number it answers, so the pipe's
        // round trip is not added from this side.
        best = bench::fastest_by_turns(
            [&] { return bench::timed([&] { out = json::dumps(json::loads(text)); }); },
            [&] { return std::strtod(reference.ask("run").c_str(), nullptr); });
        if (reference.ask("check") != "same") {
            std::fprintf(stderr, "bench_json: Python's dumps did not give the file's bytes back\n");
            return 1;
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_json: %s (%s)\n", e.what(), python.c_str());
        fs::remove(file);
        return 1;
    }
    fs::remove(file);
    // Compares the output of the last timed run, outside the timing.
    if (out != text) {
        std::fprintf(stderr, "bench_json: the codec did not give the file's bytes back\n");
        return 1;
    }

    bench::print_time("codec loads+dumps", best.road);
    bench::print_time("python json.loads+json.dumps", best.reference);
    // Below 1 the codec is faster: 8 ms against Python's 10 ms gives 0.80.
    bench::print_ratio(best.road / best.reference, 1.0);
    return 0;
}
