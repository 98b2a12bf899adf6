#include "cli/alphahost/server.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "backend/base/clip/frame_io.h"
#include "backend/base/jobs/progress_texts.h"
#include "backend/base/jobs/trimap_brush_work.h"
#include "cli/alphahost/frame_feed.h"
#include "cli/alphahost/run_request.h"

#include <chrono>
#include <opencv2/imgcodecs.hpp>

namespace tsy::alphahost {

namespace detail {

int read_prefetch() {
    const char* raw = std::getenv("TESSALY_MATTING_PREFETCH");
    const std::string text = raw ? raw : "16";
    // A whole decimal number, surrounding white space allowed, an optional sign.
    std::size_t b = text.find_first_not_of(" \t\n\r\f\v");
    std::size_t e = text.find_last_not_of(" \t\n\r\f\v");
    std::string core = b == std::string::npos ? "" : text.substr(b, e - b + 1);
    std::size_t digits = (!core.empty() && (core[0] == '+' || core[0] == '-')) ? 1 : 0;
    const bool whole = core.size() > digits &&
                       std::all_of(core.begin() + static_cast<std::ptrdiff_t>(digits), core.end(),
                                   [](unsigned char c) { return c >= '0' && c <= '9'; });
    if (!whole) throw ValueError("invalid literal for int() with base 10: '" + text + "'");
    try {
        return std::stoi(core);
    } catch (const std::out_of_range&) {
        throw ValueError("TESSALY_MATTING_PREFETCH is out of range: '" + text + "'");
    }
}

}  // namespace detail

int PREFETCH() {
    static const int value = detail::read_prefetch();
    return value;
}

MattingServer::MattingServer(std::string env, std::shared_ptr<emit_channel::ProtocolStream> emit_stream,
                             std::shared_ptr<std::mutex> emit_lock)
    : BaseImageServer(std::move(env), std::move(emit_stream), std::move(emit_lock)) {}

base_server::HandlerTable MattingServer::handlers() {
    auto bind = [this](void (MattingServer::*method)(const Json&, const Json&)) {
        return [this, method](const Json& req_id, const Json& params) { (this->*method)(req_id, params); };
    };
    return {
        {"warmup", bind(&MattingServer::handle_warmup)},
        {"load", bind(&MattingServer::handle_load)},
        {"run", bind(&MattingServer::handle_run)},
        {"memory_preflight", bind(&MattingServer::handle_memory_preflight)},
        {"recover", bind(&MattingServer::handle_recover)},
        {"trimap_flow", bind(&MattingServer::handle_trimap_flow)},
        {"trimap_guarded_walks", bind(&MattingServer::handle_trimap_guarded_walks)},
        {"temporal_smooth", bind(&MattingServer::handle_temporal_smooth)},
        {"unload", bind(&MattingServer::handle_unload)},
    };
}

namespace fs = std::filesystem;

namespace {

[[noreturn]] void not_built(const std::string& command) {
    throw NotImplementedError(command + " is not built into this host yet");
}

std::string quoted(const std::string& name) { return values::repr(name); }

}  // namespace

void MattingServer::handle_warmup(const Json&, const Json&) { not_built("warmup"); }
void MattingServer::handle_recover(const Json&, const Json&) { not_built("recover"); }
void MattingServer::handle_trimap_flow(const Json&, const Json&) { not_built("trimap_flow"); }
void MattingServer::handle_trimap_guarded_walks(const Json&, const Json&) { not_built("trimap_guarded_walks"); }
void MattingServer::handle_temporal_smooth(const Json&, const Json&) { not_built("temporal_smooth"); }
void MattingServer::handle_unload(const Json&, const Json&) { not_built("unload"); }

void MattingServer::handle_run(const Json& req_id, const Json& params) {
    if (!_engine) throw EngineError("run before load");
    if (!_engine->offers_run()) throw EngineError(_engine->name() + " publishes no frames");
    Json work = params;
    Json announced = work.contains("read_ahead") ? work["read_ahead"] : Json(nullptr);
    work.erase("read_ahead");
    const RunRequest request =
        parse_run(*_engine, work,
                  {.stage = [this, req_id](const std::string& m) { _stage(req_id, m); },
                   .debug = [this](const std::string& m) { _debug(m); }});
    const std::int64_t total = request.total;
    if (request.lowered) _artifact(req_id, Json{{"lowered_to", *request.lowered}});
    const std::optional<std::string> cancel_file =
        work.contains("cancel_file") && !work["cancel_file"].is_null() ? std::optional(values::str(work["cancel_file"]))
                                                                      : std::nullopt;
    auto check = [cancel_file] { trimap_brush_work::check_request(cancel_file); };
    auto on_status = [this, req_id](const std::string& text) { _stage(req_id, text); };
    FramePrepare prepare;
    if (_engine->offers_frame_preparer()) prepare = _engine->frame_preparer({request.engine_kwargs, request.crop_kwargs}, on_status);
    auto feed = std::make_shared<FrameFeed>(FeedOptions{
        .frames_dir = request.frames_dir,
        .names = request.names,
        .masks_dir = request.masks_dir,
        .mask_names = request.mask_names,
        .prepare = prepare,
        .prefetch = PREFETCH(),
        .debug = [this](const std::string& m) { _debug(m); },
        .stop_asked = [] { return base_server::stop_asked(); }});
    const auto started = std::chrono::steady_clock::now();
    RunArgs args;
    args.source = [feed, check]() -> std::optional<FrameItem> {
        std::optional<FrameItem> item = feed->pull();
        if (item) check();
        return item;
    };
    args.out_dir = request.out_dir;
    args.frame_ms = work.contains("frame_ms") && values::truthy(work["frame_ms"]) ? values::to_float(work["frame_ms"]) : 0.0;
    args.on_frame = [this, req_id, total, check](std::int64_t done, const std::string& name) {
        _progress(req_id, done, total, name);
        check();
    };
    args.keywords = {request.engine_kwargs, request.crop_kwargs};
    args.on_status = on_status;
    if (_engine->caps().REPORTS_PIECES)
        args.on_piece = [this, req_id](const Json& data) { _artifact(req_id, data); };
    std::int64_t written = 0;
    try {
        written = _engine->run(args);
    } catch (...) {
        feed->close();
        _drop_read_ahead();
        throw;
    }
    feed->close();
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    _respond(req_id, true,
             Json{{"status", "ok"},
                  {"frames_written", written},
                  {"out_dir", request.out_dir.string()},
                  {"elapsed_sec", values::round_to(elapsed, 3)}});
}

void MattingServer::_load_report(const Json& req_id, const std::string& message, std::optional<double> share) {
    if (!share) {
        _stage(req_id, message);
        return;
    }
    _progress(req_id, static_cast<std::int64_t>(std::nearbyint(*share * 1000.0)), 1000, message);
}

void MattingServer::handle_load(const Json& req_id, const Json& params) {
    const Json* given = params.contains("engine") ? &params["engine"] : nullptr;
    const std::string name = given && values::truthy(*given) ? values::str(*given) : std::string();
    const EngineMaker* make = find_engine(name);
    if (!make) {
        std::vector<std::string> have;
        for (const auto& entry : engines()) have.push_back(entry.first);
        std::sort(have.begin(), have.end());
        std::string list;
        for (const auto& n : have) list += (list.empty() ? "" : ", ") + n;
        throw EngineError("unknown engine " + quoted(name) + "; have: " + list);
    }
    if (_engine && _engine->name() != name)
        throw EngineError("this host holds " + quoted(_engine->name()) + " and cannot swap to " + quoted(name) +
                          " in place; the parent must recycle the process");
    _stage(req_id, progress_texts::warming_up_for(name));
    // No CUDA device in this build: a requested cap has nothing to set.
    if (!_engine) {
        std::unique_ptr<Engine> prebuilt = std::move(_prebuilt);
        _engine = prebuilt && prebuilt->name() == name ? std::move(prebuilt) : (*make)();
    }
    if (!_load_params || *_load_params != params) _drop_read_ahead();
    _load_params.reset();
    const bool reports = _engine->offers_load_status();
    if (reports)
        _engine->on_load_status = [this, req_id](const std::string& message, std::optional<double> share) {
            _load_report(req_id, message, share);
        };
    Json extra;
    try {
        extra = _engine->load(params);
    } catch (const std::exception&) {
        _drop_read_ahead();
        if (_engine && reports) _engine->on_load_status = nullptr;
        if (_engine && !_engine->loaded()) _engine.reset();
        throw;
    }
    if (_engine && reports) _engine->on_load_status = nullptr;
    _load_params = params;
    Json data{{"status", "loaded"}};
    if (extra.is_object())
        for (const auto& [key, value] : extra.items()) data[key] = value;
    _respond(req_id, true, data);
}

void MattingServer::handle_memory_preflight(const Json& req_id, const Json& params) {
    if (!_engine || !_engine->loaded()) throw EngineError("memory preflight before load");
    auto whole = [&](const char* key) {
        if (!params.contains(key)) throw KeyError(key);
        return values::to_int(params[key]);
    };
    const std::int64_t width = whole("width");
    const std::int64_t height = whole("height");
    const std::int64_t total = whole("total");
    if (!_engine->offers_memory_preflight()) {
        _respond(req_id, true, Json::object());
        return;
    }
    _respond(req_id, true, _engine->memory_preflight(width, height, total));
}

void MattingServer::_release() {
    if (_engine) {
        try {
            _engine->unload();
        } catch (const std::exception& e) {
            _debug(std::string("engine unload failed: ") + e.what());
        }
    }
    _engine.reset();
    _prebuilt.reset();
    _load_params.reset();
    _drop_read_ahead();
    on_cleanup();
}

void MattingServer::on_shutdown() { _release(); }

std::unique_ptr<base_server::BaseImageServer> factory(const std::string& env) {
    auto [stream, lock] = emit_channel::install_emit_channel();
    return std::make_unique<MattingServer>(env, stream, lock);
}

}  // namespace tsy::alphahost
