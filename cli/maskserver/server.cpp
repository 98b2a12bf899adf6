/*
 * Brings the mask server up and runs its command loop: start_up fills the one ModuleState that
 * module_state hands out, and run_loop then passes requests to SAM3Server methods picked by
 * command name. Handlers here answer through _respond, which puts the request id first and may add
 * a memory report or plan fallbacks before the shared emitter writes the message. Failures take
 * another path, as the loop's failed hook emits them directly. start_up has to finish first,
 * because both run_loop and _respond throw while the emitter is unset.
 */
#include "cli/maskserver/server.h"

#include <fnmatch.h>

#include <algorithm>
#include <set>
#include <system_error>

#include "backend/base/core/app_paths.h"
#include "backend/base/clip/names.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/payload_bool.h"
#include "backend/base/core/values.h"
#include "backend/base/gpu/allocator_env.h"
#include "cli/maskserver/card_marks.h"
#include "backend/base/gpu/device_probe.h"
#include "backend/base/gpu/trt_plans.h"
#include "cli/maskserver/diagnostics.h"
#include "cli/maskserver/request_rules.h"
#include "cli/server_base/serve_lines.h"
#include "launcher/tsy_paths/tsy_paths.h"

namespace fs = std::filesystem;

namespace tsy::maskserver {

// ---------------------------------------------------------------------------------------
// Start-up

Settings read_settings() {
    using payload_bool::env_switch;
    // The fallbacks passed here equal the member defaults of Settings, so code that looks at the
    // settings before start_up sees the same values as with no variable set. Change a default in
    // both places.
    Settings s;
    s.SEG_LATENCY_SYNC = env_switch("TESSALY_SEG_LATENCY", false);
    s.SUPPORT_CAPTURE = env_switch("TESSALY_SAM3_SUPPORT", true);
    s.VRAM_CENSUS = env_switch("TESSALY_SAM3_VRAM_CENSUS", false);
    s.KEEP_IDLE_MODEL = env_switch("TESSALY_SAM3_KEEP_IDLE_MODEL", true);
    s.KEEP_RAM_ORIGINAL = env_switch("TESSALY_SAM3_KEEP_RAM_ORIGINAL", true);
    s.VERIFY_RAM_ORIGINAL = env_switch("TESSALY_SAM3_VERIFY_RAM_ORIGINAL", false);
    return s;
}

// Built on the first call and kept until the process ends, so references into it, such as the
// emitter reference run_loop holds, stay valid for the whole loop.
ModuleState& module_state() {
    static ModuleState state;
    return state;
}

// A folder that is already listed keeps its old position. Paths are compared as written, without
// touching the disk: "/opt/app" and "/opt/app/" count as two folders.
void add_to_lookup_list(std::vector<fs::path>& list, const fs::path& folder) {
    if (std::find(list.begin(), list.end(), folder) != list.end()) return;
    list.insert(list.begin(), folder);
}

// More than a query: on the CUDA branch it also changes the TF32 settings, so call it before model
// work whose precision should be uniform.
std::string choose_device() {
    auto probe = device_probe::probe();
    if (probe->cuda_available()) {
        probe->allow_tf32_matmul(true);
        probe->allow_tf32_cudnn(true);
        return "cuda";
    }
    if (probe->mps_available()) return "mps";
    return "cpu";
}

void start_up() {
    ModuleState& m = module_state();
    // The application root, then the runtime folder ahead of it.
    m.APP_ROOT = app_paths::install_root();
    // Each call inserts at the front, so the folder added last is searched first. Swapping the two
    // calls would put the application root ahead of the runtime folder.
    add_to_lookup_list(m.lookup_list, m.APP_ROOT);
    m.RUNTIME_DIR = tsy_paths::runtime_dir(m.APP_ROOT);
    add_to_lookup_list(m.lookup_list, m.RUNTIME_DIR);
    // The protocol channel, before anything can print to standard output.
    auto [stream, lock] = emit_channel::install_emit_channel();
    // Stream and lock are stored now, but m.emit stays empty until the device is chosen. A step in
    // between that tried to answer through _respond would throw.
    m.emit_stream = stream;
    m.emit_lock = lock;
    // The switch reader, the breadcrumbs, the texts and the file-naming module are
    // linked into this program.
    // The allocator options, before the tensor library makes its first allocation.
    allocator_env::configure_allocator(ALLOCATOR_OPTIONS);
    // The tensor library is reached through the device probe; the frame-margin,
    // progress-text and atomic-write modules are linked in.
    // The parent watchdog.
    base_server::start_parent_watchdog("sam3_cli");
    // The model-side components come with the model package; the device.
    m.DEVICE_TYPE = choose_device();
    // The emitter.
    m.emit = emit_channel::make_emitter(m.emit_stream, m.emit_lock);
    // The settings.
    m.settings = read_settings();
}

// ---------------------------------------------------------------------------------------
// Module helpers

void cleanup() {
    // Only cached blocks that nothing uses can be given back, so owners must drop their tensors
    // before calling this for it to free their memory.
    auto probe = device_probe::probe();
    if (probe->cuda_available()) probe->empty_cache();
    debug("VRAM cleaned up");
}

void phase_sync() {
    // Device work is queued asynchronously, so without this wait a timer would measure the
    // queueing rather than the work. The switch is tested first to keep the normal path free of
    // the stall.
    if (!module_state().settings.SEG_LATENCY_SYNC) return;
    auto probe = device_probe::probe();
    if (probe->cuda_available()) probe->synchronize();
}

namespace {

// Lists one folder without descending into it. A folder that cannot be opened gives an empty list
// instead of an error, so callers cannot tell it from a folder without matches.
std::vector<fs::path> matching_files(const fs::path& folder, const std::string& pattern) {
    std::vector<fs::path> found;
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return found;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const std::string name = it->path().filename().string();
        // As a shell glob: names beginning with a dot only match a pattern that does.
        if (::fnmatch(pattern.c_str(), name.c_str(), FNM_PERIOD) != 0) continue;
        std::error_code kind_ec;
        // The error-code overload returns false when the entry's kind cannot be read, so such an
        // entry, for example a dangling link, stays in the list.
        if (it->is_directory(kind_ec)) continue;
        found.push_back(it->path());
    }
    // Directory order is unspecified, hence the sort. It compares characters, not numbers:
    // "f_10.png" comes before "f_2.png", so frame order follows the numbering only when numbers
    // are zero-padded.
    std::sort(found.begin(), found.end(),
              [](const fs::path& a, const fs::path& b) { return a.native() < b.native(); });
    return found;
}

}  // namespace

