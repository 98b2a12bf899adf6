/*
 * Makes R frames by passing a MEMatte alpha and the Vuro Vared alpha of the same disk number to
 * recover::recover_frame. refresh_layer_r handles a whole layer: layer_mix reads the three folders
 * from the review report, the R folder is pinned below the clip root, and make_r_frame then runs
 * once per disk number, in the order given. make_r_frame looks its source frames up again on each
 * call and keeps nothing between calls, so a refresh that stops halfway leaves the frames already
 * written. The lease, when there is one, wraps just the write, not the reading and mixing.
 */
#include "backend/base/mattes/strands_mix.h"

#include <opencv2/imgcodecs.hpp>
#include <opencv2/imgproc.hpp>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/values.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/mattes/alpha_publish.h"
#include "backend/base/mattes/matte_review_analyze.h"
#include "backend/base/mattes/matte_review_paths.h"
#include "backend/base/mattes/matte_review_recover.h"
#include "backend/base/mattes/temporal_smoothing.h"

namespace fs = std::filesystem;

namespace tsy::matte_review::strands_mix {
namespace {

// Lists the folder anew on each call, so a frame that a run has just added is found. The first
// file listed under the number wins.
std::optional<fs::path> frame_of(const fs::path& folder, std::int64_t disk) {
    for (const auto& [d, file] : analyze::list_sequence(folder))
        if (d == disk) return file;
    return std::nullopt;
}

// A one-channel image comes back as the same header over the same pixels, not a copy.
cv::Mat first_channel(const cv::Mat& m) {
    if (m.channels() == 1) return m;
    cv::Mat out;
    cv::extractChannel(m, out, 0);
    return out;
}

// IMREAD_UNCHANGED asks for the file's own bit depth, so a 16-bit alpha is not cut down to 8 bits
// before the mix.
cv::Mat read_alpha(const fs::path& file) {
    std::optional<cv::Mat> m = frame_io::read_cv_image(file.string(), cv::IMREAD_UNCHANGED);
    if (!m || m->empty()) throw EngineError("cannot read alpha frame " + file.string());
    return first_channel(*m);
}

}  // namespace

int frame_workers(std::size_t frames) {
    return cpu_budget::workers(cpu_budget::Kind::ALPHA_MAP, static_cast<std::int64_t>(frames));
}

std::optional<Json> layer_mix(const fs::path& clip_root, std::int64_t object_id,
                              const std::optional<std::string>& layer_uid) {
    const auto dir = paths::review_dir_for_layer(clip_root, object_id, layer_uid);
    if (!dir) return std::nullopt;
    const auto report = paths::load_report(*dir);
    if (!report || !report->contains("mix")) return std::nullopt;
    const Json& mix = (*report)["mix"];
    if (!mix.is_array() || mix.size() != 3) return std::nullopt;
    Json out = Json::array();
    for (const Json& entry : mix) {
        // One unusable entry rejects the whole mix, since the folders are told apart by position
        // alone.
        if (!entry.is_string() || entry.get<std::string>().empty()) return std::nullopt;
        const fs::path p(entry.get<std::string>());
        // With the clip root /clip, "mattes/r" becomes /clip/mattes/r, while /data/r stays as it
        // is.
        out.push_back((p.is_absolute() ? p : clip_root / p).string());
    }
    return out;
}

MixFolders mix_folders(const Json& mix) {
    if (!mix.is_array() || mix.size() != 3) throw ValueError("a strands mix is a list of three folders");
    return {fs::path(values::str(mix[0])), fs::path(values::str(mix[1])), fs::path(values::str(mix[2]))};
}

void make_r_frame(const MixFolders& mix, std::int64_t disk, const RefreshOptions& options) {
    const fs::path raw_dir = options.mematte_dir.value_or(mix.mematte_dir);
    // The choice is made frame by frame: in a layer smoothed only on frames 10 to 20, frame 21
    // falls back to the raw folder.
    std::optional<fs::path> source = frame_of(temporal_smoothing::smoothed_dir(raw_dir), disk);
    if (!source) source = frame_of(raw_dir, disk);
    if (!source) throw ValueError("no MEMatte frame " + std::to_string(disk) + " in " + raw_dir.string());
    const cv::Mat mematte = read_alpha(*source);
    // R starts as the plain MEMatte alpha and stays so when there is no Vuro Vared frame or
    // recover_frame yields no image.
    cv::Mat r = mematte;
    if (const auto other = frame_of(mix.vuro_vared_dir, disk)) {
        cv::Mat vuro = read_alpha(*other);
        // MEMatte sets the size of R; the other alpha is scaled to it before the two are combined.
        if (vuro.size() != mematte.size()) cv::resize(vuro, vuro, mematte.size(), 0, 0, cv::INTER_LINEAR);
        if (auto mixed = recover::recover_frame(mematte, vuro, std::nullopt, std::nullopt).first) r = *mixed;
    }
    const fs::path target = mix.r_dir / names::seq_name(mix.r_dir, disk, "png");
    // The R folder as held_folder::HeldFolder::make reaches it (below a pin one name at a
    // time, no link followed), and the frame written in the folder held.
    held_folder::HeldFolder r_folder;
    try {
        r_folder = held_folder::HeldFolder::make(mix.r_dir);
    } catch (const fs::filesystem_error& e) {
        throw EngineError("could not write R frame " + target.string() + ": " + e.what());
    }
    // Declared outside the lambda so that the result outlives the lease's scope and a failed write
    // is raised after that scope has ended.
    bool written = false;
    auto publish = [&] {
        written = held_folder::imwrite_in(r_folder, target.filename().string(), alpha_publish::alpha_to_u16(r));
    };
    if (options.publication_lease)
        options.publication_lease->publishing(publish);
    else
        publish();
    if (!written) throw EngineError("could not write R frame " + target.string());
}

std::int64_t refresh_layer_r(const fs::path& clip_root, std::int64_t object_id, const std::vector<std::int64_t>& frames,
                             const RefreshOptions& options) {
    const auto mix = layer_mix(clip_root, object_id, options.layer_uid);
    if (!mix) return 0;
    const MixFolders folders = mix_folders(*mix);
    // The report is the project's own file, and a received project's may name any folder:
    // R is written only below the clip root, its folder reached from the root one name at a
    // time (a link on the way refused, naming it) and held for the frames.
    std::optional<held_folder::Pin> r_pinned;
    // An empty frame list neither pins nor creates the R folder. The pin lives until the function
    // returns, so it covers every make_r_frame call below.
    if (!frames.empty()) r_pinned.emplace(clip_guard::hold(clip_root, folders.r_dir, "strands mix", /*make=*/true));
    std::int64_t written = 0;
    for (std::int64_t disk : frames) {
        // Runs before any work on the frame: if it raises at the third frame, two R frames have
        // been written and the third is untouched.
        if (options.check) options.check(disk);
        make_r_frame(folders, disk, options);
        ++written;
        if (options.on_frame) options.on_frame(disk);
    }
    return written;
}

}  // namespace tsy::matte_review::strands_mix
