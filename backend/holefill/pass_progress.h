#pragma once
// The reading of one diffusion pass of the removal engine. A pass has three stretches: a
// lead-in (the plate encode; for Pass 2 the noise warp as well), the denoising steps and
// the decode that writes the frames. Only the steps send step reports; stage lines tell
// when the steps and the decode begin. An engine may also report its progress through
// the work of the steps' stretch in finer units (work reports): once one came, they place
// the pass within that stretch (never behind where it stood), and the step reports only
// say which step it is at. Every
// reading is a share of the pass from 0 to 1, weighted by fixed costs, so that the silent
// lead-in and decode hold stretches of their own. Readings are computed afresh on every
// call.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "backend/holefill/holefill.h"

namespace tsy::holefill::detail {

class PassProgress {
public:
    // `steps` below 1 counts as one step.
    explicit PassProgress(std::int64_t steps, double lead_in = COST_ENCODE,
                          std::string lead_in_name = default_lead_in_name());

    // The lead-in's readout words when none are given: the packing of the frames.
    static std::string default_lead_in_name();

    // One stage line of the engine client: the line that opens the steps, or the decode.
    void stage(const std::string& line);
    // One step report; counted only during the steps and with a total above 0.
    void stepped(double current, double total);
    // One work report (work done, whole work); counted as a step report is.
    void worked(double current, double total);

    // The whole pass's weight.
    double cost() const;
    // The readout words of the part the pass is in.
    std::string part() const;
    // True during the lead-in and the decode.
    bool silent() const;
    // The stretch of the pass that the current part spans.
    std::pair<double, double> shares() const;
    // Where the pass will stand after the next report; none while silent or before the
    // first counted report.
    std::optional<double> until() const;
    // The share of the pass behind.
    double done() const;

    double _lead_in;
    std::string _lead_in_name;
    double _steps;
    bool _denoising = false;
    bool _decoding = false;
    double _stepped = 0.0;
    double _one_report = 0.0;
    // The share of the steps' stretch the work reports have reached; none before the first.
    std::optional<double> _worked{};
    double _one_work = 0.0;  // the share the last work report moved
};

}  // namespace tsy::holefill::detail
