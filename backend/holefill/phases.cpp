/*
 * Turns a run's stages into weighted sections of one progress bar and keeps the bar and the status
 * line on the same stage. A phase's position in the table is also its section number on the bar,
 * so the indexes given to the tracker must follow the table's order. The current index is shared:
 * begin sets it and the message text is built from it, so a phase is entered before its progress
 * is reported.
 */
#include "backend/holefill/phases.h"

#include <algorithm>
#include <cmath>

#include "backend/base/core/errors.h"
#include "backend/base/core/tsy_text.h"
#include "backend/base/jobs/progress_texts.h"

namespace tsy::holefill::detail {

namespace {

const char* const kPassNote = "A stage of a VOID cleanup run, on its progress bar. VOID runs in two passes.";

}  // namespace

std::vector<Phase> _phase_table(const PhaseTableArgs& args) {
    if (!args.pass1) throw TypeError("_phase_table() missing 1 required keyword-only argument: 'pass1'");
    std::vector<Phase> phases{
        {std::string(progress_texts::PACKING_PLATE), COST_PLATE_MOVIE, true, ""},
        {std::string(progress_texts::MARKING_ERASE), COST_MASK_MOVIE, true, ""},
        {std::string(progress_texts::WARMING_ERASER), COST_MODEL_WAIT, true, ""},
        {std::string(progress_texts::ERASING), args.pass1->cost(), false, tsy_text::tr("Pass 1", kPassNote)},
    };
    // Pass 2 shifts what follows it: the preview has index 5 when Pass 2 is planned and index 4
    // when it is not.
    if (args.pass2)
        phases.push_back({std::string(progress_texts::POLISHING_PATCH), args.pass2->cost(), false,
                          tsy_text::tr("Pass 2", kPassNote)});
    phases.push_back({std::string(progress_texts::BUILDING_PREVIEW), COST_PREVIEW, false, ""});
    return phases;
}

// The context is kept by reference and must outlive the tracker. _n is read from the member, not
// from the moved-from argument, which relies on _phases being declared before _n.
PhaseTracker::PhaseTracker(progress::ProgressContext& ctx, std::vector<Phase> phases)
    : _ctx(ctx), _phases(std::move(phases)), _n(static_cast<std::int64_t>(_phases.size())) {
    if (_phases.empty()) throw ValueError("a run's phase table cannot be empty");
    _bar = _ctx.bar(100, {.counted = false});
    std::vector<double> weights;
    weights.reserve(_phases.size());
    for (const Phase& p : _phases) weights.push_back(p.cost);
    _bar->divide(weights);
    _idx = 0;
}

std::string PhaseTracker::_say(const std::string& sub_msg) {
    const Phase& phase = _phases[static_cast<std::size_t>(_idx)];
    const std::string head = tsy_text::tr("Phase {index}/{count} \u00b7 {name}", "{name} names the stage of the VOID run.",
                                          Json{{"index", _idx + 1}, {"count", _n}, {"name", phase.name}});
    if (_ctx.on_status) _ctx.on_status(sub_msg.empty() ? head : head + " \u00b7 " + sub_msg);
    return sub_msg.empty() ? head : head + ": " + sub_msg;
}

void PhaseTracker::begin(std::int64_t idx, const std::string& sub_msg) {
    // In a table of 6, an idx of 9 becomes 5 and -1 becomes 0. The index is stored before _say
    // runs, since _say reads it.
    std::int64_t i = std::min(idx, _n - 1);
    _idx = i > 0 ? i : 0;
    const Phase& phase = _phases[static_cast<std::size_t>(_idx)];
    const std::string message = _say(sub_msg);
    _bar->enter(_idx, {.stage = phase.stage(), .silent = phase.silent, .message = message});
}

void PhaseTracker::update(double sub, const std::string& sub_msg) {
    const std::string message = _say(sub_msg);
    _bar->set_share(sub, {.until = std::nullopt, .message = message});
}

void PhaseTracker::update_pass(const PassProgress& one, const std::string& sub_msg) {
    const Phase& phase = _phases[static_cast<std::size_t>(_idx)];
    _bar->name_stage(phase.stage() + ": " + one.part(), {.silent = one.silent(), .shares = one.shares()});
    const double done = one.done();
    const std::optional<double> until = one.until();
    const std::string message = _say(sub_msg);
    _bar->set_share(done, {.until = until, .message = message});
}

void PhaseTracker::move_pass(const PassProgress& one) {
    const std::vector<std::pair<double, double>> stretches = _bar->stretches();
    // A negative section counts as 0; cast directly to an unsigned type it would become a huge
    // index.
    const std::size_t section = static_cast<std::size_t>(std::max<std::int64_t>(_bar->section(), 0));
    if (section >= stretches.size()) return;
    const auto [start, end] = stretches[section];
    const double done = one.done();
    const double at = start + std::clamp(done, 0.0, 1.0) * (end - start);
    const double total = static_cast<double>(_bar->total());
    // For a stretch of 0.2 to 0.6 and a pass half done, at is 0.4, unit 40 of 100; a bar at 39.8
    // also rounds to 40, so nothing is sent.
    if (std::llround(at * total) == std::llround(_bar->position())) return;
    _bar->set_share(done, {.until = one.until(), .message = _bar->message()});
}

void PhaseTracker::finish(std::int64_t idx, const std::string& sub_msg) {
    // The raw idx is compared, so one beyond the table goes through begin, which clamps it to the
    // last phase.
    if (idx != _idx) begin(idx, sub_msg);
    const std::string message = _say(sub_msg);
    _bar->finish_section(message);
}

void PhaseTracker::done() { _bar->done_all(tsy_text::tr("Done")); }

}  // namespace tsy::holefill::detail