std::vector<fs::path> get_sorted_frames(const fs::path& input_dir) {
    std::vector<fs::path> frames = matching_files(input_dir, names::seq_glob(input_dir, "png"));
    // The two patterns are never mixed: a single match of the sequence pattern keeps every other
    // PNG out of the result.
    if (!frames.empty()) return frames;
    return matching_files(input_dir, "*.png");
}

namespace detail {

std::string failure_text(const std::exception& failure) {
    const std::string message = failure.what();
    if (!message.empty()) return message;
    // The project's own errors are tested first because they can name their type. The next test
    // also covers std::filesystem::filesystem_error, which derives from std::system_error.
    if (auto* ours = dynamic_cast<const Error*>(&failure)) return std::string(ours->type_name()) + " (no message)";
    if (dynamic_cast<const std::system_error*>(&failure)) return "OSError (no message)";
    return "Exception (no message)";
}

}  // namespace detail

// ---------------------------------------------------------------------------------------
// Server record

SAM3Server::SAM3Server(fs::path checkpoint_dir_, std::int64_t max_num_objects_, double output_prob_thresh_)
    : checkpoint_dir(std::move(checkpoint_dir_)),
      max_num_objects(max_num_objects_),
      output_prob_thresh(output_prob_thresh_) {}

// Takes `fields` by value, so the additions and moves below never reach the caller's object.
void SAM3Server::_respond(const Json& req_id, Json fields) {
    if (!fields.is_object()) throw TypeError("a message's fields must be an object");
    // Both additions are for responses only. Progress and mask messages skip the block, so those
    // sent from other threads do not read _prompt_vram_before.
    const bool response = fields.contains("type") && fields["type"] == "response";
    if (response) {
        if (_prompt_vram_before && fields.contains("data") && fields["data"].is_object()) {
            if (auto report = _prompt_vram_report(*_prompt_vram_before)) fields["data"]["vram"] = std::move(*report);
        }
        Json fallbacks = trt_plans::take_fallbacks();
        if (values::truthy(fallbacks)) {
            Json data = Json::object();
            // Existing data is kept and extended. Data that is missing or not an object is
            // replaced, so a null "data" goes out as an object holding just the fallbacks.
            if (auto it = fields.find("data"); it != fields.end() && it->is_object()) data = *it;
            data[trt_plans::FALLBACKS_KEY] = std::move(fallbacks);
            fields["data"] = std::move(data);
        }
    }
    Json message = Json::object();
    message["id"] = req_id;
    for (auto& [key, value] : fields.items()) {
        if (key == "id") continue;  // the request's id leads every message
        message[key] = std::move(value);
    }
    const auto& emit = module_state().emit;
    if (!emit) throw std::logic_error("the server's emitter is not set up");
    emit(message);
}

