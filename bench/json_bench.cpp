// The JSON codec against Python's json module: loads then dumps of a generated session
// file (500 layers, six keyframes each, about 1.1 MB), both sides on the same bytes in the
// same run. Target: the codec no slower than Python.
//
// Usage: bench_json [PYTHON]   (default: $TSY_BENCH_PYTHON, else /usr/bin/python3)
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "backend/base/core/json.h"
#include "backend/base/core/subprocess.h"
#include "bench/bench_support.h"
#include "bench/session_gen.h"

namespace fs = std::filesystem;
using namespace tsy;

int main(int argc, char** argv) {
    std::string python = "/usr/bin/python3";
    if (const char* env = std::getenv("TSY_BENCH_PYTHON"); env && *env) python = env;
    if (argc > 1) python = argv[1];

    const std::string text = bench::generated_session_text();
    const fs::path file = fs::temp_directory_path() / ("tsy_bench_json_" + std::to_string(::getpid()) + ".json");
    std::ofstream(file, std::ios::binary) << text;
    std::printf("session file: %zu bytes\n", text.size());

    constexpr int kMinRuns = 10;
    constexpr double kMinSeconds = 2.0;
    std::string out;
    const double ours = bench::fastest([&] { out = json::dumps(json::loads(text)); }, kMinRuns, kMinSeconds);
    if (out != text) {
        std::fprintf(stderr, "bench_json: the codec did not give the file's bytes back\n");
        return 1;
    }

    subprocess::SpawnOptions options;
    options.argv = {python, TSY_JSON_REFERENCE_SCRIPT, file.string(), std::to_string(kMinRuns),
                    std::to_string(kMinSeconds)};
    options.stdout_mode = subprocess::Stdio::pipe;
    options.stderr_mode = subprocess::Stdio::pipe;
    const auto result = subprocess::run(options);
    fs::remove(file);
    if (result.exit_code != 0) {
        std::fprintf(stderr, "bench_json: %s failed (exit %d): %s\n", python.c_str(), result.exit_code,
                     result.err.c_str());
        return 1;
    }
    const double reference = std::strtod(result.out.c_str(), nullptr);
    if (result.out.find("same") == std::string::npos) {
        std::fprintf(stderr, "bench_json: Python's dumps did not give the file's bytes back\n");
        return 1;
    }

    bench::print_time("codec loads+dumps", ours);
    bench::print_time("python json.loads+json.dumps", reference);
    bench::print_ratio(ours / reference, 1.0);
    return 0;
}
