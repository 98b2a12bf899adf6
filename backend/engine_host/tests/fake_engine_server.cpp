// A stand-in engine server for the engine host tests, driven by a scenario file.
//
// Command line, as an engine host starts its server: <program> <scenario.json> --env <tag>.
// A server with a command line of its own (options only, "--void-root ... --server") is
// stood in for by the same program: it then reads the scenario file that the variable
// TSY_FAKE_ENGINE_SCENARIO names, and "echo" shows the tests the options it was given.
//
// The scenario is a JSON object:
//   "startup":   actions run before the ready event (banners, bad lines, early exits)
//   "ready":     false: never signal ready (default true)
//   "stop_file": "ignore": do not watch the stop file; "mark": end as soon as it appears and
//                leave "<stop file>.seen" behind; default: just end
//   "shutdown":  "ignore": do not end on the shutdown line; actions: run them, then end
//                (default: end at once)
//   "commands":  {command: actions} run for each request of that command
//   "default":   actions for any other command (default: answer success with the params)
//
// Actions, each an object with one key:
//   {"out": text}          text written to standard output as it stands
//   {"out_hex": hex}       raw bytes to standard output
//   {"err": text}          a line on standard error ("\n" appended)
//   {"err_hex": hex}       raw bytes to standard error
//   {"emit": object}       one JSON line; the string values "$id", "$prev_id", "$command"
//                          and "$pid" are replaced
//   {"respond": object}    {"type": "response", "id": "$id", ...object}
//   {"ready": true}        the ready event
//   {"progress": {"count": n, "interval": s}}        n progress events
//   {"heartbeats": {"count": n, "interval": s, "idle_start": x, "idle_step": y,
//                   "gpu": value}}                   n heartbeats (n < 0: for ever);
//                                                    "gpu" given, even as null, is sent
//                                                    as gpu_util_pct
//   {"echo": true}         an artifact with the request line, argv and the environment
//   {"echo_respond": true} the same record as the success response of the request
//   {"sleep": s}           pause
//   {"silent": true}       pause for ever
//   {"exit": code}         end at once with that code
//   {"signal": n}          end by that signal
//   {"close_stdout": true} close standard output and go on
//   {"close_stderr": true} close standard error and go on
//   {"grandchild": s}      leave a process that holds standard output open for s seconds
//   {"escaped_grandchild": s}  the same, in a session of its own (out of the group's reach)
//   {"flood": n}           n bytes of "x" and a line feed on standard output
//   {"err_flood": n}       the same on standard error
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "backend/base/core/json.h"
#include "backend/base/children/proc_handles.h"

extern char** environ;

