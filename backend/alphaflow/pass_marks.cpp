/*
 * Turns the progress reports of a pass into run-frame and track-window emits on a ProgressContext.
 * Reports speak in positions or counts; _indices translates them to timeline indices, and a
 * position without one emits nothing. _done keeps the tick of reached from moving back, and _lit
 * remembers that span or piece lit a window, so that end clears it once.
 */
#include "backend/alphaflow/pass_marks.h"

#include <algorithm>

#include "backend/base/core/values.h"

namespace tsy::alphaflow::detail {

PassMarks::PassMarks(ProgressContext& ctx, const Json& layer_id, const Json& indices)
    : _ctx(ctx), _layer(values::to_int(layer_id)) {
    if (indices.is_null()) return;
    if (!indices.is_array()) throw TypeError("timeline indices must be a list, not " + std::string(indices.type_name()));
    // A null entry keeps its slot, so offsets stay equal to positions: in [5, null, 7], position 2
    // is still index 7.
    for (const Json& v : indices) _indices.push_back(v.is_null() ? std::nullopt : std::optional(values::to_int(v)));
}

std::optional<std::int64_t> PassMarks::_index(const Json& position) const {
    const auto p = values::try_int(position);
    if (!p || *p < 0 || *p >= static_cast<std::int64_t>(_indices.size())) return std::nullopt;
    return _indices[static_cast<std::size_t>(*p)];
}

std::vector<std::int64_t> PassMarks::present() const {
    std::vector<std::int64_t> out;
    for (const auto& i : _indices)
        if (i) out.push_back(*i);
    return out;
}

void PassMarks::reached(const Json& done) {
    const auto d = values::try_int(done);
    if (!d) return;
    const std::int64_t count = std::clamp<std::int64_t>(*d, 0, static_cast<std::int64_t>(_indices.size()));
    if (count <= _done) return;
    // Stored before the entry is looked at, so a count that lands on a null entry still blocks a
    // later, lower one.
    _done = count;
    const auto& last = _indices[static_cast<std::size_t>(count - 1)];
    if (!last) return;
    _ctx.emit_run_frame(_layer, *last, false);
}

void PassMarks::stage(const Json& done, const Json& total) {
    const auto entries = present();
    const auto d = values::try_int(done);
    const auto t = values::try_int(total);
    if (!d || !t) return;
    const auto n = static_cast<std::int64_t>(entries.size());
    // A total of 0 would divide by zero below, and a done of 0 would give the offset -1.
    if (n == 0 || *t <= 0 || *d <= 0) return;
    // Rounds up, so the first progress already ticks an entry, and a done above total stays on the
    // last one. With 4 entries, 3 of 10 gives (12 + 9) / 10 = 2, the second entry.
    const std::int64_t at = std::min(n, (*d * n + *t - 1) / *t);
    _ctx.emit_run_frame(_layer, entries[static_cast<std::size_t>(at - 1)], false);
}

void PassMarks::span() {
    const auto entries = present();
    if (entries.empty()) return;
    const auto [lo, hi] = std::minmax_element(entries.begin(), entries.end());
    _ctx.emit_track_window(_layer, *lo, *hi);
    _lit = true;
}

void PassMarks::piece(const Json& data) {
    const Json report = data.is_object() ? data : Json::object();
    if (auto w = report.find("written"); w != report.end() && w->is_array() && !w->empty()) {
        for (const Json& position : *w)
            if (auto index = _index(position)) _ctx.emit_run_frame(_layer, *index, true);
    }
    if (auto at = report.find("at"); at != report.end()) {
        if (auto index = _index(*at)) _ctx.emit_run_frame(_layer, *index, false);
    }
    auto window = report.find("window");
    if (window == report.end()) return;
    std::vector<std::int64_t> frames;
    if (window->is_array() && window->size() == 2) {
        const std::int64_t first = values::to_int((*window)[0]);
        const std::int64_t last = values::to_int((*window)[1]);
        // Both bounds are inclusive positions. With 5 entries, [-2, 9] becomes 0..4; reversed
        // bounds run the loop zero times.
        const std::int64_t lo = std::max<std::int64_t>(first, 0);
        const std::int64_t hi = std::min<std::int64_t>(last, static_cast<std::int64_t>(_indices.size()) - 1);
        for (std::int64_t p = lo; p <= hi; ++p)
            if (auto index = _indices[static_cast<std::size_t>(p)]) frames.push_back(*index);
    }
    // A null window, one without exactly two bounds or one over null entries only clears the
    // light; a report lacking the key returned earlier and leaves it as it was.
    if (frames.empty()) {
        end();
        return;
    }
    const auto [lo, hi] = std::minmax_element(frames.begin(), frames.end());
    _ctx.emit_track_window(_layer, *lo, *hi);
    _lit = true;
}

void PassMarks::end() {
    if (!_lit) return;
    _ctx.emit_track_window(_layer, -1, -1);
    _lit = false;
}

}  // namespace tsy::alphaflow::detail
