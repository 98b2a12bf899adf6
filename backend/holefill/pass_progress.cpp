/*
 * Turns the engine's stage lines and reports into a position within one pass, weighted as lead-in,
 * steps and decode. The flags that stage() sets are never cleared, so an object serves one pass
 * and only moves forward. Reports outside the steps are dropped, and the readings come from the
 * flags and the furthest share reached.
 */
#include "backend/holefill/pass_progress.h"

#include <algorithm>

#include "backend/holefill/cleanup_stages.h"
#include "backend/base/jobs/progress_texts.h"

namespace tsy::holefill::detail {

std::string PassProgress::default_lead_in_name() { return std::string(progress_texts::PACKING_FRAMES); }

PassProgress::PassProgress(std::int64_t steps, double lead_in, std::string lead_in_name)
    : _lead_in(lead_in), _lead_in_name(std::move(lead_in_name)), _steps(COST_STEP * static_cast<double>(std::max<std::int64_t>(steps, 1))) {}

void PassProgress::stage(const std::string& line) {
    if (cleanup_stages::is_denoising(line)) {
        _denoising = true;
    } else if (cleanup_stages::is_decoding(line)) {
        _decoding = true;
    }
}

void PassProgress::stepped(double current, double total) {
    // The negated test drops a NaN total as well as zero or less, before the divisions.
    if (!_denoising || _decoding || !(total > 0)) return;
    _stepped = std::max(_stepped, std::min(current / total, 1.0));
    _one_report = 1.0 / total;
}

void PassProgress::worked(double current, double total) {
    if (!_denoising || _decoding || !(total > 0)) return;
    const double share = std::clamp(current / total, 0.0, 1.0);
    // The first work report takes over from where the step reports had brought the pass,
    // so that the bar never goes back.
    const double before = _worked.value_or(_stepped);
    // A repeated or lower report keeps the last gain for until(): going from 0.2 to 0.5 stores
    // 0.3, and another 0.5 leaves it.
    if (share > before) _one_work = share - before;
    _worked = std::max(before, share);
}

double PassProgress::cost() const { return _lead_in + _steps + COST_DECODE; }

std::string PassProgress::part() const {
    if (_decoding) return std::string(progress_texts::WRITING_FRAMES);
    if (_denoising) return std::string(progress_texts::DREAMING_PLATE);
    return _lead_in_name;
}

bool PassProgress::silent() const { return _decoding || !_denoising; }

std::pair<double, double> PassProgress::shares() const {
    const double c = cost();
    if (_decoding) return {(_lead_in + _steps) / c, 1.0};
    if (_denoising) return {_lead_in / c, (_lead_in + _steps) / c};
    return {0.0, _lead_in / c};
}

std::optional<double> PassProgress::until() const {
    if (silent()) return std::nullopt;
    if (_worked) {
        // The first work report may not pass the step reports' share; with no gain yet, nothing
        // can be forecast.
        if (_one_work == 0.0) return std::nullopt;
        return (_lead_in + _steps * std::min(*_worked + _one_work, 1.0)) / cost();
    }
    if (_one_report == 0.0) return std::nullopt;
    return (_lead_in + _steps * std::min(_stepped + _one_report, 1.0)) / cost();
}

double PassProgress::done() const {
    if (_decoding) return (_lead_in + _steps) / cost();
    // With weights 2, 6 and 2, half the steps' work gives (2 + 6 * 0.5) / 10 = 0.5.
    if (_denoising) return (_lead_in + _steps * _worked.value_or(_stepped)) / cost();
    return 0.0;
}

}  // namespace tsy::holefill::detail