namespace {

using tsy::Json;

int out_fd = 1;
std::string scenario_path;
std::string current_id;
std::string previous_id;
std::string current_command;
std::string current_line;
std::vector<std::string> args;

void write_all(int fd, const std::string& bytes) {
    if (fd < 0) return;
    const char* p = bytes.data();
    std::size_t left = bytes.size();
    while (left > 0) {
        ssize_t n = ::write(fd, p, left);
        if (n < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += n;
        left -= static_cast<std::size_t>(n);
    }
}

std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2) out.push_back(static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return out;
}

Json substitute(const Json& value) {
    if (value.is_string()) {
        const std::string& s = value.get_ref<const std::string&>();
        if (s == "$id") return current_id;
        if (s == "$prev_id") return previous_id;
        if (s == "$command") return current_command;
        if (s == "$pid") return static_cast<int>(::getpid());
        return value;
    }
    if (value.is_object()) {
        Json out = Json::object();
        for (auto it = value.begin(); it != value.end(); ++it) out[it.key()] = substitute(it.value());
        return out;
    }
    if (value.is_array()) {
        Json out = Json::array();
        for (const auto& item : value) out.push_back(substitute(item));
        return out;
    }
    return value;
}

void emit(const Json& event) {
    tsy::json::DumpOptions o;
    o.ensure_ascii = false;
    write_all(out_fd, tsy::json::dumps(substitute(event), o) + "\n");
}

void sleep_s(double s) { std::this_thread::sleep_for(std::chrono::duration<double>(s)); }

void run_actions(const Json& actions) {
    if (!actions.is_array()) return;
    for (const auto& a : actions) {
        if (a.contains("out")) write_all(out_fd, a["out"].get<std::string>());
        if (a.contains("out_hex")) write_all(out_fd, from_hex(a["out_hex"].get<std::string>()));
        if (a.contains("err")) write_all(2, a["err"].get<std::string>() + "\n");
        if (a.contains("err_hex")) write_all(2, from_hex(a["err_hex"].get<std::string>()));
        if (a.contains("emit")) emit(a["emit"]);
        if (a.contains("respond")) {
            Json r = Json::object();
            r["type"] = "response";
            r["id"] = "$id";
            for (auto it = a["respond"].begin(); it != a["respond"].end(); ++it) r[it.key()] = it.value();
            emit(r);
        }
        if (a.contains("ready")) emit(Json{{"type", "server_ready"}});
        if (a.contains("progress")) {
            const Json& p = a["progress"];
            const int count = p.value("count", 1);
            const double interval = p.value("interval", 0.0);
            if (interval > 0) {
                for (int i = 0; i < count; ++i) {
                    emit(Json{{"type", "progress"}, {"id", "$id"}, {"current", i + 1}, {"total", count},
                              {"message", "step " + std::to_string(i + 1)}});
                    sleep_s(interval);
                }
            } else {
                // Without pauses the events go out in large writes, so that the server
                // can outpace whoever reads them (the proxy's benchmark needs that).
                // The lines are put together by hand, byte for byte as emit writes them.
                tsy::json::DumpOptions o;
                o.ensure_ascii = false;
                const std::string head = "{\"type\": \"progress\", \"id\": " + tsy::json::dumps(Json(current_id), o) +
                                         ", \"current\": ";
                const std::string total = ", \"total\": " + std::to_string(count) + ", \"message\": \"step ";
                std::string batch;
                for (int i = 0; i < count; ++i) {
                    const std::string n = std::to_string(i + 1);
                    batch += head;
                    batch += n;
                    batch += total;
                    batch += n;
                    batch += "\"}\n";
                    if (batch.size() >= 65536) {
                        write_all(out_fd, batch);
                        batch.clear();
                    }
                }
                write_all(out_fd, batch);
            }
        }
        if (a.contains("heartbeats")) {
            const Json& h = a["heartbeats"];
            const int count = h.value("count", 1);
            double idle = h.value("idle_start", 0.0);
            for (int i = 0; count < 0 || i < count; ++i) {
                Json ev{{"type", "heartbeat"}, {"id", "$id"}, {"idle_sec", idle}};
                if (h.contains("gpu")) ev["gpu_util_pct"] = h["gpu"];
                emit(ev);
                idle += h.value("idle_step", 0.0);
                sleep_s(h.value("interval", 0.01));
            }
        }
        if (a.contains("echo") || a.contains("echo_respond")) {
            Json env = Json::object();
            for (char** e = environ; *e; ++e) {
                std::string entry = *e;
                auto eq = entry.find('=');
                if (eq != std::string::npos) env[entry.substr(0, eq)] = entry.substr(eq + 1);
            }
            Json argv = Json::array();
            for (const auto& s : args) argv.push_back(s);
            char cwd[4096];
            Json data{{"line", current_line}, {"argv", argv}, {"env", env}, {"pid", static_cast<int>(::getpid())},
                      {"cwd", ::getcwd(cwd, sizeof cwd) ? std::string(cwd) : std::string()}};
            Json ev = a.contains("echo")
                          ? Json{{"type", "artifact"}, {"id", "$id"}, {"data", data}}
                          : Json{{"type", "response"}, {"id", "$id"}, {"success", true}, {"data", data}};
            tsy::json::DumpOptions o;
            o.ensure_ascii = false;
            // Not through substitute: the echoed texts stay exactly as they came.
            ev["id"] = current_id;
            write_all(out_fd, tsy::json::dumps(ev, o) + "\n");
        }
        if (a.contains("sleep")) sleep_s(a["sleep"].get<double>());
        if (a.contains("silent"))
            while (true) sleep_s(3600);
        if (a.contains("exit")) ::_exit(a["exit"].get<int>());
        if (a.contains("signal")) {
            ::signal(a["signal"].get<int>(), SIG_DFL);
            ::raise(a["signal"].get<int>());
        }
        if (a.contains("close_stdout")) {
            ::close(out_fd);
            out_fd = -1;
        }
        if (a.contains("close_stderr")) ::close(2);
        for (const char* kind : {"grandchild", "escaped_grandchild"}) {
            if (!a.contains(kind)) continue;
            const double seconds = a[kind].get<double>();
            pid_t pid = ::fork();
            if (pid == 0) {
                if (std::string(kind) == "escaped_grandchild") ::setsid();
                sleep_s(seconds);
                ::_exit(0);
            }
            write_all(2, "grandchild " + std::to_string(pid) + "\n");
        }
        if (a.contains("flood")) write_all(out_fd, std::string(a["flood"].get<std::size_t>(), 'x') + "\n");
        if (a.contains("err_flood")) write_all(2, std::string(a["err_flood"].get<std::size_t>(), 'x') + "\n");
    }
}

void watch_stop_file(bool mark) {
    const char* path = std::getenv(tsy::proc_handles::STOP_FILE_ENV);
    if (!path || !*path) return;
    const std::string stop = path;
    std::thread([stop, mark] {
        while (true) {
            if (std::filesystem::exists(stop)) {
                // Shows the tests that the stop came through the file.
                if (mark) std::ofstream(stop + ".seen") << "seen\n";
                write_all(2, "stop file seen\n");
                ::_exit(0);
            }
            sleep_s(0.01);
        }
    }).detach();
}

}  // namespace

