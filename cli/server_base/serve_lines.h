#pragma once
// The request loop every model server runs: request lines in, one handler per command,
// the protocol's own answers to lines it cannot serve. What truly differs between the
// servers (how a request's parts are read, what a refusal and a failure say, what runs
// around a handler, what "shutdown" does) comes in as hooks; the reading, the blank-line
// skip, the size limit and the JSON checks are the same for all.
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/base/core/json.h"
#include "cli/server_base/base_server.h"

namespace tsy::base_server {

using Handler = std::function<void(const Json& req_id, const Json& params)>;
using HandlerTable = std::vector<std::pair<std::string, Handler>>;

// One request object's parts.
struct Request {
    Json id;
    std::string command;
    Json params;
};

// The parts of a request object as most servers read them: the id ("" when absent), the
// command (which must be text, "" when absent) and the params (which must be an object;
// absent ones are empty, and so are null ones when `null_params_are_empty`). A request
// that breaks a rule gets the rule's text ("command must be a string", "params must be an
// object") instead of its parts.
std::pair<std::optional<Request>, std::string> read_request(const Json& request, bool null_params_are_empty);

// A failed request's one answer: {"id", "type": "response", "success": false,
// "data": {"error": text}}.
Json failure_response(const Json& req_id, const std::string& text);

struct ServeHooks {
    // Writes one protocol line; required.
    std::function<void(const Json&)> emit;
    // Lines longer than this are answered with the size-limit error event.
    std::size_t max_line_bytes = DEFAULT_MAX_LINE_BYTES;
    // Whether a line of blanks alone over the limit is skipped as blank (true) or answered
    // as over the limit (false).
    bool blank_before_size = false;
    // Asked before each line is read; the loop ends when it says no. None: always yes.
    std::function<bool()> keep_serving;
    // For read_request; unused with a reader of the server's own.
    bool null_params_are_empty = false;
    // A reader of the server's own, which refuses nothing. None: read_request.
    std::function<Request(const Json& request)> read;
    // Answers a refused request (a broken rule, an unknown command). None: the failure
    // response through emit.
    std::function<void(const Json& req_id, const std::string& text)> refuse;
    // Runs the shutdown command, unguarded; `call` runs the table's "shutdown" entry
    // (std::out_of_range when there is none). The loop ends after it. None: `call` alone.
    std::function<void(const Request& request, const std::function<void()>& call)> shutdown;
    // Runs around every other handler, inside the failure guard: calls `call` once. None:
    // the handler alone.
    std::function<void(const Request& request, const std::function<void()>& call)> around;
    // Answers a handler's failure (a std::exception); required.
    std::function<void(const Request& request, const std::exception& failure)> failed;
};

// What the loop makes of one request line under the hooks' rules (max_line_bytes,
// blank_before_size, read or read_request with null_params_are_empty): nothing for a
// blank line; an error event for a line over the limit, one that is not JSON or not an
// object; a refusal (the id to answer and the rule's text) for a request that breaks
// read_request's rules; else the request's parts. The hooks' own reader's failures reach
// the caller.
struct LineReading {
    enum class Kind { blank, event, refusal, request };
    Kind kind = Kind::blank;
    Json event;             // Kind::event
    Json refused_id;        // Kind::refusal
    std::string refusal{};  // Kind::refusal
    Request request{};      // Kind::request
};
LineReading read_line(const std::string& raw, const ServeHooks& hooks);

enum class LoopEnd { shutdown, input_ended, stopped };

// Writes {"type": "server_ready"}, calls `ready` (when given), then serves the request
// lines until "shutdown", the end of input or keep_serving says no. Failures of the
// reader, of the hooks and anything that is no std::exception reach the caller.
LoopEnd serve_lines(CommandLines& lines, const HandlerTable& table, const ServeHooks& hooks,
                    const std::function<void()>& ready = {});

}  // namespace tsy::base_server
