/*
 * Drives the segmentation server as a child process and gives it frame ranges as folders of links
 * called views. Requests run under a RequestTurn and meet in send_held, which gets the current
 * link, forwards events to the callbacks and checks afterwards that the view is still the folder
 * that was built. sessions_ maps a session id to its frame offset and the child that holds it; it
 * has no mutex and is touched under a turn, while view_ has view_mutex_. Callers speak in frame
 * indices of the whole clip, and the client shifts them to the view's numbering and sends the
 * offset along with a propagate. cancel and shutdown take no turn, so they can reach a child that
 * is busy with a request.
 */
#include "backend/clients/server_program.h"
#include "backend/base/core/durable.h"
#include "backend/clients/sam3_client.h"

#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <exception>
#include <set>
#include <unistd.h>
#include <utility>

#include "backend/base/core/app_paths.h"
#include "backend/base/core/atomic_io.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/fs_util.h"
#include "backend/base/core/held_folder.h"
#include "backend/base/core/json_fields.h"
#include "backend/base/core/json_state.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/natural_sort.h"
#include "backend/base/core/values.h"
#include "backend/base/jobs/process_owner.h"
#include "backend/clients/factories.h"
#include "backend/weightdirs/locations.h"
#include "backend/weightdirs/model_identity.h"
#include "backend/weightdirs/presence.h"

namespace tsy::clients {

namespace {

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("backend.clients.sam3_client");
    return logger;
}

std::string lower(std::string text) {
    // The parameter is unsigned char because std::tolower is undefined for negative values, which
    // a plain char holds for bytes above 127 where char is signed.
    std::transform(text.begin(), text.end(), text.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return text;
}

// Judges by extension alone and ignores case, so "A.PNG" counts. The content is not looked at
// here.
bool is_frame_file(const fs::path& p) {
    static const std::set<std::string> exts = {".png", ".jpg", ".jpeg", ".exr", ".tif", ".tiff", ".bmp"};
    return exts.count(lower(p.extension().string())) > 0;
}

fs::path view_record(const fs::path& folder) { return process_owner::record_beside(folder); }

// Views are named by this process's random session id, with its owner record beside them:
// sessions on hosts with equal pids never meet in a shared clip, and a sweep judges the owner.
const process_owner::Owner& view_owner() {
    // Made once and kept for the life of the process, so the session id in view_folder_name and
    // the record that build_view writes stay in agreement.
    static const process_owner::Owner self = process_owner::Owner::of_this_process();
    return self;
}

// Removes a view folder with what it holds, then its owner record; a link is removed as a
// link, never followed. With `made`, the identity the folder had when it was built, only that
// folder is emptied: one put at its name since (another shot's folder moved in, a link) keeps
// what it holds. Best effort: a failure is logged.
void remove_view_folder(const fs::path& folder, std::optional<held_folder::FolderIdentity> made = std::nullopt) {
    std::error_code ec;
    // An inode of 0 means that no identity was recorded; such a folder goes the way of an
    // unidentified one, through remove_tree.
    if (made && made->ino != 0) {
        try {
            const held_folder::HeldFolder held = held_folder::open_identified(folder, *made);
            // The entries are removed through the held descriptor, not through the path, so a
            // folder swapped in at that name after the open is not the one emptied. One entry that
            // fails is logged and the rest still go.
            for (const std::string& name : held_folder::names_at(held.fd()).value_or(std::vector<std::string>{}))
                if (const std::error_code one = held_folder::remove_tree_at(held.fd(), name))
                    log().warning("SAM3Tracker: could not remove %s: %s", (folder / name).string(), one.message());
        } catch (const fs::filesystem_error& e) {
            // Not there, or no longer the view built: nothing of it is removed from its name.
            if (e.code() != std::errc::no_such_file_or_directory) {
                log().warning("SAM3Tracker: the frame views %s are left: %s", folder.string(), e.what());
                // Returning here also keeps the owner record beside the folder that is left.
                return;
            }
        }
        // The folder was emptied above, so this takes just an empty one: a folder with content
        // that has come to stand at this name stays.
        ec = held_folder::remove_empty_folder(folder);
    } else {
        ec = held_folder::remove_tree(folder);
    }
    if (ec) log().warning("SAM3Tracker: could not remove the frame views %s: %s", folder.string(), ec.message());
    held_folder::remove_file(view_record(folder));
}

// Names a view's frame by its position in the view, zero-padded to five digits, with the source's
// extension in lower case: index 0 of "shot_0012.PNG" gives "00000.png". Five is a minimum width,
// so index 100000 gets six digits, and the buffer holds any 64-bit number.
std::string view_name(std::int64_t index, const fs::path& source) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%05lld", static_cast<long long>(index));
    return std::string(buf) + lower(source.extension().string());
}

}  // namespace

