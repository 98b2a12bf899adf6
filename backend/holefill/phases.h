#pragma once
// A run's phases on the job's one progress bar: the phase record, the run's phase table
// and the tracker that divides the bar among the phases, moves it from phase to phase,
// relays a running pass into its phase and writes each phase message onto the bar and the
// context's status line.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "backend/base/jobs/progress.h"
#include "backend/holefill/pass_progress.h"

namespace tsy::holefill::detail {

// One phase of a run.
struct Phase {
    std::string name;     // its readout words, one of the stage texts
    double cost = 0.0;    // its weight on the bar
    bool silent = false;  // reports no progress of its own while it runs
    std::string said{};   // the stage line shown instead of the name, empty for the name

    // The stage line the bar shows.
    const std::string& stage() const { return said.empty() ? name : said; }
    bool operator==(const Phase&) const = default;
};

struct PhaseTableArgs {
    const PassProgress* pass1 = nullptr;  // required
    const PassProgress* pass2 = nullptr;  // none: no Pass 2 phase
};

// The run's phases in running order: the plate movie, the mask movie and the wait for the
// engine (silent), Pass 1, Pass 2 when it is planned, the preview. Each pass phase weighs
// its pass's cost now. A missing pass1 is a TypeError.
std::vector<Phase> _phase_table(const PhaseTableArgs& args);

class PhaseTracker {
public:
    // Takes a bar of 100 (not counted) from the context and divides it by the phases'
    // weights, in order; enters no phase. An empty table is a ValueError.
    PhaseTracker(progress::ProgressContext& ctx, std::vector<Phase> phases);

    // Enters phase `idx`, clamped into the table.
    void begin(std::int64_t idx, const std::string& sub_msg = "");
    // `sub` of the current phase is done (handed to the bar unchanged).
    void update(double sub, const std::string& sub_msg = "");
    // The running pass's reading inside the current phase.
    void update_pass(const PassProgress& one, const std::string& sub_msg = "");
    // The running pass's reading after a work report: the bar moves, its stage and the
    // status line stay as they are, and a reading that leaves the bar on the same whole
    // unit reports nothing.
    void move_pass(const PassProgress& one);
    // Completes phase `idx`, entering it first when it is not the current one.
    void finish(std::int64_t idx, const std::string& sub_msg = "");
    // Completes the whole bar.
    void done();
    // The message for the current phase; it also writes the status line.
    std::string _say(const std::string& sub_msg);

    progress::ProgressContext& _ctx;
    std::vector<Phase> _phases;
    std::int64_t _n;
    std::shared_ptr<progress::ProgressBar> _bar;
    std::int64_t _idx = 0;
};

}  // namespace tsy::holefill::detail
