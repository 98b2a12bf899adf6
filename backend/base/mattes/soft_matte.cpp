#include "backend/base/clip/frame_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/mattes/soft_matte.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <cstdlib>

#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/clip/dir_scan.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/core/fs_util.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/jobs/process_owner.h"
#include "backend/base/mattes/layer_artifacts.h"
#include "backend/base/mattes/matte_review_paths.h"
#include "launcher/tsy_paths/tsy_paths.h"

namespace fs = std::filesystem;

namespace tsy::soft_matte {
namespace {

constexpr std::string_view kReviewFix = ".review_fix";
constexpr std::string_view kReads = ".tessaly/review_reads";

using fs_util::is_dir;

// Copies whose reader is gone: nothing reads them. A copy is named by a fresh random id
// and judged by the record beside it (process_owner::folder_standing), never by a pid,
// which nodes in namespaces of their own or freshly booted give again: on its owner's own
// kernel by that process, elsewhere by its heartbeat, once it stood still past the lease.
// A copy of an earlier build ("<pid>-<n>-layer_<id>", no record) is judged by its pid as it
// always was; this process never names a copy so, so one with its own pid is another's.
void sweep_dead_reads(const held_folder::HeldFolder& reads) {
    // Listed and removed through the reads folder as it was held: swapped for a link to
    // another shot's since, it never has that shot's copies removed.
    std::vector<std::pair<std::string, Json>> dead;
    for (const std::string& name : held_folder::names_at(reads.fd()).value_or(std::vector<std::string>{})) {
        struct stat entry {};
        // Owner records lie beside the copies; a link is no copy of this reader's.
        if (::fstatat(reads.fd(), name.c_str(), &entry, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(entry.st_mode)) continue;
        Json judged;
        if (const auto standing = process_owner::folder_standing(reads.path() / name, &judged)) {
            if (*standing == process_owner::Standing::gone) dead.emplace_back(name, std::move(judged));
            continue;
        }
        const std::size_t dash = name.find('-');
        if (dash == std::string::npos || name.find_first_not_of("0123456789") != dash) continue;
        const std::int64_t pid = std::atoll(name.substr(0, dash).c_str());
        if (pid > 0 && (pid == ::getpid() || !subprocess::process_exists(pid))) dead.emplace_back(name, Json());
    }
    for (const auto& entry : dead) {
        const std::string& name = entry.first;
        if (!entry.second.is_null()) {
            process_owner::remove_settled_folder(reads.path() / name, entry.second, [&reads, &name](const fs::path&) {
                (void)held_folder::remove_tree_at(reads.fd(), name);
            });
            continue;
        }
        (void)held_folder::remove_tree_at(reads.fd(), name);
    }
}

}  // namespace

std::optional<SoftSource> source_of(const fs::path& clip_root, std::int64_t object_id,
                                    const std::optional<std::string>& layer_uid) {
    auto review = matte_review::paths::review_layer_dir(clip_root, object_id);
    if (!review) return std::nullopt;
    SoftSource source{.review_dir = *review, .frames_dir = *review / std::string(kReviewFix)};
    if (!is_dir(source.frames_dir)) return std::nullopt;
    if (layer_uid) {
        const Json stamp = layer_artifacts::read_identity_stamp(*review);
        auto uid = stamp.find("layer_uid");
        if (uid != stamp.end() && uid->is_string() && !uid->get<std::string>().empty() &&
            uid->get<std::string>() != *layer_uid)
            return std::nullopt;
    }
    return source;
}

std::int64_t frame_count(const SoftSource& source) {
    return dir_scan::count_frames(source.frames_dir, dir_scan::ALPHA_FRAME_EXTS);
}

std::map<std::int64_t, std::pair<std::string, fs::path>> frames(const SoftSource& source) {
    std::map<std::int64_t, std::pair<std::string, fs::path>> out;
    for (auto& [number, name] : dir_scan::alpha_frame_files(source.frames_dir, dir_scan::ALPHA_FRAME_EXTS)) {
        fs::path file = source.frames_dir / name;
        out.emplace(number, std::make_pair(std::move(name), std::move(file)));
    }
    return out;
}

bool preview_ready(const SoftSource& source) {
    if (!is_dir(source.frames_dir) || frame_count(source) <= 0) return false;
    return matte_review::paths::leftover_stage_dirs(source.review_dir).empty();
}

std::optional<SoftSnapshot> SoftSnapshot::take(const fs::path& clip_root, std::int64_t object_id,
                                               const std::optional<std::string>& layer_uid) {
    // The reads folder is held as it is checked and made here, one name at a time from the
    // clip root with no link followed: the copy is made, swept beside and removed in it.
    held_folder::HeldFolder held_reads = clip_guard::hold(clip_root, std::string(kReads), "Soft snapshot", true);
    const fs::path reads = held_reads.path();
    sweep_dead_reads(held_reads);
    matte_review::paths::ReviewLock lock(clip_root, object_id);
    std::optional<SoftSource> live = source_of(clip_root, object_id, layer_uid);
    if (!live) return std::nullopt;
    // The review folder is held as it is checked here, one name at a time from the clip root
    // with no link followed, and its frames are listed and linked through it: a folder
    // swapped for a link to outside mattes, at the check or at any time after, never has
    // them copied in as the layer's own.
    const held_folder::Pin review_held(clip_guard::hold(clip_root, live->frames_dir, "Soft snapshot", false));
    const auto all = frames(*live);
    if (all.empty()) return std::nullopt;
    SoftSource copy = *live;
    const std::string name = process_owner::random_hex() + "-" + live->review_dir.filename().string();
    copy.frames_dir = reads / name;
    // Made exclusively in the reads folder as it was checked and held, and linked into while
    // held: a name swapped for a link as it appears never has the review copied elsewhere.
    // Made exclusively: a name that is already there (planted) is refused, never used.
    if (!tsy::durable::make_folder_at(held_reads.fd(), name, copy.frames_dir))
        throw fs::filesystem_error("cannot make the Soft snapshot folder", copy.frames_dir,
                                   std::make_error_code(std::errc::file_exists));
    SoftSnapshot snapshot(copy, std::move(held_reads));  // from here the folder goes with the object
    const held_folder::Pin held(snapshot.reads_.sub(name, /*make=*/false));
    snapshot.record_ = std::make_unique<process_owner::FolderRecord>(copy.frames_dir);
    // A review frame that is a link is refused, naming it: never copied as a link, never
    // read from where it leads.
    // The copy is this reader's own and goes with it: its names need no flush each.
    for (const auto& [number, entry] : all) {
        atomic_io::link_or_copy(entry.second, copy.frames_dir / entry.first, held_folder::Placing::private_folder);
    }
    return std::optional<SoftSnapshot>(std::move(snapshot));
}

SoftSnapshot::SoftSnapshot(SoftSource source, held_folder::HeldFolder reads)
    : source_(std::move(source)), reads_(std::move(reads)) {}

SoftSnapshot::SoftSnapshot(SoftSnapshot&& other) noexcept
    : source_(std::move(other.source_)), reads_(std::move(other.reads_)), record_(std::move(other.record_)) {
    other.source_.frames_dir.clear();
}

SoftSnapshot::~SoftSnapshot() {
    if (source_.frames_dir.empty() || !reads_.is_open()) return;
    // From the reads folder the copy was made in, whatever its path leads to now.
    const std::error_code ec = held_folder::remove_tree_at(reads_.fd(), source_.frames_dir.filename().string());
    if (ec && record_) record_->leave();
    record_.reset();
    // A run reads for a while: copies whose owner it watched stand still past the lease
    // meanwhile (a lost node's) go now.
    sweep_dead_reads(reads_);
}

std::optional<cv::Mat> read_unit(const SoftSource& source, std::int64_t frame_number) {
    const auto all = frames(source);
    const auto it = all.find(frame_number);
    if (it == all.end()) return std::nullopt;
    return read_unit_file(it->second.second);
}

std::optional<cv::Mat> read_unit_file(const fs::path& file) {
    try {
        const cv::Mat raw = frame_io::read_cv_image(file.string(), cv::IMREAD_UNCHANGED).value_or(cv::Mat());
        if (raw.empty()) return std::nullopt;
        cv::Mat plane;
        if (raw.channels() > 1) cv::extractChannel(raw, plane, 0);
        else plane = raw;
        double scale = 1.0;
        if (plane.depth() == CV_8U || plane.depth() == CV_8S) scale = 1.0 / 255.0;
        else if (plane.depth() == CV_16U || plane.depth() == CV_16S) scale = 1.0 / 65535.0;
        cv::Mat out;
        plane.convertTo(out, CV_32F, scale);
        // Bytes scaled by 1/255 lie within [0, 1] already.
        if (plane.depth() != CV_8U) cv::min(cv::max(out, 0.0), 1.0, out);
        return out;
    } catch (const cv::Exception&) {
        return std::nullopt;
    }
}

}  // namespace tsy::soft_matte