void SAM3Server::handle_ping(const Json& req_id, const Json&) {
    Json data = Json::object();
    data["status"] = "ok";
    // Despite its key this is not a flag: it carries the resident mode's name, such as
    // "video_track", or null when no mode is set.
    data["model_loaded"] = current_mode ? Json(*current_mode) : Json(nullptr);
    _respond(req_id, Json{{"type", "response"}, {"success", true}, {"data", std::move(data)}});
}

void SAM3Server::handle_shutdown(const Json& req_id, const Json&) {
    // Unloading comes before the answer, so a client that reads "shutdown" knows the models were
    // dropped. If unloading throws, no success message is sent.
    _unload();
    _respond(req_id, Json{{"type", "response"}, {"success", true}, {"data", {{"status", "shutdown"}}}});
}

void SAM3Server::_invalidate_result_caches() {
    _encoder_cache.invalidate();
    _text_feature_cache.invalidate();
    _mask_edit_features.reset();
}

std::optional<VRAMSnapshot> SAM3Server::_sample_vram() {
    auto probe = device_probe::probe();
    if (!probe->cuda_available()) return std::nullopt;
    const int device = probe->current_device();
    VRAMSnapshot snap;
    snap.allocated_bytes = probe->memory_allocated(device);
    snap.reserved_bytes = probe->memory_reserved(device);
    std::optional<device_probe::MemoryInfo> info;
    // A failed query of the device's free memory must not cost the whole snapshot, so it only
    // selects the estimate below.
    try {
        info = probe->mem_get_info(device);
    } catch (const std::exception&) {
        info.reset();
    }
    if (info) {
        snap.free_bytes = info->free_bytes;
        snap.total_bytes = info->total_bytes;
    } else {
        std::uint64_t total = 0;
        try {
            total = probe->device_total_memory(device).value_or(0);
        } catch (const std::exception&) {
            total = 0;
        }
        snap.total_bytes = total;
        // Estimated from this process's reservation alone: 24 GiB total with 6 GiB reserved gives
        // 18 GiB, whatever other processes hold. The comparison keeps the unsigned subtraction
        // from wrapping, and an unknown total of 0 gives 0 free.
        snap.free_bytes = total > snap.reserved_bytes ? total - snap.reserved_bytes : 0;
    }
    return snap;
}

std::optional<Json> SAM3Server::_prompt_vram_report(std::int64_t allocated_before, const std::string& label) {
    const std::optional<VRAMSnapshot> snap = _sample_vram();
    if (!snap) return std::nullopt;
    auto probe = device_probe::probe();
    // The peak counts from the last reset of the statistics, which _add_prompt_measured does just
    // before the prompt handler runs. The log line scales the values, while the report keeps plain
    // bytes.
    const auto peak = static_cast<std::int64_t>(probe->max_memory_allocated(probe->current_device()));
    const double gib = VRAMSnapshot::GiB;
    debug(fmt::sprintf("[VRAM] %s: before=%.2fGB peak=%.2fGB allocated=%.2fGB reserved=%.2fGB free=%.2fGB", label,
                       static_cast<double>(allocated_before) / gib, static_cast<double>(peak) / gib,
                       snap->allocated_gib(), snap->reserved_gib(), snap->free_gib()));
    Json report = Json::object();
    report["allocated_before"] = allocated_before;
    report["peak_allocated"] = peak;
    report["allocated"] = static_cast<std::int64_t>(snap->allocated_bytes);
    report["reserved"] = static_cast<std::int64_t>(snap->reserved_bytes);
    report["free"] = static_cast<std::int64_t>(snap->free_bytes);
    report["total"] = static_cast<std::int64_t>(snap->total_bytes);
    return report;
}

void SAM3Server::_add_prompt_measured(const Json& req_id, const Json& params) {
    auto probe = device_probe::probe();
    // Without CUDA the baseline stays unset, and that alone makes _respond leave out "vram".
    if (probe->cuda_available()) {
        const int device = probe->current_device();
        probe->reset_peak_memory_stats(device);
        _prompt_vram_before = static_cast<std::int64_t>(probe->memory_allocated(device));
    }
    // The measurement closes however the handler ends.
    struct Close {
        // Holds a reference to the member, so the destructor clears the baseline on return and on
        // a throw alike. Left set, it would add a prompt's report to the responses of later
        // commands.
        std::optional<std::int64_t>& open;
        ~Close() { open.reset(); }
    } close{_prompt_vram_before};
    handle_add_prompt(req_id, params);
}

ProgressReporter SAM3Server::_build_reporter(const Json& req_id, std::int64_t total) {
    // The reporter keeps a plain pointer to this server and its own copy of the id, so it must not
    // outlive the server.
    return ProgressReporter(*this, req_id, total);
}

