/*
 * Runs ffprobe and other commands as child processes and turns what they print into values. Each
 * ffprobe call is built by probe_argv, which checks the movie first, and run by run_ffprobe, which
 * turns a failure into an error naming the movie. The probe and packet count functions share two
 * process-wide caches, filled only when the movie's identity is the same before and after the
 * read. run_with_progress stands apart: it reads a running command's pipes, reports frame numbers
 * and handles cancelling. The metadata functions load and store a clip's video record as JSON.
 */
#include "backend/base/clip/ffmpeg_tools.h"

#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "backend/base/clip/clip_guard.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/file_identity.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/small_file.h"
#include "backend/base/core/subprocess.h"
#include "backend/base/core/values.h"

namespace fs = std::filesystem;

namespace tsy::ffmpeg_tools {
namespace {

logging::Logger& log() {
    static logging::Logger logger = logging::get_logger("backend.ffmpeg_tools");
    return logger;
}

std::string trimmed(std::string s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    // A text of blanks alone ends here, since there is no first position to cut from.
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r\n");
    return s.substr(first, last - first + 1);
}

// "30000/1001" or "25" as a real; none for "0/0", empty or unreadable texts.
Json rate_of(const Json& v) {
    if (!v.is_string()) return nullptr;
    const std::string text = v.get<std::string>();
    const auto slash = text.find('/');
    // Without a slash the length is npos, so the whole text is read as the number.
    auto num = values::try_float(Json(text.substr(0, slash)));
    if (!num) return nullptr;
    if (slash == std::string::npos) return *num > 0 ? Json(*num) : Json(nullptr);
    auto den = values::try_float(Json(text.substr(slash + 1)));
    // "30000/1001" gives about 29.97; "0/0" stops here, before the division.
    if (!den || *den == 0.0 || *num <= 0.0) return nullptr;
    return *num / *den;
}

Json text_of(const Json& stream, const char* key) {
    auto it = stream.find(key);
    // A missing field, a non-text one and ffprobe's "unknown" all become the empty text, so
    // callers have one case to test.
    if (it == stream.end() || !it->is_string() || it->get<std::string>() == "unknown") return "";
    return *it;
}

// Runs ffprobe on `movie` with `argv` and gives what it printed; a tool that cannot start,
// times out or fails is an error naming the movie.
std::string run_ffprobe(std::vector<std::string> argv, const fs::path& movie, std::chrono::milliseconds timeout) {
    subprocess::SpawnOptions options;
    options.argv = std::move(argv);
    // The child gets no input of ours, so it can neither wait for keys nor take what was typed for
    // this process.
    options.stdin_mode = subprocess::Stdio::null;
    options.search_path = true;
    subprocess::RunResult result;
    try {
        result = subprocess::run(options, timeout);
    } catch (const std::exception& e) {
        throw Error("ffprobe could not start for " + movie.string() + ": " + e.what());
    }
    // Asked before the exit code, so a timeout is reported as one and not as a general failure.
    if (result.timed_out) throw Error("ffprobe timed out on " + movie.string());
    if (result.exit_code != 0) throw Error("ffprobe failed on " + movie.string() + ": " + trimmed(result.err));
    return std::move(result.out);
}

}  // namespace

std::vector<std::string> movie_input_args(const fs::path& movie);

namespace {

// An ffprobe call on a movie: its options, then the movie as movie_input_args gives it.
std::vector<std::string> probe_argv(const fs::path& movie, std::vector<std::string> options) {
    // With "-v error" the error stream holds only errors, which run_ffprobe puts into its message.
    std::vector<std::string> argv{ffprobe_program(), "-v", "error"};
    argv.insert(argv.end(), options.begin(), options.end());
    const std::vector<std::string> input = movie_input_args(movie);
    argv.insert(argv.end(), input.begin(), input.end());
    return argv;
}

}  // namespace

// Throws ValueError when the file's text begins like a playlist, a concat list or an XML manifest.
// It judges by content, so the extension plays no part.
void check_movie_file(const fs::path& movie) {
    // Enough of the start to see a playlist's or a concat list's header, after a
    // byte-order mark and blank space.
    const std::string head = small_file::read_file_head(movie, 4096, /*follow_link=*/true, "movie");
    // Skips a three-byte mark if there is one; a mark, a newline and then "#EXTM3U" is still
    // recognised.
    std::size_t at = head.rfind("\xEF\xBB\xBF", 0) == 0 ? 3 : 0;
    while (at < head.size() && (head[at] == ' ' || head[at] == '\t' || head[at] == '\r' || head[at] == '\n')) ++at;
    const std::string_view text = std::string_view(head).substr(at);
    // substr shortens itself at the end of the text, so a very short or empty file simply does not
    // match.
    auto starts = [&](std::string_view word) { return text.substr(0, word.size()) == word; };
    if (starts("#EXTM3U") || starts("#EXTINF"))
        throw ValueError("movie " + movie.string() + " is a playlist, not a movie: refused, since FFmpeg would read the files it names");
    // "file" must be followed by a space or tab, as in a concat line; a text beginning with
    // "filename" is not matched.
    if (starts("ffconcat") || starts("file ") || starts("file\t") || starts("<?xml") || starts("<MPD"))
        throw ValueError("movie " + movie.string() + " is a list of other files, not a movie: refused, since FFmpeg would read the files it names");
}

std::vector<std::string> movie_input_args(const fs::path& movie) {
    // Runs each time arguments are built, so a refused file throws before any ffprobe process is
    // started.
    check_movie_file(movie);
    std::error_code ec;
    fs::path absolute = fs::absolute(movie, ec);
    // If the absolute path cannot be formed, the path is used as given.
    if (ec) absolute = movie;
    // FFmpeg applies options to the input that follows them, so both whitelists must stand before
    // "-i". The "file:" prefix keeps a colon in the name from being read as a protocol.
    return {"-protocol_whitelist", "file", "-format_whitelist", std::string(MOVIE_DEMUXERS), "-i",
            "file:" + absolute.lexically_normal().string()};
}

// A bare name: run_ffprobe sets search_path, so it is looked up there.
std::string ffprobe_program() { return "ffprobe"; }

namespace {

// What was read of the movies probed and counted in this process, by path and file
// identity: an import checks, records and extracts one movie, and each probe starts
// ffprobe again (a count reads the whole file). A movie rewritten or replaced under its
// name has another identity and is read again.
template <typename Value>
class KnownOfMovies {
public:
    std::optional<Value> find(const fs::path& movie, const file_identity::FileKey& key) {
        std::lock_guard<std::mutex> lock(mutex_);
        const auto it = known_.find(movie.string());
        // A changed identity is a miss. The stale entry stays until keep replaces it under the
        // same path.
        if (it == known_.end() || !(it->second.first == key)) return std::nullopt;
        return it->second.second;
    }
    // There is one entry per path, so a new identity overwrites the old one. The clearing comes
    // before the insert, which holds the map to 64 entries.
    void keep(const fs::path& movie, const file_identity::FileKey& key, Value value) {
        std::lock_guard<std::mutex> lock(mutex_);
        // A handful of movies at most are imported by one process; a long-lived one that
        // meets many keeps none for ever.
        if (known_.size() >= 64) known_.clear();
        known_[movie.string()] = {key, std::move(value)};
    }

private:
    std::mutex mutex_;
    std::map<std::string, std::pair<file_identity::FileKey, Value>> known_;
};

// Built on the first call and shared by all threads; the object's own mutex guards the map.
KnownOfMovies<std::int64_t>& packet_counts() {
    static KnownOfMovies<std::int64_t> counts;
    return counts;
}

KnownOfMovies<Json>& probes() {
    static KnownOfMovies<Json> probed;
    return probed;
}

// The movie's identity, none when it cannot be read (ffprobe names what is wrong).
std::optional<file_identity::FileKey> identity_of(const fs::path& movie) {
    try {
        return file_identity::file_key(movie);
    } catch (const fs::filesystem_error&) {
        return std::nullopt;
    }
}

// Kept only when the movie did not change while it was read.
template <typename Value>
void keep_if_unchanged(KnownOfMovies<Value>& known, const fs::path& movie,
                       const std::optional<file_identity::FileKey>& key, const Value& value) {
    // Without an identity nothing could be looked up again, so nothing is stored.
    if (!key) return;
    try {
        // `key` was taken before ffprobe ran. If the file was replaced meanwhile, the result is
        // not stored, though the caller still gets it; a movie that has since gone is treated the
        // same way.
        if (file_identity::file_key(movie) == *key) known.keep(movie, *key, value);
    } catch (const fs::filesystem_error&) {
    }
}

}  // namespace

namespace {

// probe_of reads each of these fields. One dropped from this list would raise no error there, but
// come out as 0, null or empty text.
constexpr const char* STREAM_ENTRIES =
    "stream=width,height,r_frame_rate,avg_frame_rate,nb_frames,codec_name,pix_fmt,color_transfer,color_primaries,"
    "color_space,duration";

// ffprobe's JSON listing of the movie as printed; tsy::Error naming the movie when it is none.
Json listing_of(const std::string& printed, const fs::path& movie) {
    try {
        return json::loads(printed);
    } catch (const std::exception& e) {
        throw Error("ffprobe printed no readable JSON for " + movie.string() + ": " + e.what());
    }
}

// The probe of the first video stream of a JSON listing (probe_video's keys).
Json probe_of(const Json& doc, const fs::path& movie) {
    // Points into `doc`, which the caller keeps alive during the call; null stands for a listing
    // without a usable first stream.
    const Json* stream = nullptr;
    if (doc.is_object()) {
        auto streams = doc.find("streams");
        if (streams != doc.end() && streams->is_array() && !streams->empty() && (*streams)[0].is_object())
            stream = &(*streams)[0];
    }
    if (!stream) throw Error("ffprobe found no video stream in " + movie.string());

    Json out = Json::object();
    // A missing or unreadable size becomes 0 and is not an error here.
    out["width"] = values::to_int_or(stream->value("width", Json(0)), 0);
    out["height"] = values::to_int_or(stream->value("height", Json(0)), 0);
    Json fps = rate_of(stream->value("avg_frame_rate", Json()));
    // The average rate is preferred. Only when it is unusable, as with "0/0", is r_frame_rate
    // tried, and fps stays null if both fail.
    if (fps.is_null()) fps = rate_of(stream->value("r_frame_rate", Json()));
    out["fps"] = fps;
    auto frames = values::try_int(stream->value("nb_frames", Json()));
    // Null means that the stream states no count, which keeps it apart from a count of 0.
    out["frame_count"] = frames ? Json(*frames) : Json(nullptr);
    out["codec"] = text_of(*stream, "codec_name");
    out["pix_fmt"] = text_of(*stream, "pix_fmt");
    out["color_transfer"] = text_of(*stream, "color_transfer");
    out["color_primaries"] = text_of(*stream, "color_primaries");
    out["color_space"] = text_of(*stream, "color_space");
    auto duration = values::try_float(stream->value("duration", Json()));
    out["duration"] = duration ? Json(*duration) : Json(nullptr);
    return out;
}

}  // namespace

Json probe_video(const fs::path& movie, std::chrono::milliseconds timeout) {
    // Must be read before ffprobe starts, or a change during the run would go unnoticed by
    // keep_if_unchanged.
    const std::optional<file_identity::FileKey> key = identity_of(movie);
    if (key)
        if (std::optional<Json> known = probes().find(movie, *key)) return std::move(*known);
    // A failed run, unreadable JSON or a missing stream throws here, so failures are never cached
    // and the next call tries again.
    const Json out = probe_of(
        listing_of(run_ffprobe(probe_argv(movie, {"-select_streams", "v:0", "-show_entries", STREAM_ENTRIES, "-of", "json"}),
                               movie, timeout),
                   movie),
        movie);
    keep_if_unchanged(probes(), movie, key, out);
    return out;
}

namespace {

// What follows the entry name of each "<entry>,<field>,..." line of ffprobe's csv
// listing, the line's end trimmed.
std::vector<std::string_view> csv_rows(const std::string& text, std::string_view entry) {
    // The rows are views into `text`, so the caller must keep that string alive while using them.
    std::vector<std::string_view> out;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        // The last line may lack a newline; it then runs to the end of the text.
        if (end == std::string::npos) end = text.size();
        std::string_view line(text.data() + at, end - at);
        at = end + 1;
        // The comma must follow the entry name directly, so a longer name that begins with
        // "packet" is not taken. "packet,1024,K__" gives "1024,K__".
        if (!line.starts_with(entry) || line.size() <= entry.size() || line[entry.size()] != ',') continue;
        line.remove_prefix(entry.size() + 1);
        while (!line.empty() && (line.back() == '\r' || line.back() == ' ')) line.remove_suffix(1);
        out.push_back(line);
    }
    return out;
}

// The row's first field as an integer; none for "N/A" and the like.
std::optional<std::int64_t> first_integer(std::string_view row) {
    row = row.substr(0, row.find(','));
    std::int64_t value = 0;
    const auto [ptr, ec] = std::from_chars(row.data(), row.data() + row.size(), value);
    // The whole field must be digits with an optional minus, so "12x" is refused as well as "N/A".
    if (ec != std::errc() || ptr != row.data() + row.size() || row.empty()) return std::nullopt;
    return value;
}

// Whether a "<pts>,<flags>" packet row makes a frame FFmpeg shows: its flags do not mark it
// to be discarded (D: decoded for the frames after it, never shown).
bool shown_packet(std::string_view row) {
    // The flags stand after the last comma: "1024,K__" is shown, "1024,_D_" is not. A row without
    // a comma counts as shown.
    const std::size_t comma = row.rfind(',');
    return comma == std::string_view::npos || row.substr(comma + 1).find('D') == std::string_view::npos;
}

// Lists packets of the first video stream without decoding them. Counting and undecodable_frames
// both use it, so they see the same rows.
std::string packet_listing(const fs::path& movie, std::chrono::milliseconds timeout) {
    return run_ffprobe(
        probe_argv(movie, {"-select_streams", "v:0", "-show_entries", "packet=pts,flags", "-of", "csv"}), movie,
        timeout);
}

}  // namespace

