/*
 * Lists the still frames directly in a folder and reads frame numbers out of file names. Both
 * folder queries go through frame_files, which asks for a held folder first and lists by path only
 * when there is none, so the count and the number map agree on which names take part. A path that
 * cannot be listed gives an empty result rather than an error. The sequence functions work on
 * names alone: numbered_sequences groups and sorts, and missing_numbers depends on that ascending
 * order without repeats.
 */
#include "backend/base/clip/dir_scan.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <system_error>
#include <vector>

#include "backend/base/clip/frame_naming.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/natural_sort.h"

namespace fs = std::filesystem;

namespace tsy::dir_scan {

const std::set<std::string> FRAME_EXTS = {".bmp", ".exr", ".jpeg", ".jpg", ".png", ".tif", ".tiff", ".webp"};
const std::set<std::string> ALPHA_FRAME_EXTS = {".exr", ".png", ".tif", ".tiff"};

std::string extension_of(std::string_view name) {
    std::string_view base = name;
    // Cut to the last component first, or the dot in "shot.v2/frame" would be taken for the start
    // of an extension.
    if (auto slash = base.find_last_of('/'); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    auto dot = base.rfind('.');
    if (dot == std::string_view::npos) return {};
    // Leading dots begin no extension.
    if (base.find_first_not_of('.') >= dot) return {};
    // The dot is kept: "a.tar.gz" gives ".gz", and "name." gives a bare ".".
    return std::string(base.substr(dot));
}

std::string lower_extension_of(std::string_view name) {
    std::string ext = extension_of(name);
    for (char& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

bool is_frame_name(std::string_view name) { return FRAME_EXTS.count(lower_extension_of(name)) > 0; }

bool is_hidden_or_staging(std::string_view name) {
    // Trailing slashes go before the last component is taken, so "a/.tmp/" is judged as ".tmp" and
    // not as an empty name.
    std::string_view leaf = name;
    while (!leaf.empty() && leaf.back() == '/') leaf.remove_suffix(1);
    if (auto slash = leaf.rfind('/'); slash != std::string_view::npos) leaf.remove_prefix(slash + 1);
    return leaf.starts_with('.') || atomic_io::is_staging_name(leaf);
}

namespace {

// The frame names of a folder a job holds (a pin covers it), listed through the folder held
// whatever its path leads to now: its regular files, and the links among its names, which
// the reader then refuses naming them rather than the frame being missed without a word.
std::optional<std::vector<std::string>> held_frame_files(const fs::path& folder, const std::set<std::string>& exts) {
    std::optional<held_folder::HeldFolder> held;
    try {
        held = held_folder::pinned_folder(folder);
    } catch (const fs::filesystem_error&) {
        return std::vector<std::string>{};  // no folder there below the pin: no frames
    }
    // None tells frame_files to list by path. An empty list is an answer of its own and stops that
    // fallback.
    if (!held) return std::nullopt;
    std::vector<std::string> out;
    for (std::string& name : held_folder::names_at(held->fd()).value_or(std::vector<std::string>{})) {
        if (!exts.count(lower_extension_of(name)) || is_hidden_or_staging(name)) continue;
        struct stat st {};
        // The link itself is looked at, not its target, so even a dangling link is reported. A
        // name that vanished since the listing is skipped.
        if (::fstatat(held->fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) out.push_back(std::move(name));
    }
    return out;
}

// Names of the regular files directly in folder whose extension is in exts.
std::vector<std::string> frame_files(const fs::path& folder, const std::set<std::string>& exts) {
    if (std::optional<std::vector<std::string>> held = held_frame_files(folder, exts)) return std::move(*held);
    std::vector<std::string> out;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    if (ec) return out;
    // Steps with an error code, since a plain ++ would throw; a failure midway ends the loop with
    // the names found so far.
    for (; it != end; it.increment(ec)) {
        if (ec) break;
        std::string name = it->path().filename().string();
        if (!exts.count(lower_extension_of(name)) || is_hidden_or_staging(name)) continue;
        std::error_code tec;
        // This check follows links, unlike the held listing: a link to a regular file counts, a
        // dangling one does not.
        if (!it->is_regular_file(tec) || tec) continue;
        out.push_back(std::move(name));
    }
    return out;
}

}  // namespace

std::int64_t count_frames(const fs::path& folder, const std::set<std::string>& exts) {
    return static_cast<std::int64_t>(frame_files(folder, exts).size());
}

std::map<std::int64_t, std::string> alpha_frame_files(const fs::path& folder, const std::set<std::string>& exts) {
    std::vector<std::string> names = frame_files(folder, exts);
    // emplace keeps the first name for a number, so the sort decides the winner: if "a.0005.exr"
    // and "a.0005.png" both give 5, the .exr stays. Unsorted, the directory's order would decide.
    std::sort(names.begin(), names.end());
    std::map<std::int64_t, std::string> out;
    for (auto& name : names) {
        auto number = frame_naming::parse_disk_number(name);
        if (number) out.emplace(*number, std::move(name));
    }
    return out;
}

std::vector<NumberedSequence> numbered_sequences(const std::vector<std::string>& names) {
    std::vector<NumberedSequence> out;
    // Prefix to position in `out`. Positions stay valid when push_back moves the elements;
    // pointers would not.
    std::map<std::string, std::size_t> at;
    for (const auto& name : natural_sort::natsorted(names)) {
        const std::string stem = name.substr(0, name.size() - extension_of(name).size());
        // Walks back over the digits at the end: for "shotA.1001" it stops at 6, which leaves the
        // prefix "shotA.".
        std::size_t begin = stem.size();
        while (begin > 0 && stem[begin - 1] >= '0' && stem[begin - 1] <= '9') --begin;
        if (begin == stem.size()) continue;
        const auto number = frame_naming::parse_disk_number(stem);
        if (!number) continue;
        const std::string prefix = stem.substr(0, begin);
        // out.size() is the position the new sequence gets if the prefix is new; otherwise emplace
        // changes nothing and gives the earlier one.
        auto [it, fresh] = at.emplace(prefix, out.size());
        if (fresh) out.push_back({prefix, name, {}});
        out[it->second].numbers.push_back(*number);
    }
    // Numbers can repeat, as when one frame exists as both .png and .exr, and names in natural
    // order need not give sorted numbers across differing extensions or padding.
    for (auto& seq : out) {
        std::sort(seq.numbers.begin(), seq.numbers.end());
        seq.numbers.erase(std::unique(seq.numbers.begin(), seq.numbers.end()), seq.numbers.end());
    }
    return out;
}

std::vector<std::int64_t> missing_numbers(const NumberedSequence& sequence, std::size_t limit) {
    std::vector<std::int64_t> out;
    // Starting at 1 covers empty and single-number sequences. Numbers 1, 4, 5 give 2 and 3.
    for (std::size_t i = 1; i < sequence.numbers.size(); ++i)
        for (std::int64_t n = sequence.numbers[i - 1] + 1; n < sequence.numbers[i]; ++n) {
            // Checked before each push, so a limit of 0 gives nothing and a huge gap ends early.
            if (out.size() >= limit) return out;
            out.push_back(n);
        }
    return out;
}

}  // namespace tsy::dir_scan
