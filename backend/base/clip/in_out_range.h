#pragma once
// The clip's in and out markers: frame indices of the clip, both inclusive, 0-based.
// Kept as read, without conversion or range check, so a project holding an out point before
// its in point still opens; saving such a range and every run over it refuse it
// (`check_order`). The project store keeps it in the clip's metadata and the clip model
// reads it from there, so it lives below both.
#include <cstdint>
#include <string>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"

namespace tsy::in_out_range {

// What a back-to-front range is refused with, naming both of its ends: wherever an in and
// out point are set (the session, the clip, a request), one whose in point lies after its
// out point names no frame, and a run over it would make nothing.
inline std::string reversed_range_message(std::int64_t in_point, std::int64_t out_point) {
    return "the in point " + std::to_string(in_point) + " lies after the out point " + std::to_string(out_point) +
           ": set the in point at or before the out point";
}

inline void refuse_reversed(std::int64_t in_point, std::int64_t out_point) {
    if (in_point > out_point) throw ValueError(reversed_range_message(in_point, out_point));
}

struct InOutRange {
    std::int64_t in_point = 0;
    std::int64_t out_point = 0;

    // Both end frames count: out_point - in_point + 1 (an inverted range gives 0 or less).
    std::int64_t frame_count() const { return out_point - in_point + 1; }
    bool contains(std::int64_t index) const { return in_point <= index && index <= out_point; }

    Json to_dict() const {
        Json d = Json::object();
        d["in_point"] = in_point;
        d["out_point"] = out_point;
        return d;
    }

    // KeyError when "in_point" or "out_point" is absent; TypeError when `d` is not an
    // object or a value is not an integer.
    static InOutRange from_dict(const Json& d) {
        if (!d.is_object()) throw TypeError("in/out range must be an object, not " + std::string(d.type_name()));
        return InOutRange{.in_point = field(d, "in_point"), .out_point = field(d, "out_point")};
    }

    // ValueError naming both ends when the range runs back to front.
    void check_order() const { refuse_reversed(in_point, out_point); }

    bool operator==(const InOutRange&) const = default;

private:
    static std::int64_t field(const Json& d, const char* key) {
        auto it = d.find(key);
        if (it == d.end()) throw KeyError(key);
        if (!it->is_number_integer()) throw TypeError(std::string(key) + " must be an integer");
        return it->get<std::int64_t>();
    }
};

}  // namespace tsy::in_out_range
