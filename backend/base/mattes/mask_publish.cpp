#include "backend/base/clip/frame_io.h"
#include "backend/base/mattes/mask_publish.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <system_error>
#include <unordered_map>
#include <utility>

#include <opencv2/core.hpp>
#include <opencv2/imgcodecs.hpp>

#include "backend/base/clip/frame_naming.h"
#include "backend/base/clip/mask_png.h"
#include "backend/base/clip/names.h"
#include "backend/base/clip/support_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/file_identity.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/gpu/memory_budget.h"

namespace tsy::mask_publish {

namespace fs = std::filesystem;

namespace {

std::size_t bytes_of(const cv::Mat& pixels) { return pixels.total() * pixels.elemSize(); }

// The share of the room the process has left that the kept pictures may take, each store:
// in a small memory group a track's masks kept here would take the room of the work that
// makes them.
std::size_t room_share() {
    constexpr int ROOM_PERCENT = 10;
    return static_cast<std::size_t>(std::max<std::int64_t>(0, memory_budget::share(ROOM_PERCENT)));
}

// While a track streams, every member mask of a frame rewrites that frame's composite from
// all members so far: without memory of the pictures already decoded, the n-th member of
// a frame would decode n masks. Pictures are kept under their path and trusted only while
// the file's identity (device, inode, size, time) is unchanged, so a replaced member is
// read afresh. The store is bounded; the oldest pictures go first.
class MemberPictures {
public:
    static MemberPictures& instance() {
        static MemberPictures pictures;
        return pictures;
    }

    // The member's picture, or none when the file is not there.
    std::optional<cv::Mat> read(const fs::path& path) {
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) return std::nullopt;
        std::optional<file_identity::FileKey> before;
        try {
            before = file_identity::file_key(path);
        } catch (const fs::filesystem_error&) {
            return std::nullopt;  // gone between the two looks
        }
        const std::string key = path.string();
        {
            std::lock_guard<std::mutex> lock(mutex_);
            auto it = entries_.find(key);
            if (it != entries_.end() && it->second.identity == *before) return it->second.pixels;
        }
        cv::Mat pixels = frame_io::read_cv_image(key, cv::IMREAD_GRAYSCALE).value_or(cv::Mat());
        if (pixels.empty()) {
            if (!fs::exists(path, ec)) return std::nullopt;
            throw ValueError("member mask " + key + " does not decode as an image");
        }
        try {
            if (file_identity::file_key(path) != *before) return pixels;  // replaced while read: not kept
        } catch (const fs::filesystem_error&) {
            return pixels;
        }
        keep(key, *before, pixels);
        return pixels;
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
        order_.clear();
        bytes_ = 0;
    }

private:
    struct Entry {
        file_identity::FileKey identity;
        cv::Mat pixels;
    };

    void keep(const std::string& key, const file_identity::FileKey& identity, const cv::Mat& pixels) {
        const std::size_t size = bytes_of(pixels);
        const std::size_t budget = std::min(BUDGET, room_share());
        if (size > budget) return;
        std::lock_guard<std::mutex> lock(mutex_);
        auto it = entries_.find(key);
        if (it != entries_.end()) {
            bytes_ -= bytes_of(it->second.pixels);
            it->second = Entry{identity, pixels};
        } else {
            entries_.emplace(key, Entry{identity, pixels});
            order_.push_back(key);
        }
        bytes_ += size;
        while (bytes_ > budget && !order_.empty()) {
            auto old = entries_.find(order_.front());
            if (old != entries_.end()) {
                bytes_ -= bytes_of(old->second.pixels);
                entries_.erase(old);
            }
            order_.pop_front();
        }
    }

    // About a hundred 1920x1080 masks: several frames of a many-member layer.
    static constexpr std::size_t BUDGET = std::size_t(200) << 20;
    std::mutex mutex_;
    std::unordered_map<std::string, Entry> entries_;
    std::deque<std::string> order_;
    std::size_t bytes_ = 0;
};

}  // namespace

fs::path raw_member_path(const fs::path& masks_base_dir, std::int64_t obj_id, std::int64_t frame_idx,
                         std::int64_t start_frame) {
    const fs::path folder = masks_base_dir / RAW_MASK_SUBDIR / names::name("obj", obj_id);
    return folder / names::seq_name(folder, frame_naming::to_disk_number(frame_idx, start_frame), "png");
}

fs::path layer_frame_path(const fs::path& masks_base_dir, std::int64_t layer_id, std::int64_t frame_idx,
                          std::int64_t start_frame) {
    const fs::path folder = masks_base_dir / names::name("layer", layer_id);
    return folder / names::seq_name(folder, frame_naming::to_disk_number(frame_idx, start_frame), "png");
}

namespace {

// The last composites written, with the members (path and identity) each was built from.
// While a track streams, the members of a frame arrive one after the other: when every
// member a kept composite was built from is still the same file, the new composite is
// that picture with the newcomers added, instead of all members merged again.
class KeptComposites {
public:
    static KeptComposites& instance() {
        static KeptComposites kept;
        return kept;
    }

    struct Entry {
        std::vector<std::pair<std::string, file_identity::FileKey>> members;
        cv::Mat pixels;
    };

    std::optional<Entry> find(const std::string& target) {
        std::lock_guard<std::mutex> lock(mutex_);
        for (const auto& [key, entry] : entries_)
            if (key == target) return entry;
        return std::nullopt;
    }

