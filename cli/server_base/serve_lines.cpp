/*
 * Turns raw request lines into handler calls. serve_lines announces the server, builds its lookup
 * by command name and passes each line to read_line, which sorts it into blank, event, refusal or
 * request and writes nothing itself. A refusal carries the request's id, while an error event has
 * none, because no request object was read from the line. A std::exception from a handler is
 * answered and the loop goes on; one from the shutdown command leaves the loop.
 */
#include "cli/server_base/serve_lines.h"

#include <map>
#include <stdexcept>
#include <string_view>

#include "backend/base/core/write_folders.h"
#include "backend/base/gpu/frame_blocks.h"

namespace tsy::base_server {

namespace {

// Form feed and vertical tab are not JSON whitespace, so the parser sees them only when they stand
// inside the text, not at its ends.
bool is_json_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// The result points into the caller's text and is valid only as long as that text is.
std::string_view trimmed(std::string_view text) {
    while (!text.empty() && is_json_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_json_space(text.back())) text.remove_suffix(1);
    return text;
}

Json error_event(const std::string& text) { return Json{{"type", "error"}, {"message", text}}; }

}  // namespace

// The command is checked before the params, so {"command": 7, "params": []} is refused for its
// command alone. Only an absent command becomes ""; an explicit null is no string and is refused.
// The id is not handed back with a refusal, so read_line takes it from the object again.
std::pair<std::optional<Request>, std::string> read_request(const Json& request, bool null_params_are_empty) {
    Request parts;
    parts.id = request.contains("id") ? request["id"] : Json("");
    const Json command = request.contains("command") ? request["command"] : Json("");
    const bool has_params = request.contains("params") && !(null_params_are_empty && request["params"].is_null());
    parts.params = has_params ? request["params"] : Json::object();
    if (!command.is_string()) return {std::nullopt, "command must be a string"};
    if (!parts.params.is_object()) return {std::nullopt, "params must be an object"};
    parts.command = command.get<std::string>();
    return {std::move(parts), ""};
}

Json failure_response(const Json& req_id, const std::string& text) {
    Json message = Json::object();
    message["id"] = req_id;
    message["type"] = "response";
    message["success"] = false;
    message["data"] = Json{{"error", text}};
    return message;
}

LineReading read_line(const std::string& raw, const ServeHooks& hooks) {
    LineReading out;
    auto event = [&out](const std::string& text) {
        out.kind = LineReading::Kind::event;
        out.event = error_event(text);
        return out;
    };
    // The reader keeps one byte past its limit of an over-long line and drops the rest.
    const bool too_long = raw.size() > hooks.max_line_bytes;
    // With a limit of 8, a line of 8 bytes fits and one of 9 is over. Nine spaces are answered
    // with the error here when blank_before_size is false; when it is true they pass on to the
    // trim and count as blank.
    if (too_long && !hooks.blank_before_size) return event("request line exceeds size limit");
    const std::string_view text = trimmed(raw);
    // `out` still has its default kind, blank.
    if (text.empty()) return out;
    if (too_long) return event("request line exceeds size limit");
    Json object;
    try {
        object = json::loads(text);
    } catch (const std::exception& e) {
        return event(std::string("Invalid JSON: ") + e.what());
    }
    if (!object.is_object()) return event("request must be a JSON object");
    if (hooks.read) {
        out.request = hooks.read(object);
    } else {
        auto [parts, broken] = read_request(object, hooks.null_params_are_empty);
        if (!parts) {
            out.kind = LineReading::Kind::refusal;
            out.refused_id = object.contains("id") ? object["id"] : Json("");
            out.refusal = broken;
            return out;
        }
        out.request = std::move(*parts);
    }
    out.kind = LineReading::Kind::request;
    return out;
}

LoopEnd serve_lines(CommandLines& lines, const HandlerTable& table, const ServeHooks& hooks,
                    const std::function<void()>& ready) {
    // Checked before the first write, so a loop without these hooks fails before it announces
    // server_ready.
    if (!hooks.emit || !hooks.failed) throw std::invalid_argument("the request loop needs its emit and failed hooks");
    const auto& emit = hooks.emit;
    auto refuse = [&](const Json& req_id, const std::string& text) {
        if (hooks.refuse)
            hooks.refuse(req_id, text);
        else
            emit(failure_response(req_id, text));
    };
    emit(Json{{"type", "server_ready"}});
    if (ready) ready();
    // Built after `ready`, which may be what fills the table. The handlers are copied, so later
    // changes to the table do not reach the loop.
    const std::map<std::string, Handler> by_name(table.begin(), table.end());

    while (true) {
        // Asked before the read, so a stop that came while a handler ran ends the loop without
        // taking another line.
        if (hooks.keep_serving && !hooks.keep_serving()) return LoopEnd::stopped;
        std::optional<std::string> raw = lines.next();
        if (!raw) return LoopEnd::input_ended;
        LineReading reading = read_line(*raw, hooks);
        if (reading.kind == LineReading::Kind::blank) continue;
        if (reading.kind == LineReading::Kind::event) {
            emit(reading.event);
            continue;
        }
        if (reading.kind == LineReading::Kind::refusal) {
            refuse(reading.refused_id, reading.refusal);
            continue;
        }
        Request request = std::move(reading.request);
        // Compared before the lookup, so that shutdown works without a table entry when the hook
        // does not use `call`. The entry is looked up only when `call` runs.
        if (request.command == "shutdown") {
            auto call = [&] { by_name.at("shutdown")(request.id, request.params); };
            if (hooks.shutdown)
                hooks.shutdown(request, call);
            else
                call();
            return LoopEnd::shutdown;
        }
        auto it = by_name.find(request.command);
        if (it == by_name.end()) {
            refuse(request.id, "Unknown command: " + request.command);
            continue;
        }
        // The guard covers the pinning as well as the handler, so a folder that cannot be held is
        // answered as this request's failure when it throws a std::exception.
        try {
            // The folders the job checked, held from the moment the request is received: one
            // moved aside or replaced by then is refused before anything is written, and
            // the request's writes by path below them reach the folders held.
            const std::vector<held_folder::Pin> held = write_folders::pin(request.params);
            // A request's pictures of a frame's size are made again every frame: kept
            // while it runs, they are not mapped and cleared afresh each time.
            const frame_blocks::Scope reused_blocks;
            const Handler& handler = it->second;
            if (hooks.around)
                hooks.around(request, [&] { handler(request.id, request.params); });
            else
                handler(request.id, request.params);
        } catch (const std::exception& e) {
            // By now the pins and the block scope have been released by unwinding, so the answer
            // is written without them. An exception thrown by this hook itself leaves the loop.
            hooks.failed(request, e);
        }
    }
}

}  // namespace tsy::base_server