std::int64_t count_video_packets(const fs::path& movie, std::chrono::milliseconds timeout) {
    const std::optional<file_identity::FileKey> key = identity_of(movie);
    if (key)
        if (const auto known = packet_counts().find(movie, *key)) return *known;
    const std::string text = packet_listing(movie, timeout);
    // Nothing printed is taken as no video stream. Rows that are all marked D are no error and
    // give 0.
    if (trimmed(text).empty()) throw Error("ffprobe found no video stream in " + movie.string());
    const std::vector<std::string_view> rows = csv_rows(text, "packet");
    const auto count = static_cast<std::int64_t>(std::count_if(rows.begin(), rows.end(), shown_packet));
    keep_if_unchanged(packet_counts(), movie, key, count);
    return count;
}

ProbeAndCount probe_and_count(const fs::path& movie, std::chrono::milliseconds timeout) {
    const std::optional<file_identity::FileKey> key = identity_of(movie);
    // Both caches are asked with the same identity, so the two answers belong to the same state of
    // the file.
    std::optional<Json> probe = key ? probes().find(movie, *key) : std::nullopt;
    std::optional<std::int64_t> packets = key ? packet_counts().find(movie, *key) : std::nullopt;
    if (probe || packets) {
        // One is known: only the other is read.
        return {probe ? std::move(*probe) : probe_video(movie, timeout),
                packets ? *packets : count_video_packets(movie, timeout)};
    }
    // Asks for stream fields and packets in one run, so a movie new to both caches is read through
    // once rather than twice.
    const Json doc = listing_of(
        run_ffprobe(probe_argv(movie, {"-select_streams", "v:0", "-show_entries",
                                       std::string(STREAM_ENTRIES) + ":packet=pts,flags", "-of", "json=compact=1"}),
                    movie, timeout),
        movie);
    ProbeAndCount out{probe_of(doc, movie), 0};
    // A listing without a packets array leaves the count at 0. A packet without readable flags
    // counts as shown, as in shown_packet.
    if (const auto listed = doc.find("packets"); listed != doc.end() && listed->is_array())
        for (const Json& packet : *listed) {
            // Discarded packets (D) are decoded for the frames after them, never shown.
            const Json flags = packet.is_object() ? packet.value("flags", Json()) : Json();
            if (!flags.is_string() || flags.get<std::string>().find('D') == std::string::npos) ++out.packets;
        }
    keep_if_unchanged(probes(), movie, key, out.probe);
    keep_if_unchanged(packet_counts(), movie, key, out.packets);
    return out;
}

