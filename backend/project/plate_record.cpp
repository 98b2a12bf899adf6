/*
 * Measures the stills a sequence was imported from into a JSON record and later turns that record,
 * or failing it the clip's sequence folder, back into the list of files a delivery reads.
 * Import-side code builds the record from stat results and can rewrite its depth afterwards. On
 * delivery, plate_behind_master asks recorded_plate_for_delivery first and looks for a folder only
 * when that finds no record. Both roads end in the same RecordedPlate, where nullopt means the
 * master's own values are kept and an exception means the job must stop. The header functions at
 * the end walk the same sources leniently and turn a failure into an empty result.
 */
#include "backend/project/plate_record.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <system_error>

#include <opencv2/core.hpp>

#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/clip/plate_stills.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/fs_util.h"
#include "backend/base/core/values.h"
#include "backend/project/clip_meta.h"
#include "backend/project/project_file.h"
#include "backend/project/project_log.h"
#include "backend/shotdirs/tree.h"

namespace fs = std::filesystem;

namespace tsy::project {

namespace {

constexpr std::int64_t NS_PER_SECOND = 1000000000;

struct Seen {
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
};

// The still's size and modification time; the errno of a failed stat, or EISDIR for what
// is no regular file.
std::optional<Seen> seen(const fs::path& file, int& error) {
    // stat, not lstat: a symbolic link is measured by the file it points to, so size and time are
    // those of the bytes a reader would get.
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) {
        error = errno;
        return std::nullopt;
    }
    if (!S_ISREG(st.st_mode)) {
        error = EISDIR;
        return std::nullopt;
    }
    // Seconds and nanoseconds are joined in one 64-bit count, so 1766900000 s and 123456789 ns
    // become 1766900000123456789. The cast comes before the multiplication to keep the product in
    // 64 bits.
    return Seen{static_cast<std::int64_t>(st.st_size),
                static_cast<std::int64_t>(st.st_mtim.tv_sec) * NS_PER_SECOND + st.st_mtim.tv_nsec};
}

// Whether a still stands as its record's entry says, judged as the delivery judges it.
bool as_recorded(const Seen& now, const Json& entry) {
    // The size must match exactly, the time only in whole seconds: 1766900000123456789 and
    // 1766900000000000000 both divide to 1766900000 and count as equal. The entry must already
    // have been checked for integer "size" and "mtime_ns", since a const Json lookup does not
    // tolerate a missing key.
    return now.size == entry["size"].get<std::int64_t>() &&
           now.mtime_ns / NS_PER_SECOND == entry["mtime_ns"].get<std::int64_t>() / NS_PER_SECOND;
}

// Folds OpenCV depths into the three words a record may hold. Depths not tested for, such as
// CV_16S, end up as "16-bit".
const char* depth_name(int depth) {
    if (depth == CV_8U || depth == CV_8S) return "8-bit";
    if (depth == CV_32F || depth == CV_64F || depth == CV_16F) return "float";
    return "16-bit";
}

// Reverses depth_name only as far as the word goes: CV_16F and CV_64F are both written as "float"
// and come back as CV_32F. Any other value, including the null a caller passes for a missing key,
// gives nullopt.
std::optional<int> depth_of(const Json& name) {
    if (name == "8-bit") return CV_8U;
    if (name == "16-bit") return CV_16U;
    if (name == "float") return CV_32F;
    return std::nullopt;
}

// Being noreturn, it lets callers use an optional right after the test that refuses its empty
// case. `what` opens the message and `read_from` must end in a space, because the folder is
// appended directly to it.
[[noreturn]] void refuse(const std::string& what, std::string_view job, const fs::path& folder,
                         std::string_view read_from = "the stills its import recorded in ") {
    throw RuzevuzidError(what + ": " + std::string(job) + " delivers the plate's own values and reads them from " +
                         std::string(read_from) + folder.string() + "; put the plate back there as it was imported, or run " +
                         std::string(job) + " again with \"" + std::string(DISPLAY_VALUES_OPTION) +
                         "\": true to deliver the master's 8-bit display values instead");
}

// The folder of a sequence clip imported without a plate record: its copy in the clip when
// the import made one and it holds stills, else the folder it was imported from; none for a
// clip that was not imported from a sequence.
std::optional<fs::path> unrecorded_sequence_folder(const fs::path& clip_root) {
    const std::optional<Json> block = read_clip_json(clip_root);
    if (!block) return std::nullopt;
    const auto source = block->find("source");
    if (source == block->end() || !source->is_object() || source->value("type", Json()) != "sequence")
        return std::nullopt;
    const fs::path copy = clip_root / shotdirs::original_subdir();
    // A path that is missing or not text becomes an empty path, not nullopt: the clip is still
    // known to come from a sequence, and plate_behind_master refuses on the empty path instead of
    // trying another source.
    const Json path = source->value("original_path", Json());
    const fs::path original = path.is_string() ? fs::path(path.get<std::string>()) : fs::path();
    // The copy is taken without looking for stills when there is no original path to fall back on;
    // otherwise an empty copy gives way to the original folder.
    if (source_copied(clip_root, *source) && (original.empty() || !plate_stills::still_names(copy).empty())) return copy;
    return original;
}

// The delivery takes the stills for what the record's "depth" says (a float plate goes
// back through the recipe's transfer, an 8-bit one is its own master), so it must be the
// depth they decode at: the first still's, as the import read it. `damaged` refuses.
template <class Damaged>
void check_recorded_depth(const fs::path& first, int recorded, const Damaged& damaged) {
    // Words are compared, not depth numbers, because the recorded depth has been through depth_of:
    // a still decoding as CV_16F agrees with a recorded CV_32F, both being "float".
    const int decoded = plate_stills::read_plate_still(first).depth();
    if (std::string_view(depth_name(decoded)) != depth_name(recorded))
        damaged(std::string("its depth \"") + depth_name(recorded) + "\" is not that of its stills: " + first.string() +
                " decodes as " + depth_name(decoded));
}

}  // namespace