    void keep(const std::string& target, Entry entry) {
        const std::size_t budget = room_share();
        std::lock_guard<std::mutex> lock(mutex_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it)
            if (it->first == target) {
                bytes_ -= bytes_of(it->second.pixels);
                entries_.erase(it);
                break;
            }
        bytes_ += bytes_of(entry.pixels);
        entries_.emplace_back(target, std::move(entry));
        while (entries_.size() > CAPACITY || (bytes_ > budget && !entries_.empty())) {
            bytes_ -= bytes_of(entries_.front().second.pixels);
            entries_.pop_front();
        }
    }

    void clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        entries_.clear();
        bytes_ = 0;
    }

private:
    // A few frames of layers streaming side by side.
    static constexpr std::size_t CAPACITY = 16;
    std::mutex mutex_;
    std::deque<std::pair<std::string, Entry>> entries_;
    std::size_t bytes_ = 0;
};

// The composite file under a hidden temporary name in its folder, renamed into place: a
// reader sees the old frame or the new one. It is not flushed on its own: a disk flush per
// streamed mask would cost more than the mask's own work, so it joins the batch of the
// layer's masks, flushed together (flush_masks) before a record or the track's end says
// they are made.
// The layer's folder is made and reached as held_folder::HeldFolder::make reaches it: below
// the track's pins one name at a time, a link at its name refused, never followed.
void write_composite(const fs::path& target, const std::string& png) {
    held_folder::HeldFolder::make(target.parent_path()).write_bytes(target.filename().string(), png, /*durable=*/false);
    tsy::durable::note_written(target);
}

}  // namespace

void flush_masks(const fs::path& masks_base_dir, const std::vector<std::int64_t>& layer_ids,
                 const std::vector<std::int64_t>& member_obj_ids) {
    std::vector<fs::path> folders;
    const auto add = [&folders](const fs::path& folder) {
        std::error_code ec;
        if (fs::is_directory(folder, ec) && std::find(folders.begin(), folders.end(), folder) == folders.end())
            folders.push_back(folder);
    };
    for (const std::int64_t id : member_obj_ids) add(raw_member_path(masks_base_dir, id, 0).parent_path());
    for (const std::int64_t id : layer_ids) {
        add(layer_frame_path(masks_base_dir, id, 0).parent_path());
        // The masks' support sidecars, renamed in beside them.
        add(support_io::logits_dir(support_io::support_dir_for_layer(masks_base_dir, id)));
    }
    // The masks written since the last flush, not every mask the folders hold: a record
    // written every few frames of a long track would otherwise flush the first frames again
    // each time.
    if (!folders.empty()) tsy::durable::flush_written(folders);
}

bool publish_layer_mask_frame(const fs::path& masks_base_dir, std::int64_t layer_id,
                              const std::vector<std::int64_t>& member_obj_ids, std::int64_t frame_idx,
                              std::int64_t start_frame) {
    const fs::path target = layer_frame_path(masks_base_dir, layer_id, frame_idx, start_frame);
    // The members on disk now, with their identities.
    std::vector<std::pair<std::string, file_identity::FileKey>> present;
    for (std::int64_t obj_id : member_obj_ids) {
        const fs::path path = raw_member_path(masks_base_dir, obj_id, frame_idx, start_frame);
        std::error_code ec;
        if (!fs::is_regular_file(path, ec)) continue;
        try {
            present.emplace_back(path.string(), file_identity::file_key(path));
        } catch (const fs::filesystem_error&) {
            // gone between the two looks
        }
    }
    if (present.empty()) return false;

    cv::Mat composite;
    std::string first;
    auto add = [&](const std::string& path) {
        std::optional<cv::Mat> member = MemberPictures::instance().read(path);
        if (!member) return;
        if (composite.empty()) {
            composite = member->clone();
            first = path;
            return;
        }
        if (member->size() != composite.size())
            throw ValueError("member mask " + path + " is " + std::to_string(member->cols) + "x" +
                             std::to_string(member->rows) + ", but " + first + " is " + std::to_string(composite.cols) +
                             "x" + std::to_string(composite.rows));
        cv::max(composite, *member, composite);
    };
    std::vector<std::string> to_add;
    if (auto kept = KeptComposites::instance().find(target.string())) {
        bool still = true;
        for (const auto& member : kept->members)
            still = still && std::find(present.begin(), present.end(), member) != present.end();
        if (still && !kept->members.empty()) {
            composite = kept->pixels.clone();
            first = kept->members.front().first;
            for (const auto& member : present)
                if (std::find(kept->members.begin(), kept->members.end(), member) == kept->members.end())
                    to_add.push_back(member.first);
        }
    }
    if (composite.empty())
        for (const auto& member : present) to_add.push_back(member.first);
    for (const std::string& path : to_add) add(path);
    if (composite.empty()) return false;

    write_composite(target, mask_png::encode(composite));
    KeptComposites::instance().keep(target.string(), {present, composite});
    return true;
}

void forget_kept_pictures() {
    MemberPictures::instance().clear();
    KeptComposites::instance().clear();
}

namespace detail {
void forget_member_pictures() { forget_kept_pictures(); }
}  // namespace detail

}  // namespace tsy::mask_publish