// Gives the positions, in display order from 0, of shown packets for which no decoded frame has
// the same pts. Packets at 0, 512 and 1024 with frames at 0 and 1024 give {1}. It is not cached,
// and decodes the stream on each call.
std::vector<std::int64_t> undecodable_frames(const fs::path& movie, std::chrono::milliseconds timeout) {
    const std::string packets = packet_listing(movie, timeout);
    const std::string frames =
        run_ffprobe(probe_argv(movie, {"-select_streams", "v:0", "-show_entries", "frame=pts", "-of", "csv"}), movie,
                    timeout);
    std::vector<std::int64_t> shown, decoded;
    // A packet without an integer pts is left out and takes no position, so later positions do not
    // count it.
    for (const std::string_view row : csv_rows(packets, "packet"))
        if (const auto pts = first_integer(row); pts && shown_packet(row)) shown.push_back(*pts);
    for (const std::string_view row : csv_rows(frames, "frame"))
        if (const auto pts = first_integer(row)) decoded.push_back(*pts);
    // Packets are listed in the file's order, which differs from display order where frames are
    // reordered; sorting makes an index a display position.
    std::sort(shown.begin(), shown.end());
    // binary_search below needs this order.
    std::sort(decoded.begin(), decoded.end());
    std::vector<std::int64_t> lost;
    for (std::size_t i = 0; i < shown.size(); ++i)
        if (!std::binary_search(decoded.begin(), decoded.end(), shown[i])) lost.push_back(static_cast<std::int64_t>(i));
    return lost;
}