int main(int argc, char** argv) {
    for (int i = 0; i < argc; ++i) args.emplace_back(argv[i]);
    const char* named = std::getenv("TSY_FAKE_ENGINE_SCENARIO");
    if (argc >= 2 && std::string(argv[1]).rfind("--", 0) != 0) {
        scenario_path = argv[1];
    } else if (named && *named) {
        scenario_path = named;
    } else {
        std::cerr << "usage: fake_engine_server <scenario.json> --env <tag>\n"
                     "   or: TSY_FAKE_ENGINE_SCENARIO=<scenario.json> fake_engine_server --option ...\n";
        return 2;
    }
    std::ifstream in(scenario_path);
    std::stringstream text;
    text << in.rdbuf();
    const Json scenario = tsy::json::loads(text.str());

    const std::string stop_mode = scenario.value("stop_file", std::string());
    if (stop_mode != "ignore") watch_stop_file(stop_mode == "mark");
    run_actions(scenario.value("startup", Json::array()));
    if (!scenario.value("ready", true)) {
        while (true) sleep_s(3600);
    }
    emit(Json{{"type", "server_ready"}});

    std::string line;
    while (std::getline(std::cin, line)) {
        current_line = line;
        Json request;
        try {
            request = tsy::json::loads(line);
        } catch (const std::exception&) {
            emit(Json{{"type", "error"}, {"message", "unreadable request"}});
            continue;
        }
        previous_id = current_id;
        current_id = request.value("id", std::string());
        current_command = request.value("command", std::string());
        if (current_command == "shutdown") {
            const Json shutdown = scenario.value("shutdown", Json());
            if (shutdown == "ignore") continue;
            run_actions(shutdown);
            return 0;
        }
        const Json commands = scenario.value("commands", Json::object());
        if (commands.contains(current_command)) {
            run_actions(commands[current_command]);
        } else if (scenario.contains("default")) {
            run_actions(scenario["default"]);
        } else {
            emit(Json{{"type", "response"}, {"id", current_id}, {"success", true},
                      {"data", Json{{"command", current_command}, {"params", request.value("params", Json::object())}}}});
        }
    }
    return 0;
}
