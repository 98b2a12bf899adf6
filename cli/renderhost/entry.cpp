// The job server's process entry: command line, process preparation, log set-up, signals.
#include <pthread.h>
#include <signal.h>

#include <cmath>
#include <iostream>
#include <thread>

#include <CLI/CLI.hpp>

#include "backend/base/core/app_paths.h"
#include "cli/renderhost/renderhost.h"

namespace tsy::renderhost {

namespace {

// Seconds given on the command line must be numbers a sleep and a stage line can use.
const CLI::Validator& finite_seconds() {
    static const CLI::Validator check(
        [](std::string& text) -> std::string {
            try {
                std::size_t used = 0;
                const double v = std::stod(text, &used);
                if (used == text.size() && std::isfinite(v)) return "";
            } catch (const std::exception&) {
            }
            return "must be a finite number of seconds, not " + text;
        },
        "SECONDS");
    return check;
}

// From here on SIGTERM and SIGINT reach only the signal thread, which stops the server in
// order: the farm manager's stop must not cut running jobs without their done markers.
void handle_stop_signals() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    // Blocked before any other thread exists, so every thread inherits the mask.
    pthread_sigmask(SIG_BLOCK, &set, nullptr);
    std::thread([set] {
        ::pthread_setname_np(::pthread_self(), "signals");
        int sig = 0;
        while (sigwait(&set, &sig) != 0) {
        }
        detail::stop_on_signal(sig);
    }).detach();
}

}  // namespace

int main(const std::vector<std::string>& argv) {
    CLI::App app{"Tessaly persistent pod job server"};
    std::string inbox;
    double poll = 0.5;
    int gpus = 0;
    double idle_timeout = 0.0;
    bool reclaim_orphans = false;
    std::string config;
    app.add_option("--inbox", inbox, "Directory polled for <id>.json requests")->required();
    app.add_option("--poll", poll, "Idle poll interval (s)")->check(finite_seconds())->capture_default_str();
    app.add_option("--gpus", gpus, "GPU worker count (0=auto-detect)")->capture_default_str();
    app.add_option("--idle-timeout", idle_timeout, "Exit 0 after N seconds without tasks (0 = run forever)")
        ->check(finite_seconds())
        ->capture_default_str();
    app.add_flag("--reclaim-orphans", reclaim_orphans,
                 "Rename *.json.claimed back to *.json on startup (crash recovery for Deadline session jobs)");
    CLI::Option* config_option =
        app.add_option("--config", config, "Default worker config JSON (per-request config_file wins)");

    try {
        std::vector<std::string> reversed(argv.rbegin(), argv.rend());
        app.parse(reversed);
    } catch (const CLI::ParseError& e) {
        const int code = app.exit(e);
        return code == 0 ? 0 : 2;
    }

    farm_task::no_crash_dialogs();
    app_paths::keep_temp_and_caches_ours();
    logging::set_level(logging::Level::info);
    logging::set_stderr_pattern("%Y-%m-%d %H:%M:%S,%e %* %n: %v");
    handle_stop_signals();

    const int code = serve(std::filesystem::path(inbox), {.poll = poll,
                                                          .gpus = gpus,
                                                          .idle_timeout = idle_timeout,
                                                          .reclaim_orphans = reclaim_orphans,
                                                          .default_config = config_option->count()
                                                                                ? std::optional<std::string>(config)
                                                                                : std::nullopt});
    // A stop on a signal ends the process itself, once its jobs have finished.
    while (detail::stop_requested()) std::this_thread::sleep_for(std::chrono::seconds(1));
    return code;
}

}  // namespace tsy::renderhost
