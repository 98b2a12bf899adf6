// tessaly-app: the headless stand-in for the desktop application.
#include <cstdlib>
#include <filesystem>
#include <iostream>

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
