#include "cli/erasehost/prores_stitch.h"

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <regex>
#include <sstream>

#include <fmt/format.h>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/core/values.h"
#include "backend/base/gpu/cpu_budget.h"
#include "cli/erasehost/server.h"

namespace tsy::erasehost {

namespace {
// The encoder failed and said so already.
struct EncodeFailed {};

// The stem most frames of a folder carry, its frame numbers in order, and whether they
// leave a gap (or repeat one); no stem when the folder holds no frame.
struct Sequence {
    std::string stem;
    std::vector<std::int64_t> frames;
    bool gapped = false;
};

Sequence sequence_of(const fs::path& exr_dir) {
    static const std::regex frame_re(R"(^(.+)_(\d{6,})$)");
    std::map<std::string, std::vector<std::int64_t>> by_stem;
    for (const auto& entry : fs::directory_iterator(exr_dir)) {
        // A link at a frame's name is no frame of the folder: it would be read from elsewhere.
        if (entry.is_symlink() || !entry.is_regular_file()) continue;
        const fs::path name = entry.path().filename();
        if (name.extension() != ".exr") continue;
        const std::string bare = name.stem().string();
        std::smatch m;
        if (!std::regex_match(bare, m, frame_re)) continue;
        by_stem[m[1].str()].push_back(std::stoll(m[2].str()));
    }
    Sequence seq;
    if (by_stem.empty()) return seq;
    auto chosen = by_stem.begin();
    for (auto it = by_stem.begin(); it != by_stem.end(); ++it)
        if (it->second.size() > chosen->second.size()) chosen = it;
    seq.stem = chosen->first;
    seq.frames = chosen->second;
    std::sort(seq.frames.begin(), seq.frames.end());
    for (std::size_t i = 0; i < seq.frames.size(); ++i)
        if (seq.frames[i] != seq.frames.front() + static_cast<std::int64_t>(i)) seq.gapped = true;
    return seq;
}
}  // namespace

std::vector<fs::path> stitched_frames(const fs::path& exr_dir) {
    const Sequence seq = sequence_of(exr_dir);
    std::vector<fs::path> out;
    if (seq.stem.empty() || seq.gapped) return out;
    for (std::int64_t n : seq.frames) out.push_back(exr_dir / fmt::format("{}_{:06d}.exr", seq.stem, n));
    return out;
}

std::optional<std::string> _resolve_ffmpeg_for_dump() {
    if (const char* path = std::getenv("PATH")) {
        std::stringstream entries{std::string(path)};
        std::string dir;
        while (std::getline(entries, dir, ':')) {
            const fs::path candidate = fs::path(dir.empty() ? "." : dir) / "ffmpeg";
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) return candidate.string();
        }
    }
    if (const char* bin = std::getenv("FFMPEG_BIN")) return std::string(bin);
    return std::nullopt;
}

namespace detail {

std::string escape_percent(const std::string& text) {
    std::string out;
    for (char c : text) {
        out += c;
        if (c == '%') out += '%';
    }
    return out;
}

std::vector<std::string> prores_args(const std::string& ffmpeg, std::int64_t fps, std::int64_t start,
                                     const fs::path& exr_dir, const std::string& stem, const fs::path& out_path) {
    // A "%" of the folder or the stem would be read as part of the frame pattern.
    std::string pattern = escape_percent(exr_dir.string());
    if (!pattern.empty() && pattern.back() != '/') pattern += '/';
    pattern += escape_percent(stem) + "_%06d.exr";
    // The decoder, the filters and the encoder held to this server's threads and, under a
    // pids limit, to a third each of the room left: left to themselves each starts one a
    // core of the machine, and a filter that cannot start its threads fails to configure. Slices are the same on any number
    // of threads, so the movie's bytes are too.
    const std::string threads =
        std::to_string(detail::threads_in_room(cpu_budget::workers(cpu_budget::Kind::ALPHA_MAP), 3));
    return {ffmpeg,
            "-hide_banner", "-loglevel", "error", "-y",
            "-filter_threads", threads, "-threads", threads,
            "-framerate", std::to_string(fps),
            "-start_number", std::to_string(start),
            "-i", pattern,
            "-vf",
            "scale=in_range=pc:out_range=tv:out_color_matrix=bt709,"
            "setparams=color_primaries=bt709:color_trc=bt709:colorspace=bt709:range=tv,"
            "format=yuv444p10le",
            "-c:v", "prores_ks", "-profile:v", "4", "-threads", threads,
            "-color_range", "tv", "-colorspace", "bt709", "-color_primaries", "bt709", "-color_trc", "bt709",
            "-movflags", "+write_colr", "-vendor", "apl0", "-f", "mov",
            out_path.string()};
}

}  // namespace detail

bool _stitch_exr_to_prores_mov(const fs::path& exr_dir, const fs::path& out_path, double fps) {
    const std::optional<std::string> ffmpeg = _resolve_ffmpeg_for_dump();
    if (!ffmpeg || ffmpeg->empty() || !fs::exists(*ffmpeg)) {
        debug("ffmpeg not on PATH \u2014 cannot write ProRes mov");
        return false;
    }
    const Sequence seq = sequence_of(exr_dir);
    if (seq.stem.empty()) {
        debug("no EXR frames to stitch in " + exr_dir.string());
        return false;
    }
    if (seq.gapped) {
        debug("refusing to stitch a gapped sequence in " + exr_dir.string());
        return false;
    }
    const std::int64_t start = seq.frames.front();
    const auto whole_fps = static_cast<std::int64_t>(std::trunc(fps));
    const std::vector<std::string> args =
        detail::prores_args(*ffmpeg, whole_fps, start, exr_dir, seq.stem, out_path);
    // Encoded under a temporary name beside the movie and renamed over it once whole: a
    // reader of the movie never meets a half-written one.
    bool encoded = false;
    try {
        atomic_io::replace_with(out_path, [&](const fs::path& tmp) {
            std::vector<std::string> argv = args;
            argv.back() = tmp.string();
            const subprocess::RunResult r = subprocess::run({.argv = argv, .stdin_mode = subprocess::Stdio::null});
            if (r.exit_code != 0) {
                debug("ffmpeg ProRes encode failed: " + values::strip(r.err).substr(0, 400));
                throw EncodeFailed();
            }
            encoded = true;
        });
    } catch (const EncodeFailed&) {
        return false;
    } catch (const std::exception& e) {
        debug(std::string(encoded ? "could not put the ProRes movie in place: " : "ffmpeg ProRes encode exception: ") +
              e.what());
        return false;
    }
    debug("ProRes 4444 written: " + out_path.string());
    return true;
}

}  // namespace tsy::erasehost