// Entries keep the order of `files`, which later pairs each still with a master frame by position.
// One still that cannot be measured abandons the whole record with a system_error.
Json make_plate_record(const fs::path& folder, const std::vector<std::string>& files, int depth) {
    Json listed = Json::array();
    for (const std::string& name : files) {
        int error = 0;
        const std::optional<Seen> s = seen(folder / name, error);
        if (!s) throw std::system_error(error, std::generic_category(), "cannot measure " + (folder / name).string());
        Json entry = Json::object();
        entry["name"] = name;
        entry["size"] = s->size;
        entry["mtime_ns"] = s->mtime_ns;
        listed.push_back(std::move(entry));
    }
    Json record = Json::object();
    record["depth"] = depth_name(depth);
    record["files"] = std::move(listed);
    return record;
}

void set_record_depth(Json& record, int depth) { record["depth"] = depth_name(depth); }

// Works in a fixed order: the whole record is checked for form, then the folder is chosen, then an
// 8-bit plate leaves early, and only then are the stills held against their entries. The later
// steps index the JSON without testing it, so they depend on the first.
std::optional<RecordedPlate> recorded_plate_for_delivery(const fs::path& clip_root, std::string_view job) {
    const std::optional<Json> block = read_clip_json(clip_root);
    if (!block) return std::nullopt;
    const auto source = block->find("source");
    if (source == block->end() || !source->is_object() || source->value("type", Json()) != "sequence")
        return std::nullopt;
    const auto plate = source->find(std::string(PLATE_RECORD_KEY));
    // A missing key means no record was made and is no error; a key that is present with a
    // malformed value, even null, is refused below as damaged.
    if (plate == source->end()) return std::nullopt;
    // Every call throws. The code after each check relies on that, for instance when it
    // dereferences `depth` or reads a name as text.
    const auto damaged = [&](const std::string& what) {
        const std::optional<fs::path> file = project_file(clip_root);
        throw RuzevuzidError("the plate record (clip, source, plate) in " + file.value_or(clip_root).string() +
                             " is damaged: " + what + "; import the plate again");
    };
    // This check has to come first, as value() on a Json that is not an object throws the
    // library's own type error instead of this message.
    if (!plate->is_object()) damaged("it is " + values::repr(*plate) + ", not a record");
    const std::optional<int> depth = depth_of(plate->value("depth", Json()));
    if (!depth) damaged("its depth " + values::repr(plate->value("depth", Json())) + " is not \"8-bit\", \"16-bit\" or \"float\"");
    const Json files = plate->value("files", Json());
    if (!files.is_array()) damaged("its files are " + values::repr(files) + ", not a list");
    for (std::size_t i = 0; i < files.size(); ++i) {
        const Json& entry = files[i];
        const std::string which = "file " + std::to_string(i + 1);
        if (!entry.is_object()) damaged(which + " is " + values::repr(entry) + ", not a record");
        const Json name = entry.value("name", Json());
        if (!name.is_string()) damaged(which + "'s name " + values::repr(name) + " is not text");
        const std::string text = name.get<std::string>();
        // The name is appended to the plate folder: a slash or ".." could lead out of it, an
        // absolute path would replace it altogether, and a NUL would cut the name short when it is
        // passed to stat.
        if (text.empty() || text == "." || text == ".." || text.find('/') != std::string::npos ||
            text.find('\0') != std::string::npos)
            damaged(which + "'s name " + values::repr(text) + " is not the name of a file in the plate folder");
        for (const char* key : {"size", "mtime_ns"}) {
            const Json value = entry.value(key, Json());
            if (!value.is_number_integer()) damaged(which + "'s " + key + " " + values::repr(value) + " is not a whole number");
        }
    }
    RecordedPlate out;
    out.depth = *depth;
    if (source_copied(clip_root, *source)) {
        out.folder = clip_root / shotdirs::original_subdir();
    } else {
        const Json path = source->value("original_path", Json());
        out.folder = path.is_string() ? fs::path(path.get<std::string>()) : fs::path();
    }
    // An 8-bit plate is its own master: the delivery needs nothing of its folder, though
    // a still that stands there as imported must agree with the depth recorded.
    if (out.depth == CV_8U) {
        // The check is opportunistic: a missing, changed or undecodable first still is passed
        // over, while one that stands as recorded and decodes at another depth is refused.
        if (!files.empty()) {
            const fs::path first = out.folder / files.front()["name"].get<std::string>();
            int error = 0;
            const std::optional<Seen> now = seen(first, error);
            // With no folder known, `first` is a bare name that stat looks up in the working
            // directory, so the empty-folder test keeps such a chance match from counting.
            if (!out.folder.empty() && now && as_recorded(*now, files.front())) {
                try {
                    check_recorded_depth(first, out.depth, damaged);
                } catch (const jpeg_proxy::FrameReadError&) {
                    // Not needed to deliver an 8-bit plate: nothing to hold against the record.
                }
            }
        }
        // The file list stays empty here however many stills are recorded, so a caller must look
        // at the depth before comparing counts.
        return out;
    }

    std::error_code ec;
    // The error code stays clear when the path is empty or names something other than a directory;
    // the message then says "no folder there".
    if (out.folder.empty() || !fs::is_directory(out.folder, ec))
        refuse("the plate folder " + out.folder.string() + " cannot be read (" +
                   (ec ? ec.message() : std::string("no folder there")) + ")",
               job, out.folder);
    // Each still is measured before any is decoded, so a missing or changed frame late in the
    // sequence stops the job early.
    for (const Json& entry : files) {
        const fs::path file = out.folder / entry["name"].get<std::string>();
        int error = 0;
        const std::optional<Seen> now = seen(file, error);
        if (!now)
            refuse("the plate frame " + file.string() + " cannot be read (" + std::strerror(error) + ")", job,
                   out.folder);
        // Times are compared to the second: a copy onto a file system that keeps coarser
        // times is the same still.
        const bool same = now->size == entry["size"].get<std::int64_t>() &&
                          now->mtime_ns / NS_PER_SECOND == entry["mtime_ns"].get<std::int64_t>() / NS_PER_SECOND;
        if (!same) refuse("the plate frame " + file.string() + " has changed since the import", job, out.folder);
        out.files.push_back(file);
    }
    // Only the first still is decoded, and it stands for the depth of all. A record that lists no
    // files passes with an empty list, leaving the count comparison to the caller.
    if (!out.files.empty()) check_recorded_depth(out.files.front(), out.depth, damaged);
    return out;
}

