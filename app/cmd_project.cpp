// Project commands: make a project, import a clip into it, print its record.
#include <atomic>
#include <filesystem>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.h"
#include "app/stop_signals.h"
#include "backend/base/clip/frame_naming.h"
#include "backend/base/clip/jpeg_proxy.h"
#include "backend/base/clip/plate_stills.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/escape.h"
#include "backend/base/core/json.h"
#include "backend/project/project.h"

namespace fs = std::filesystem;

namespace tsy::app {

namespace {

struct ImportArgs {
    std::string source;
    bool copy = false;
    std::optional<std::string> clip_name;
    std::optional<std::int64_t> start_frame;
    bool quiet = false;
};

// A start frame is refused on the command line unless frame names can carry it: a sign
// or more than 18 digits would give frames that no reader numbers.
CLI::Validator frame_number() {
    const std::string range = std::to_string(frame_naming::MIN_FRAME_NUMBER) + " to " +
                              std::to_string(frame_naming::MAX_FRAME_NUMBER);
    return CLI::Validator(
        [range](std::string& text) {
            const bool digits = !text.empty() && text.size() <= 18 &&
                                text.find_first_not_of("0123456789") == std::string::npos;
            if (!digits) return "'" + text + "' is not a frame number from " + range;
            return std::string();
        },
        "FRAME", "frame number");
}

void add_import_options(CLI::App* cmd, ImportArgs& args) {
    cmd->add_flag("--copy", args.copy, "Keep a copy of the source media inside the project");
    cmd->add_option("--clip-name", args.clip_name, "The clip's own name (image sequences)");
    cmd->add_option("--start-frame", args.start_frame, "Number of the first frame")->check(frame_number());
    cmd->add_flag("--quiet", args.quiet, "No progress lines");
}

project::ProgressFn progress_printer(const ImportArgs& args, const char* what = "import",
                                     const char* unit = "stills") {
    if (args.quiet) return {};
    return pass_progress_lines(std::cerr, what, unit);
}

// The application extracts a movie clip's frames as soon as the movie is recorded. A
// movie FFmpeg cannot decode takes its clip back, so the project stays free; an
// extraction stopped by anything else (a full disk, a stop signal) stays for the next
// command that needs the frames to take up. A stop signal ends FFmpeg's process group
// first, then the program by that signal.
void extract_recorded_movie(const fs::path& project_dir, const ImportArgs& args) {
    std::atomic<bool> stop_asked{false};
    const StopSignals stop([&stop_asked](int sig) {
        std::cerr << "extract: " << StopSignals::name(sig) << " received: stopping the extraction\n";
        stop_asked.store(true);
    });
    try {
        project::extract_video_clip_frames(project_dir,
                                           {.on_progress = progress_printer(args, "extract", "frames"), .cancel_event = &stop_asked});
    } catch (const jpeg_proxy::VideoDecodeError&) {
        project::forget_video_clip(project_dir);
        throw;
    }
    stop.end_if_stopped({&std::cout, &std::cerr});
}

// A source is a folder of stills, one still, or a movie file; a path that names none of
// them is refused before any project is made.
struct Source {
    fs::path path;       // the folder of stills, or the movie
    bool stills = false;
    std::optional<std::vector<std::string>> files;  // one still given by its file
};

Source source_of(const fs::path& given) {
    std::error_code ec;
    if (!fs::exists(given, ec)) throw ValueError("no such movie file or folder of stills: " + given.string());
    if (fs::is_directory(given, ec)) return {given, true, std::nullopt};
    // A still is imported as its folder's stills are, not as a one-frame movie: the same
    // decoding, the same transfer, its number read from its name.
    const std::string name = given.filename().string();
    if (plate_stills::is_plate_name(name) && !project::is_video_file(name))
        return {given.parent_path(), true, std::vector<std::string>{name}};
    return {given, false, std::nullopt};
}

// A still given by its file names its clip after itself unless a name was given.
std::optional<std::string> clip_name_for(const Source& source, const ImportArgs& args) {
    if (args.clip_name || !source.files) return args.clip_name;
    return fs::path(source.files->front()).stem().string();
}

fs::path import_into(const fs::path& project_dir, const ImportArgs& args) {
    const Source source = source_of(args.source);
    if (source.stills) {
        return project::add_sequence_clip(project_dir, source.path,
                                 {.copy_source = args.copy,
                                  .specific_files = source.files,
                                  .display_name = clip_name_for(source, args),
                                  .start_frame = args.start_frame,
                                  .on_progress = progress_printer(args)});
    }
    project::add_video_clip(project_dir, source.path, {.copy_source = args.copy, .start_frame = args.start_frame});
    extract_recorded_movie(project_dir, args);
    return project_dir;
}

Json project_record(const fs::path& dir) {
    Json out = Json::object();
    out["project_dir"] = dir.string();
    auto file = project::project_file(dir);
    out["project_file"] = file ? Json(file->string()) : Json();
    out["display_name"] = project::get_display_name(dir);
    out["has_clip"] = project::project_has_clip(dir);
    if (project::project_has_clip(dir)) {
        out["clip_name"] = project::clip_name(dir);
        // The record is shown as it stands; a start frame that no run would take is said.
        try {
            project::checked_start_frame(dir);
        } catch (const ValueError& e) {
            std::cerr << "warning: " << values::escape_controls(e.what()) << "\n";
        }
        auto range = project::project_frame_range(dir);
        out["frame_range"] = range ? Json::array({range->first, range->second}) : Json();
    }
    auto doc = project::read_project_json(dir);
    out["record"] = doc ? *doc : Json();
    return out;
}

}  // namespace

CLI::Validator absolute_path() {
    return CLI::Validator(
        [](std::string& text) {
            if (text.empty()) return std::string();
            fs::path out = fs::absolute(text).lexically_normal();
            if (out.has_parent_path() && out.filename().empty()) out = out.parent_path();  // a trailing "/"
            text = out.string();
            return std::string();
        },
        "", "absolute path");
}

void add_project_commands(CLI::App& app, int& exit_code) {
    // create-project [SOURCE]: a new project, empty or holding the clip of SOURCE.
    auto create_name = std::make_shared<std::optional<std::string>>();
    auto create_dest = std::make_shared<std::optional<std::string>>();
    auto create_args = std::make_shared<ImportArgs>();
    auto* create = app.add_subcommand("create-project", "Make a new project, optionally importing a clip into it");
    create->add_option("source", create_args->source, "A movie file or a folder of stills")->transform(absolute_path());
    create->add_option("--name", *create_name, "The project's name (default: from the source)");
    create->add_option("--dest", *create_dest, "Folder to make the project in (default: the projects folder)")
        ->transform(absolute_path());
    add_import_options(create, *create_args);
    create->callback([=, &exit_code] {
        std::optional<fs::path> dest;
        if (*create_dest) dest = fs::path(**create_dest);
        fs::path dir;
        if (create_args->source.empty()) {
            dir = project::start_project(dest, *create_name);
        } else if (const Source source = source_of(create_args->source); source.stills) {
            const std::optional<std::string> clip_name = clip_name_for(source, *create_args);
            dir = project::create_project_from_sequence(source.path,
                                               {.copy_source = create_args->copy,
                                                .display_name = *create_name ? *create_name
                                                                  : source.files ? clip_name
                                                                                 : std::nullopt,
                                                .clip_display_name = clip_name,
                                                .dest_root = dest,
                                                .specific_files = source.files,
                                                .start_frame = create_args->start_frame,
                                                .on_progress = progress_printer(*create_args)});
        } else {
            dir = project::create_project(create_args->source, {.copy_source = create_args->copy,
                                                                .display_name = *create_name,
                                                                .dest_root = dest,
                                                                .start_frame = create_args->start_frame});
            try {
                extract_recorded_movie(dir, *create_args);
            } catch (...) {
                project::detail::_discard_new_project(dir);
                throw;
            }
        }
        std::cout << values::escape_controls(dir.string()) << "\n";
        exit_code = 0;
    });

    // import PROJECT SOURCE: the project's one clip from a movie or a folder of stills.
    auto import_dir = std::make_shared<std::string>();
    auto import_args = std::make_shared<ImportArgs>();
    auto* import = app.add_subcommand("import", "Import a movie or an image sequence as the project's clip");
    import->add_option("project", *import_dir, "The project folder")->required()->transform(absolute_path());
    import->add_option("source", import_args->source, "A movie file or a folder of stills")
        ->required()
        ->transform(absolute_path());
    add_import_options(import, *import_args);
    import->callback([=, &exit_code] {
        refuse_if_not_project(*import_dir);
        require_readable_project_file(*import_dir);
        std::cout << values::escape_controls(import_into(*import_dir, *import_args).string()) << "\n";
        exit_code = project::project_has_clip(*import_dir) ? 0 : 1;
    });

    // show-project PROJECT: the project's record as JSON.
    auto show_dir = std::make_shared<std::string>();
    auto* show = app.add_subcommand("show-project", "Print a project's record as JSON");
    show->add_option("project", *show_dir, "The project folder")->required()->transform(absolute_path());
    show->callback([=, &exit_code] {
        refuse_if_not_project(*show_dir);
        require_readable_project_file(*show_dir);
        // The record holds the names a received project carries.
        std::cout << values::escape_controls_in_json(
                         json::dumps(project_record(*show_dir), {.indent = 2, .ensure_ascii = false}))
                  << "\n";
        exit_code = 0;
    });
}

}  // namespace tsy::app