void ProgressReporter::operator()(const std::string& message, const Json& share) const {
    std::int64_t current = 0;
    std::int64_t total = total_;
    if (!share.is_null()) {
        // A share of 0.0625 gives 62.5 and is sent as 62 of 1000; 1.2 is sent as 1200. Conversion
        // happens before _respond, so a bad share throws with nothing written.
        current = static_cast<std::int64_t>(values::round_half_even(values::to_float(share) * 1000.0));
        total = 1000;
    }
    server_->_respond(req_id_,
                      Json{{"type", "progress"}, {"current", current}, {"total", total}, {"message", message}});
}

// ---------------------------------------------------------------------------------------
// Command loop

SAM3Server::HandlerTable SAM3Server::handler_table() {
    auto bind = [this](void (SAM3Server::*method)(const Json&, const Json&)) -> Handler {
        // The handlers capture `this`, so a table is usable only while its server exists.
        return [this, method](const Json& req_id, const Json& params) { (this->*method)(req_id, params); };
    };
    // "add_prompt" goes to the measuring wrapper, not to handle_add_prompt; binding the handler
    // directly would lose the memory report.
    return {
        {"ping", bind(&SAM3Server::handle_ping)},
        {"warmup", bind(&SAM3Server::handle_warmup)},
        {"load_model", bind(&SAM3Server::handle_load_model)},
        {"segment_frame", bind(&SAM3Server::handle_segment_frame)},
        {"segment_frame_multi", bind(&SAM3Server::handle_segment_frame_multi)},
        {"start_video_session", bind(&SAM3Server::handle_start_video_session)},
        {"add_prompt", bind(&SAM3Server::_add_prompt_measured)},
        {"reclaim_vram", bind(&SAM3Server::handle_reclaim_vram)},
        {"segment_frame_interactive", bind(&SAM3Server::handle_segment_frame_interactive)},
        {"edit_frame_mask", bind(&SAM3Server::handle_edit_frame_mask)},
        {"propagate", bind(&SAM3Server::handle_propagate)},
        {"reset_video_session", bind(&SAM3Server::handle_reset_video_session)},
        {"remove_object", bind(&SAM3Server::handle_remove_object)},
        {"close_video_session", bind(&SAM3Server::handle_close_video_session)},
        {"invalidate_cache", bind(&SAM3Server::handle_invalidate_cache)},
        {"release_plate_store", bind(&SAM3Server::handle_release_plate_store)},
        {"release_frames", bind(&SAM3Server::handle_release_frames)},
        {"configure", bind(&SAM3Server::handle_configure)},
        {"offload", bind(&SAM3Server::handle_offload)},
        {"unload", bind(&SAM3Server::handle_unload)},
        {"shutdown", bind(&SAM3Server::handle_shutdown)},
    };
}

void SAM3Server::run_loop() {
    base_server::CommandLines lines = base_server::command_lines({.max_line_bytes = MAX_LINE_BYTES});
    run_loop(lines, {});
}

void SAM3Server::run_loop(base_server::CommandLines& lines, HandlerTable handlers) {
    const auto& emit = module_state().emit;
    if (!emit) throw std::logic_error("the server's emitter is not set up");
    // An empty table stands for the full command set; a caller that passes its own table gets
    // exactly those handlers.
    if (handlers.empty()) handlers = handler_table();
    base_server::ServeHooks hooks;
    hooks.emit = emit;
    request_rules(hooks);
    // No breadcrumbs and no guard around shutdown: a failing shutdown ends the process as failed.
    hooks.around = [](const base_server::Request& request, const std::function<void()>& call) {
        card_marks::command(request.command, request.id, "begins");
        call();
        // Skipped when the call throws, so a "begins" mark without its "returned" points to the
        // command that failed or never came back.
        card_marks::command(request.command, request.id, "returned");
    };
    hooks.failed = [&emit](const base_server::Request& request, const std::exception& e) {
        debug("Command " + values::repr(request.command) + " failed:\n" + describe_exception(e));
        // The answer is emitted before the poisoned-context check, since that check may end the
        // process and the client would otherwise get no reply. It bypasses _respond, so failures
        // carry neither memory report nor fallbacks.
        emit(base_server::failure_response(request.id, detail::failure_text(e)));
        exit_if_context_poisoned(e, [](std::string_view line) { debug(line); });
    };
    base_server::serve_lines(lines, handlers, hooks, [this] {
        debug("Server ready, waiting for commands...");
        const int stale = _sweep_stale_crop_staging();
        if (stale != 0) debug("[CROP STAGE] swept " + std::to_string(stale) + " stale staging folder(s)");
    });
    // Reached only when serve_lines returns normally; an exception that leaves it skips this line.
    debug("Server loop ended");
}

}  // namespace tsy::maskserver
