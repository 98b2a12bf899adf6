// tessaly-app: the headless stand-in for the desktop application.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include <CLI/CLI.hpp>

#include "app/cmd_clip.h"
#include "app/cmd_jobs.h"
#include "app/cmd_models.h"
#include "app/cmd_session.h"
#include "app/cmd_sheet.h"
#include "app/commands.h"
#include "app/stop_signals.h"
#include "backend/base/core/app_paths.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/startup.h"
#include "backend/base/core/escape.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/gpu/frame_blocks.h"
#include "backend/project/project_file.h"

namespace {

// A first word that names no command is answered with that word and the commands, where
// the parser would only say that a command is required.
void refuse_unknown_command(const CLI::App& app, int argc, char** argv) {
    if (argc < 2 || argv[1][0] == '-') return;
    const std::string word = argv[1];
    std::string names;
    for (const CLI::App* cmd : app.get_subcommands([](const CLI::App*) { return true; })) {
        if (cmd->check_name(word)) return;
        names += (names.empty() ? "" : ", ") + cmd->get_name();
    }
    throw CLI::ExtrasError("unknown command '" + tsy::values::escape_controls(word) + "'; the commands are " + names,
                           CLI::ExitCodes::ExtrasError);
}

// Edits (insertions, deletions, substitutions, swaps of neighbours) that turn a into b.
std::size_t edit_distance(const std::string& a, const std::string& b) {
    std::vector<std::vector<std::size_t>> d(a.size() + 1, std::vector<std::size_t>(b.size() + 1));
    for (std::size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
    for (std::size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            d[i][j] = std::min({d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
            if (i > 1 && j > 1 && a[i - 1] == b[j - 2] && a[i - 2] == b[j - 1])
                d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
        }
    }
    return d[a.size()][b.size()];
}

// A misspelt option of the command given ("--knd") is answered with the option it was
// most likely meant to be, as an unknown command is answered with the commands.
std::string option_suggestions(const CLI::App& app) {
    std::string out;
    const std::vector<CLI::App*> given = app.get_subcommands();
    if (given.empty()) return out;
    const CLI::App* cmd = given.back();
    for (const std::string& extra : app.remaining(true)) {
        if (!extra.starts_with("--") || extra.size() < 3) continue;
        const std::string word = extra.substr(2, extra.find('=') - 2);
        // A guess farther than a third of the word (two edits at most) is no likely one.
        std::size_t best_distance = std::clamp<std::size_t>(word.size() / 3, 1, 2) + 1;
        std::string best;
        for (const CLI::Option* option : cmd->get_options()) {
            for (const std::string& name : option->get_lnames()) {
                const std::size_t distance = edit_distance(word, name);
                if (distance < best_distance) {
                    best_distance = distance;
                    best = name;
                }
            }
        }
        if (!best.empty()) out += "Did you mean --" + best + " for " + tsy::values::escape_controls(extra) + "?\n";
    }
    return out;
}

}  // namespace

int main(int argc, char** argv) {
    // Before any thread starts, so that none of them can be ended by a stop signal.
    tsy::app::watch_stop_signals();
    tsy::startup::init_process();
    // Before the first image operation: the image library's pool would otherwise take
    // every core of the machine, and under a task limit a thread it cannot start ends
    // the process.
    tsy::cpu_budget::size_library_threads();
    tsy::frame_blocks::install();
#ifdef TESSALY_PACKAGED
    tsy::app_paths::set_frozen_build(true);
#endif

    // Started by the launcher, the working folder is the install root: that is the
    // application folder new projects fall back to.
    if (const char* launched = std::getenv("TESSALY_LAUNCHED"); launched && std::string(launched) == "1")
        tsy::project::set_app_dir(std::filesystem::current_path());

    CLI::App app{"Tessaly headless application: drives the back end without the desktop interface."};
    app.require_subcommand(1);
    int exit_code = 0;
    tsy::app::add_project_commands(app, exit_code);
    tsy::app::add_models_command(app);
    tsy::app::add_clip_command(app);
    tsy::app::add_session_commands(app, exit_code);
    tsy::app::add_job_commands(app, exit_code);
    tsy::app::add_sheet_command(app, exit_code);
    tsy::app::add_matte_sheet_command(app, exit_code);

    try {
        refuse_unknown_command(app, argc, argv);
        app.parse(argc, argv);
    } catch (const CLI::ExtrasError& e) {
        const int code = app.exit(e);
        std::cerr << option_suggestions(app);
        return code;
    } catch (const CLI::ParseError& e) {
        return app.exit(e);
    } catch (const tsy::app::NotAProject& e) {
        std::cerr << "tessaly-app: " << tsy::values::escape_controls(e.what()) << "\n";
        return tsy::app::NOT_A_PROJECT_EXIT;
    } catch (const tsy::KeyError& e) {
        // A key error's own text is only the key: say what was missing.
        std::cerr << "tessaly-app: missing " << tsy::values::escape_controls(e.what()) << "\n";
        return 1;
    } catch (const tsy::Error& e) {
        // The system's own errors say what was wrong and what to type; the class name of
        // the exception is no help to the person at the terminal.
        std::cerr << "tessaly-app: " << tsy::values::escape_controls(e.what()) << "\n";
        return 1;
    } catch (const std::exception& e) {
        std::cerr << "tessaly-app: " << tsy::values::escape_controls(tsy::describe_exception(e)) << "\n";
        return 1;
    }
    return exit_code;
}
