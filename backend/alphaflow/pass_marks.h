#pragma once
// The marks one layer pass leaves on the job's frame timeline: the range of frames it
// works on (lit), the frame it has reached (the tick), and the frames a piece of work
// wrote (filled on the layer's row). One instance serves one pass over one layer; its
// calls never overlap (they come from the pass and from the callbacks of the request the
// pass waits on).
#include <cstdint>
#include <optional>
#include <vector>

#include "backend/alphaflow/alphaflow.h"
#include "backend/base/core/json.h"

namespace tsy::alphaflow::detail {

class PassMarks {
public:
    // `layer_id` and every present entry of `indices` (the timeline index of the pass's
    // frame at each position, null where it has none) are converted to whole numbers; a
    // failed conversion is raised. Null or an empty list gives no entries.
    PassMarks(ProgressContext& ctx, const Json& layer_id, const Json& indices);

    // The entry at `position`, none outside 0..size-1 or for a position that is no number.
    std::optional<std::int64_t> _index(const Json& position) const;
    // The run finished `done` frames: ticks the last of them when the count grew.
    void reached(const Json& done);
    // A stage after the run is done/total through: ticks the present entry in proportion.
    void stage(const Json& done, const Json& total);
    // Lights the range of all present entries.
    void span();
    // One piece report of the host: "written" positions filled, "at" ticked, "window" lit
    // (or cleared when it holds no frame), in that order.
    void piece(const Json& data);
    // Clears the lit range, once.
    void end();

private:
    std::vector<std::int64_t> present() const;

    ProgressContext& _ctx;
    std::int64_t _layer;
    std::vector<std::optional<std::int64_t>> _indices;
    std::int64_t _done = 0;
    bool _lit = false;
};

}  // namespace tsy::alphaflow::detail