std::optional<RecordedPlate> plate_behind_master(const PlateDelivery& d) {
    const logging::Logger& log = d.log ? *d.log : detail::log();
    // Tested before the record is read, so a job asking for display values goes ahead even when
    // the record is damaged or the plate folder is gone.
    if (d.display_values) {
        log.info("%s: the delivery keeps the master's display values, as the job asks", std::string(d.log_prefix));
        return std::nullopt;
    }
    if (auto recorded = recorded_plate_for_delivery(d.clip_root, d.job)) {
        if (recorded->depth == CV_8U) return std::nullopt;
        // Stills and master frames are paired by index, so the counts must agree: 100 masters
        // against 98 recorded stills is refused. Without a record the same mismatch only logs a
        // warning further down.
        if (d.masters.size() != recorded->files.size())
            throw RuzevuzidError("the master " + (d.masters.empty() ? d.clip_root : d.masters.front().parent_path()).string() +
                                 " holds " + std::to_string(d.masters.size()) + " frame(s) and the plate " +
                                 recorded->folder.string() + " " + std::to_string(recorded->files.size()) +
                                 " recorded still(s): import the plate again to deliver in its values");
        return recorded;
    }
    // A sequence clip without the record is delivered from its plate's own folder or not at
    // all: the master's 8-bit values are no stand-in for stills of more bits that cannot be
    // read, and with the folder gone nothing tells how many bits they had.
    std::optional<fs::path> folder = d.earlier_source;
    // nullopt means the clip is not from a sequence and leaves `earlier_source` in charge; an
    // empty path means it is from one whose folder is unknown, and is refused.
    if (const auto sequence = unrecorded_sequence_folder(d.clip_root)) {
        std::error_code ec;
        if (sequence->empty() || !fs::is_directory(*sequence, ec))
            refuse("the plate folder " + sequence->string() + " cannot be read (" +
                       (ec ? ec.message() : std::string("no folder there")) + ")",
                   d.job, *sequence, "the sequence it was imported from, ");
        folder = sequence;
    }
    if (!folder || !fs_util::is_dir(*folder)) return std::nullopt;
    RecordedPlate out{.folder = *folder};
    for (const auto& name : plate_stills::choose_sequence(plate_stills::still_names(out.folder)).files)
        out.files.push_back(out.folder / name);
    if (out.files.empty()) return std::nullopt;
    // With no record to consult, the first still has to be decoded to learn the depth. A failure
    // to read it is not caught here and reaches the caller.
    out.depth = plate_stills::read_plate_still(out.files.front()).depth();
    if (out.depth == CV_8U) return std::nullopt;
    if (d.masters.size() != out.files.size()) {
        log.warning("%s: %s holds %d still(s) and the master %d frame(s); the delivery keeps the master's values",
                    std::string(d.log_prefix), out.folder.string(), static_cast<std::int64_t>(out.files.size()),
                    static_cast<std::int64_t>(d.masters.size()));
        return std::nullopt;
    }
    return out;
}

}  // namespace tsy::project

