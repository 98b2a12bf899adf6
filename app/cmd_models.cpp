/*
 * Writes a plain-text report on the model inventory to a stream and registers the subcommand that
 * sends it to standard output. Folders, inventory and group membership all come from weightdirs
 * calls made while the report is written, so this code keeps no state between runs.
 */
#include "app/cmd_models.h"

#include <fmt/format.h>

#include <iostream>
#include <string>
#include <vector>

#include "backend/base/core/tsy_text.h"
#include "backend/weightdirs/weightdirs.h"

namespace tsy::app {
namespace {

namespace wd = tsy::weightdirs;
using tsy_text::tr;

// Decimal gigabytes, not GiB: 1540000000 bytes give "1.5 GB", and 40000000 give "0.0 GB".
std::string gigabytes(std::int64_t bytes) {
    return fmt::format("{:.1f} GB", static_cast<double>(bytes) / 1e9);
}

}  // namespace

void print_models_report(std::ostream& out) {
    out << tr("Models folders, searched in this order:") << "\n";
    for (const auto& dir : wd::models_dirs()) out << "  " << dir.string() << "\n";
    out << tr("Downloads go to: {folder}", "", {{"folder", wd::models_write_dir().string()}})
        << "\n\n";

    // The widths here must match those of the rows below; they are minimums, so a longer key is
    // not cut but pushes its row's later columns right.
    out << fmt::format("{:<26} {:<12} {:<10} {:<8} {}\n", "key", "requirement", "kind", "state",
                       "location");
    for (const wd::ModelSpec& spec : wd::MODELS()) {
        out << fmt::format("{:<26} {:<12} {:<10} {:<8} {}\n", spec.key,
                           wd::to_string(spec.requirement), wd::to_string(spec.kind),
                           wd::to_string(wd::model_state(spec)),
                           wd::resolve_model_path(spec.key).string());
    }

    // Collected before printing, because the heading's own line ends in "none" when no group lacks
    // a model.
    std::vector<std::string> lines;
    for (const wd::ModelGroup& row : wd::download_rows()) {
        for (const wd::ModelGroup& group : wd::row_groups(row.key)) {
            std::vector<std::string> absent;
            for (const wd::ModelSpec& spec : wd::group_specs(group.key, false))
                if (!wd::is_present(spec)) absent.push_back(spec.key);
            if (absent.empty()) continue;
            // The names are the absent models only, while the size is asked for by group key,
            // whatever is already present.
            lines.push_back(fmt::format("  {:<14} {}: {} ({})", group.key, group.title,
                                        fmt::join(absent, ", "),
                                        gigabytes(wd::group_size_bytes(group.key, false))));
        }
    }
    out << "\n" << tr("Missing download groups:");
    if (lines.empty()) {
        out << " " << tr("none") << "\n";
        return;
    }
    out << "\n";
    for (const std::string& line : lines) out << line << "\n";
}

void add_models_command(CLI::App& app) {
    CLI::App* cmd = app.add_subcommand(
        "models", "List the model inventory, what is present, and the missing download groups");
    cmd->callback([] { print_models_report(std::cout); });
}

}  // namespace tsy::app