std::optional<Json> read_video_metadata(const fs::path& clip_root) {
    const fs::path path = clip_root / std::string(VIDEO_METADATA_FILE);
    try {
        return json_state::read(path);
    } catch (const UnreadableJSON& e) {
        // Only unreadable JSON becomes a warning and none; other exceptions reach the caller.
        log().warning("Failed to read video metadata at %s: %s", path.string(), e.what());
        return std::nullopt;
    }
}

void write_video_metadata(const fs::path& clip_root, const Json& record) {
    // The check comes before the folder is made, so a path it throws for leaves nothing created or
    // written.
    const fs::path path = clip_guard::checked_file(clip_root, std::string(VIDEO_METADATA_FILE), "video metadata");
    clip_guard::make_folder(clip_root, path.parent_path(), "video metadata");
    json_state::write(path, record);
}

// Reads both pipes in one loop on the calling thread, where on_frame also runs. Leaving the error
// pipe unread could fill it and block the child for good.
ProgressRun run_with_progress(const std::vector<std::string>& argv, const std::function<void(std::int64_t)>& on_frame,
                              const std::atomic<bool>* cancel_event, bool die_with_parent) {
    subprocess::SpawnOptions options;
    options.argv = argv;
    options.stdin_mode = subprocess::Stdio::null;
    options.stdout_mode = subprocess::Stdio::pipe;
    options.stderr_mode = subprocess::Stdio::pipe;
    options.search_path = true;
    options.die_with_parent = die_with_parent;
    subprocess::Child child = subprocess::spawn(options);
    ProgressRun run;
    std::string lines;
    bool out_open = true, err_open = true;
    bool stopped = false;
    char chunk[4096];
    try {
        while (out_open || err_open) {
            // Looked at on each turn, and poll waits at most 200 ms, so a cancel is noticed even
            // while the child is silent.
            if (!stopped && cancel_event != nullptr && cancel_event->load()) {
                child.signal_group(SIGTERM);
                // The signal is sent once. Reading goes on until both pipes close, so the child
                // can finish its output and end.
                stopped = true;
            }
            // poll skips negative descriptors, so a pipe that has closed no longer wakes the loop.
            pollfd fds[2] = {{out_open ? child.stdout_fd() : -1, POLLIN, 0},
                             {err_open ? child.stderr_fd() : -1, POLLIN, 0}};
            if (::poll(fds, 2, 200) < 0) {
                // A signal that interrupts the wait only starts the next turn, which looks at the
                // cancel flag again.
                if (errno == EINTR) continue;
                break;
            }
            for (int i = 0; i < 2; ++i) {
                // A closed pipe may report POLLHUP without POLLIN; it must still be read, since
                // only the read's 0 marks it closed.
                if (fds[i].fd < 0 || (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) == 0) continue;
                const ssize_t n = ::read(fds[i].fd, chunk, sizeof chunk);
                if (n <= 0) {
                    (i == 0 ? out_open : err_open) = false;
                    continue;
                }
                if (i == 1) {
                    // Text past about 16 KB is dropped but still read, to keep the pipe from
                    // filling.
                    if (run.err.size() < 16384) run.err.append(chunk, static_cast<std::size_t>(n));
                    continue;
                }
                lines.append(chunk, static_cast<std::size_t>(n));
                // A line can be split between reads: "frame=1" and then "20\n" reports 120,
                // because the unfinished part waits in `lines`.
                for (std::size_t nl; (nl = lines.find('\n')) != std::string::npos;) {
                    const std::string line = lines.substr(0, nl);
                    lines.erase(0, nl + 1);
                    if (!line.starts_with("frame=")) continue;
                    std::int64_t frames = 0;
                    try {
                        // stoll skips leading blanks, so "frame=  48" gives 48. No number and an
                        // overflow both throw kinds of logic_error, and the line is passed over.
                        frames = std::stoll(line.substr(6));
                    } catch (const std::logic_error&) {
                        continue;
                    }
                    on_frame(frames);
                }
                if (lines.size() > 65536) lines.clear();  // no progress line is that long
            }
        }
    } catch (...) {
        // Reached when on_frame throws, for one. The child's group is killed and the child waited
        // for before rethrowing, so none is left running.
        child.signal_group(SIGKILL);
        child.wait();
        throw;
    }
    const int code = child.wait().value_or(-1);
    // After a cancel the exit code is not recorded, so `code` keeps its initial value; -1 stands
    // for a wait that gave no code.
    if (!stopped) run.code = code;
    return run;
}

}  // namespace tsy::ffmpeg_tools