namespace tsy::project {

// Everything sits inside the try, so an unreadable clip block or a refused lookup ends as nullopt.
std::optional<fs::path> first_plate_still(const PlateDelivery& d) {
    try {
        if (const std::optional<Json> block = read_clip_json(d.clip_root)) {
            const Json source = block->value("source", Json());
            const Json plate = source.is_object() ? source.value(std::string(PLATE_RECORD_KEY), Json()) : Json();
            const Json files = plate.is_object() ? plate.value("files", Json()) : Json();
            // Only what is needed to name the first still is tested; a record lacking that falls
            // through to the folder search below instead of being reported as damaged.
            if (files.is_array() && !files.empty() && files[0].is_object() && files[0].value("name", Json()).is_string()) {
                const Json path = source.value("original_path", Json());
                const fs::path folder = source_copied(d.clip_root, source) ? d.clip_root / shotdirs::original_subdir()
                                        : path.is_string()                  ? fs::path(path.get<std::string>())
                                                                            : fs::path();
                const fs::path still = folder / files[0]["name"].get<std::string>();
                std::error_code ec;
                if (!folder.empty() && fs::is_regular_file(still, ec)) return still;
                // Once the record names a first still, the search ends with it: if the file is
                // gone, no other folder is tried.
                return std::nullopt;
            }
        }
        std::optional<fs::path> folder = unrecorded_sequence_folder(d.clip_root);
        // As in plate_behind_master, the clip's own sequence wins over `earlier_source`, which is
        // used only for a clip that did not come from a sequence.
        if (!folder) folder = d.earlier_source;
        if (!folder || !fs_util::is_dir(*folder)) return std::nullopt;
        const std::vector<std::string> names = plate_stills::choose_sequence(plate_stills::still_names(*folder)).files;
        if (names.empty()) return std::nullopt;
        return *folder / names.front();
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

plate_stills::PlateHeader delivered_plate_header(const PlateDelivery& d, const std::optional<RecordedPlate>& plate) {
    try {
        // The plate's own first still takes precedence. If reading its header throws, the default
        // header is returned and first_plate_still is not tried.
        if (plate && !plate->files.empty()) return plate_stills::plate_header(plate->files.front());
        if (const std::optional<fs::path> first = first_plate_still(d)) return plate_stills::plate_header(*first);
    } catch (const std::exception&) {
    }
    return {};
}

}  // namespace tsy::project