fs::path find_sam3_server_program(const fs::path& root) { return find_server_program(root, SAM3_SERVER_PROGRAM); }

// Lists the frame files in natural order, so "f2.png" comes before "f10.png". A frame's position
// in this list is its frame index for build_view, whatever number its name carries. A link that
// leads to a regular file counts as a frame, an entry whose type can't be read is passed over, and
// a folder without frames gives an empty list.
std::vector<fs::path> list_frame_files(const fs::path& frames_dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (auto it = fs::directory_iterator(frames_dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::error_code one;
        if (it->is_regular_file(one) && is_frame_file(it->path())) names.push_back(it->path().filename().string());
    }
    // An error while opening or walking the folder ends the loop and is raised here. Returning the
    // names read so far would shift the indices of the frames without a sign of it.
    if (ec) throw std::system_error(ec, "cannot list the frames folder " + frames_dir.string());
    std::vector<fs::path> out;
    for (const auto& n : natural_sort::natsorted(std::move(names))) out.push_back(frames_dir / n);
    return out;
}

// The initialisers read options_, not the parameter, which has been moved from by then. The
// program and the checkpoint folder are resolved once here, so children made later use the same
// ones.
SAM3Client::SAM3Client(SAM3ClientOptions options)
    : options_(std::move(options)),
      program_(options_.program ? *options_.program : find_sam3_server_program(options_.tracker.root)),
      checkpoint_dir_(options_.checkpoint_dir ? *options_.checkpoint_dir
                                              : weightdirs::resolve_model_path("sam3", fs::path(options_.tracker.root))),
      requests_(SAM3_DISPLAY_NAME) {}

// The server is closed before the view is removed, so that its frames are not taken away while it
// still reads them. Exceptions from close end here, because one that left a destructor would
// terminate the process.
SAM3Client::~SAM3Client() {
    if (auto link = link_.take()) {
        try {
            link->close(2.0);
        } catch (const std::exception& e) {
            log().warning("SAM3Tracker: closing the server failed: %s", describe_exception(e));
        } catch (...) {
        }
    }
    if (view_) remove_view_folder(view_->folder, held_folder::FolderIdentity{view_->dev, view_->ino});
}

std::vector<std::string> SAM3Client::argv() const {
    return {program_.string(), "--checkpoint-dir", checkpoint_dir_.string(), "--server"};
}

std::shared_ptr<hostlink::Hostlink> SAM3Client::make_link() const {
    hostlink::HostlinkOptions o = child_options(SAM3_ENV, SAM3_DISPLAY_NAME, program_,
                                                fs::path(options_.tracker.root), options_.timeouts.startup,
                                                options_.extra_env);
    // Puts this server's own command line, with the checkpoint folder, into the options that
    // child_options filled in.
    o.argv = argv();
    return std::make_shared<hostlink::Hostlink>(std::move(o), options_.tuning);
}

// Returns the link of the current child, or a new one built by make_link. Callers hold the request
// turn, because a renewal clears sessions_. An offset or child that is needed after a send must
// therefore be copied out before it.
std::shared_ptr<hostlink::Hostlink> SAM3Client::live_link() {
    bool renewed = false;
    auto link = link_.live([this] { return make_link(); }, &renewed);
    // A new child has no sessions: the old ones mean nothing to it.
    if (renewed) sessions_.clear();
    return link;
}

// Takes the turn for a single command. Methods that read or change sessions_ or the view around
// their request take the turn themselves and call send_held.
Json SAM3Client::send(const std::string& command, const Json& params, double timeout,
                      const TrackerCallbacks* callbacks) {
    RequestTurn turn(requests_);
    return send_held(command, params, timeout, callbacks);
}

// Sends one command; the caller must already hold the request turn. Params or an answer that are
// not an object become an empty object, so callers can look up keys without a type test.
Json SAM3Client::send_held(const std::string& command, const Json& params, double timeout,
                           const TrackerCallbacks* callbacks) {
    {
        auto link = live_link();
        hostlink::RequestOptions ro;
        ro.timeout = timeout;
        if (callbacks) {
            const CheckCancel check = callbacks->check_cancel;
            // Asked once before the request goes out, so a job already cancelled, whose check
            // throws, doesn't send it.
            if (check) check();
            // The handler is set when either the callback or the cancel check exists. With the
            // check alone, events still give it a chance to run, which is how a cancel is noticed
            // in the middle of a long request.
            if (callbacks->on_progress || check)
                ro.on_progress = [cb = callbacks->on_progress, check](std::int64_t c, std::int64_t t,
                                                                      const std::string& m) {
                    if (check) check();
                    if (cb) cb(c, t, m);
                };
            if (callbacks->on_status || check)
                ro.on_stage = [cb = callbacks->on_status, check](const std::string& m) {
                    if (check) check();
                    if (cb) cb(m);
                };
            if (callbacks->on_frame_mask || check)
                ro.on_event = [cb = callbacks->on_frame_mask, check](const Json& event) {
                    if (check) check();
                    // The check runs for each event that arrives here, but the callback sees just
                    // the "frame_mask" ones.
                    if (cb && hostlink::detail::event_type(event) == "frame_mask") cb(event);
                };
            if (callbacks->on_shortage) ro.on_shortage = callbacks->on_shortage;
        }
        Json data;
        try {
            data = link->request(command, params.is_object() ? params : Json::object(), ro);
        } catch (const ServerError& e) {
            // A server that failed on a view swapped under it failed for that reason.
            check_view_in_place();
            std::string named;
            {
                std::lock_guard lock(view_mutex_);
                if (!view_) throw;
                // The server knows the frames by their view paths, which mean nothing to the user,
                // so its message is rewritten to name the project's files.
                named = with_project_frame_names(e.what(), view_->frames);
            }
            // With nothing replaced, the original exception goes on untouched. Otherwise a new one
            // must be made to carry the new text, and the two tests below keep the kinds that
            // callers tell apart.
            if (named == e.what()) throw;
            if (dynamic_cast<const SessionLostError*>(&e)) throw SessionLostError(named);
            if (dynamic_cast<const EngineDiedError*>(&e)) throw EngineDiedError(named);
            throw ServerError(named);
        }
        // What the server read of the view was the project's frames only while the view's
        // path still led to the folder built.
        check_view_in_place();
        return data.is_object() ? data : Json::object();
    }
}

// Compares the device and inode now found at the view's path with those recorded by build_view,
// and throws FrameViewMovedError when they differ. Without a view, or without a recorded identity,
// there is nothing to compare and it returns. The fields are copied under the lock and the disk is
// asked after it is released, so slow storage doesn't hold up other users of view_mutex_.
void SAM3Client::check_view_in_place() const {
    fs::path folder;
    unsigned long long dev = 0, ino = 0;
    {
        std::lock_guard lock(view_mutex_);
        if (!view_) return;
        folder = view_->folder;
        dev = view_->dev;
        ino = view_->ino;
    }
    if (ino == 0) return;
    struct stat st {};
    // lstat looks at the name itself: a link put in the view's place is seen as a link and fails
    // the directory test, even if it leads to the old folder. A missing folder falls through to
    // the throw below.
    if (::lstat(folder.c_str(), &st) != 0) {
        // A look that fails on storage that cannot be reached now tells nothing of the view.
        if (const int err = errno; fs_util::unreachable(err)) throw held_folder::unreachable_folder(folder, err);
    } else if (S_ISDIR(st.st_mode) && static_cast<unsigned long long>(st.st_dev) == dev &&
               static_cast<unsigned long long>(st.st_ino) == ino) {
        return;
    }
    throw FrameViewMovedError("the frame view " + folder.string() +
                              " was moved aside or replaced while the segmentation server read it");
}

Json SAM3Client::command(const std::string& name, const Json& params, const TrackerCallbacks& callbacks) {
    return send(name, params, options_.timeouts.frame, &callbacks);
}

// --- Residency ------------------------------------------------------------------------------

void SAM3Client::configure_model(const Json& overrides) {
    send("configure", overrides.is_object() ? overrides : Json::object(), options_.timeouts.control, nullptr);
}

// Uses the load timeout rather than the control one.
Json SAM3Client::warmup(bool preheat_weights) {
    return send("warmup", Json{{"preheat_weights", preheat_weights}}, options_.timeouts.load, nullptr);
}

ParkState SAM3Client::park() {
    // Without a live child there is nothing to park, and sending would start a server just to be
    // told so.
    if (const auto link = link_.usable(); !link || !link->has_live_child()) return ParkState::EMPTY;
    try {
        const Json data = send("offload", Json::object(), options_.timeouts.idle_release, nullptr);
        if (values::truthy(data.value("parked", Json(false)))) return ParkState::PARKED;
        if (data.value("reason", Json("")) == "nothing_loaded") return ParkState::EMPTY;
    } catch (const std::exception& e) {
        log().warning("SAM3Tracker: park failed: %s", describe_exception(e));
    }
    return ParkState::NOT_PARKED;
}

// Doesn't wait for a running request: when one is in flight the unload is skipped and leaves just
// a debug line, so a caller can't take the return as proof that the model is gone.
void SAM3Client::unload() {
    if (!unload_when_idle(requests_, link_, options_.timeouts.idle_release))
        log().debug("SAM3Tracker.unload skipped: a request is in flight");
}

// Takes no request turn, since the request to be stopped is the one holding it. The link is marked
// spent, and a later request gets a new one from live_link, which also forgets the old sessions.
void SAM3Client::cancel() {
    if (const auto link = link_.spend()) link->abort(std::string(SAM3_DISPLAY_NAME) + " cancelled");
}

void SAM3Client::shutdown() {
    if (const auto link = link_.spend()) link->close(DROP_GRACE_S);
}

std::vector<weightdirs::ModelIdentity> SAM3Client::model_files() const {
    // An explicitly given checkpoint folder is not looked up among the install's models, so no
    // identities are reported for it.
    if (options_.checkpoint_dir) return {};
    return weightdirs::model_identity({{"sam3"}}, fs::path(options_.tracker.root));
}

// --- One-frame commands ----------------------------------------------------------------------

// Each names the folder its mask goes in with the identity the job sees there, so that the
// server writes into that folder only, and refuses one moved aside or replaced by then.

Json SAM3Client::segment_frame_interactive(const Json& params, const TrackerCallbacks& callbacks) {
    return send("segment_frame_interactive", with_write_folders(params, {}, {"output_path"}), options_.timeouts.frame,
                &callbacks);
}

Json SAM3Client::edit_frame_mask(const Json& params) {
    return send("edit_frame_mask", with_write_folders(params, {}, {"output_path"}), options_.timeouts.frame, nullptr);
}

Json SAM3Client::reclaim_vram() { return send("reclaim_vram", Json::object(), options_.timeouts.control, nullptr); }
void SAM3Client::release_plate_store() {
    send("release_plate_store", Json::object(), options_.timeouts.control, nullptr);
}
void SAM3Client::release_frames() {
    // Kept frames live in a running server alone: with none (a stopped or dead track's
    // clean-up) there is nothing to release, and a server started for it would only cost
    // a start-up.
    if (const auto link = link_.usable(); !link || !link->has_live_child()) return;
    send("release_frames", Json::object(), options_.timeouts.control, nullptr);
}
// Has no test for a live child, unlike park and release_frames, so it goes through live_link and
// can start a server.
Json SAM3Client::ping() { return send("ping", Json::object(), options_.timeouts.control, nullptr); }
Json SAM3Client::load_model(const Json& params) { return send("load_model", params, options_.timeouts.load, nullptr); }
Json SAM3Client::segment_frame(const Json& params) {
    return send("segment_frame", with_write_folders(params, {"output_dir"}, {"output_path"}), options_.timeouts.frame,
                nullptr);
}

// --- Video sessions and their frame views ------------------------------------------------------

std::optional<fs::path> SAM3Client::current_view() const {
    std::lock_guard lock(view_mutex_);
    if (!view_) return std::nullopt;
    return view_->folder;
}

void SAM3Client::drop_view() {
    std::optional<View> old;
    {
        std::lock_guard lock(view_mutex_);
        old = std::move(view_);
        // Moving from an optional leaves it engaged with a hollow value, so it must be reset, or
        // view_ would still count as a view. The folder is deleted after the lock is released.
        view_.reset();
    }
    if (old) remove_view_folder(old->folder, held_folder::FolderIdentity{old->dev, old->ino});
}

// Makes a folder that holds frames first to last, both inclusive, renumbered from 0, and returns
// its path. For the range 10-19 the folder is named "frames_10_19_" plus the session id, and its
// "00000" file is the clip's frame at index 10. One view exists per client: asking for another
// range drops the old one. Called under the request turn.
fs::path SAM3Client::build_view(const fs::path& frames_dir, const fs::path& subset_root, std::int64_t first,
                                std::int64_t last) {
    {
        std::lock_guard lock(view_mutex_);
        if (view_ && view_->frames_dir == frames_dir && view_->first == first && view_->last == last &&
            fs::is_directory(view_->folder))
            return view_->folder;
    }
    // drop_view locks view_mutex_ itself, so the block above has to release it first; the mutex is
    // not recursive.
    drop_view();
    const auto frames = list_frame_files(frames_dir);
    // The range must lie within the listed frames: with 100 of them 0-99 is accepted and 0-100
    // refused. This is tested before anything is made on disk.
    if (first < 0 || last < first || last >= static_cast<std::int64_t>(frames.size()))
        throw ValueError("frame range " + std::to_string(first) + "-" + std::to_string(last) + " lies outside the " +
                         std::to_string(frames.size()) + " frames of " + frames_dir.string());
    std::error_code ec;
    if (fs::is_symlink(fs::symlink_status(subset_root, ec)))
        throw ValueError("the frame-view folder " + subset_root.string() + " is a link; views are never built through one");
    const held_folder::HeldFolder root = held_folder::HeldFolder::make(subset_root);
    const fs::path folder = subset_root / view_folder_name(first, last);
    // Clears whatever an earlier build left at this name, with its record. No identity is known
    // for it, so none is passed.
    remove_view_folder(folder);
    // The view is made in the folder checked and held while its frames are linked into it:
    // a view folder swapped for a link as it appears never has a frame linked elsewhere.
    held_folder::HeldFolder view_folder = root.sub(folder.filename().string(), /*make=*/true);
    struct stat made {};
    // The identity is read from the held descriptor, not from the path, so it is that of the
    // folder the frames go into. check_view_in_place and the removal compare against it later.
    if (::fstat(view_folder.fd(), &made) != 0)
        throw fs::filesystem_error("cannot open the frame view", folder, std::error_code(errno, std::generic_category()));
    const held_folder::Pin held(std::move(view_folder));
    json_state::write(view_record(folder), view_owner().to_json());
    View view{folder, frames_dir, first, last};
    view.dev = static_cast<unsigned long long>(made.st_dev);
    view.ino = static_cast<unsigned long long>(made.st_ino);
    for (std::int64_t i = first; i <= last; ++i) {
        const fs::path& source = frames[static_cast<std::size_t>(i)];
        view.frames.emplace_back(folder / view_name(i - first, source), source);
    }
    {
        std::lock_guard lock(view_mutex_);
        view_ = view;
    }
    for (const auto& [target, source] : view.frames) {
        // A plate frame that is a link was checked to lead to a file of the project (the
        // clip's frames are refused otherwise): the view links that file, never the link.
        std::error_code lec;
        const fs::path file = fs::is_symlink(fs::symlink_status(source, lec)) ? fs::canonical(source) : source;
        // The view is this session's own and made again when missing: its names need no flush.
        atomic_io::link_or_copy(file, target, held_folder::Placing::private_folder);
    }
    return folder;
}

std::string view_folder_name(std::int64_t first, std::int64_t last) {
    return "frames_" + std::to_string(first) + "_" + std::to_string(last) + "_" + view_owner().session;
}

// Replaces each view path in the message with the path of the frame behind it, wherever it occurs.
// The search goes on after the inserted text, so a source path that itself contains the view path
// can't cause an endless loop.
std::string with_project_frame_names(std::string message, const ViewFrames& frames) {
    for (const auto& [view, source] : frames) {
        const std::string from = view.string(), to = source.string();
        for (std::size_t at = message.find(from); at != std::string::npos; at = message.find(from, at + to.size()))
            message.replace(at, from.size(), to);
    }
    return message;
}

// The first clip frame of the session's view, which the callers subtract from frame indices. It is
// 0 for a missing or null id, for an unknown session and for one started without a range. An id
// that is not a string is turned to text just as when it was recorded, so both find the same key.
std::int64_t SAM3Client::offset_of(const Json& params) const {
    auto it = params.find("session_id");
    if (it == params.end() || it->is_null()) return 0;
    const std::string sid = it->is_string() ? it->get<std::string>() : values::str(*it);
    auto found = sessions_.find(sid);
    return found == sessions_.end() ? 0 : found->second.offset;
}

// Starts a session on the whole folder, or on a view when a frame_range is given. frame_range and
// subset_root are for the client and are not sent; the other params pass through. A null value for
// either counts as not given.
Json SAM3Client::start_video_session(const fs::path& frames_dir, const Json& params, const TrackerCallbacks& callbacks) {
    Json p = Json::object();
    std::optional<Json> range;
    std::optional<fs::path> subset_root;
    if (params.is_object()) {
        for (auto it = params.begin(); it != params.end(); ++it) {
            if (it.key() == "frame_range") {
                if (!it.value().is_null()) range = it.value();
            } else if (it.key() == "subset_root") {
                if (!it.value().is_null()) subset_root = fs::path(values::str(it.value()));
            } else {
                p[it.key()] = it.value();
            }
        }
    }
    if (!p.contains("offload_video_to_cpu")) p["offload_video_to_cpu"] = options_.tracker.offload_video_to_cpu;
    std::int64_t offset = 0;
    fs::path input = frames_dir;
    // The view, the request and the offset it records stand under one turn, so that no
    // other caller changes the window between them.
    RequestTurn turn(requests_);
    {
        if (range) {
            if (!range->is_array() || range->size() != 2)
                throw ValueError("frame_range must be a pair of frame indices, not " + values::repr(*range));
            const std::int64_t first = values::to_int((*range)[0]);
            const std::int64_t last = values::to_int((*range)[1]);
            // Without a subset_root the views go beside the frames folder: frames in
            // "/clip/frames" get theirs under "/clip/.sam3_subsets".
            input = build_view(frames_dir, subset_root ? *subset_root : frames_dir.parent_path() / ".sam3_subsets",
                               first, last);
            offset = first;
        }
    }
    p["input_dir"] = input.string();
    Json answer = send_held("start_video_session", p, options_.timeouts.session, &callbacks);
    if (auto it = answer.find("session_id"); it != answer.end() && !it->is_null()) {
        // Recorded after the answer, because the send may have renewed the child and cleared
        // sessions_. live_child then names the child that holds the new session.
        sessions_[it->is_string() ? it->get<std::string>() : values::str(*it)] = Session{offset, live_child()};
    }
    return answer;
}

Json SAM3Client::add_prompt(const Json& params) {
    Json p = params.is_object() ? params : Json::object();
    RequestTurn turn(requests_);
    const std::int64_t offset = offset_of(p);
    // Clip index to view index: with an offset of 10, frame 12 is sent as 2. p is a copy, so the
    // caller's params keep their own numbering.
    if (auto f = json_fields::optional_int(p, "frame_index")) p["frame_index"] = *f - offset;
    std::optional<int> holder;
    if (auto it = p.find("session_id"); it != p.end() && !it->is_null())
        if (auto found = sessions_.find(it->is_string() ? it->get<std::string>() : values::str(*it));
            found != sessions_.end())
            holder = found->second.child;
    try {
        return send_held("add_prompt", with_write_folders(std::move(p), {}, {"output_path"}), options_.timeouts.frame,
                         nullptr);
    } catch (const ServerError& e) {
        // The server that held the session is gone: the session went with it.
        if (holder && holder != live_child()) throw SessionLostError(e.what());
        throw;
    }
}

Json SAM3Client::propagate(const Json& params, const TrackerCallbacks& callbacks) {
    Json p = params.is_object() ? params : Json::object();
    RequestTurn turn(requests_);
    const std::int64_t offset = offset_of(p);
    // Keys that are absent stay absent. With an offset of 10, start_frame 12 and end_frame 15 are
    // sent as 2 and 5, with frame_offset 10 beside them.
    for (const char* key : {"start_frame", "end_frame", "start_frame_index"})
        if (auto f = json_fields::optional_int(p, key)) p[key] = *f - offset;
    p["frame_offset"] = offset;
    return send_held("propagate", with_write_folders(std::move(p), {"output_dir"}), options_.timeouts.propagate,
                     &callbacks);
}

// Closes a session and forgets it here, and with cleanup_subset removes the view too. That key is
// for the client and isn't sent, while keep_frames is sent inverted: keep_frames true becomes
// release_frames false.
void SAM3Client::close_video_session(const std::string& session_id, const Json& params) {
    Json p = Json::object();
    p["session_id"] = session_id;
    bool cleanup = false;
    if (params.is_object()) {
        for (auto it = params.begin(); it != params.end(); ++it) {
            if (it.key() == "keep_frames")
                p["release_frames"] = !values::truthy(it.value());
            else if (it.key() == "cleanup_subset")
                cleanup = values::truthy(it.value());
            else
                p[it.key()] = it.value();
        }
    }
    RequestTurn turn(requests_);
    // A session whose child has ended (a cancel, a crash) ended with it: there is nothing
    // to close, and starting a new server only to be told so would load the model again.
    if (auto it = sessions_.find(session_id); it != sessions_.end() && it->second.child != live_child()) {
        log().debug("SAM3Tracker: session %s ended with its server; nothing to close", session_id);
        sessions_.erase(it);
        if (cleanup) drop_view();
        return;
    }
    try {
        send_held("close_video_session", p, options_.timeouts.control, nullptr);
    } catch (...) {
        // The session is forgotten and the view dropped even when the server fails to close it.
        // The erase goes by id because send_held may have cleared the map, and erasing an absent
        // id does nothing.
        sessions_.erase(session_id);
        if (cleanup) drop_view();
        throw;
    }
    sessions_.erase(session_id);
    if (cleanup) drop_view();
}

// The pid of a child that is running now, or none. It serves as the mark of who holds a session: a
// stored value that differs from it means that the session ended with its server.
std::optional<int> SAM3Client::live_child() const {
    const auto link = link_.usable();
    if (!link || !link->has_live_child()) return std::nullopt;
    auto pid = link->child_pid();
    if (!pid) return std::nullopt;
    return static_cast<int>(*pid);
}

std::optional<int> SAM3Client::child_pid() const { return link_.child_pid(); }

// --- Default factory --------------------------------------------------------------------------

std::shared_ptr<SAM3Tracker> make_default_sam3_client(const SAM3TrackerOptions& options) {
    // Sets just the tracker options; the other client options keep their defaults.
    return std::make_shared<SAM3Client>(SAM3ClientOptions{.tracker = options});
}

namespace {

// The variable exists for its initialiser, which registers the factory while the program's static
// objects are set up; nothing here reads its value.
[[maybe_unused]] const bool registered = register_default_factory(
    &ClientFactories::sam3_tracker, &ClientFactories::sam3_tracker_runs_on_cpu, &make_default_sam3_client);

}  // namespace

}  // namespace tsy::clients
