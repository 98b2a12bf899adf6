/*
 * Computes the module's derived constants when the library loads, keeps the process-wide table of
 * prepared despills, and settles which colour transfer a plate uses. The table's entries and keys
 * change together under one mutex, so the same position in both lists belongs to the same
 * preparation. The encoding functions keep no state between calls.
 */
#include "backend/bordergrow/setup.h"

#include <cctype>
#include <cmath>
#include <vector>

#include "backend/base/clip/import_recipe.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "backend/bordergrow/matte_measures.h"
#include "backend/project/clip_meta.h"

namespace tsy::bordergrow {

namespace detail {

// Computed when the library loads, in this order; a failure here fails the load.
const double GRID_BAND_PX = _one_pixel_band_px();
const double PLATE_QUANTUM = std::sqrt(3.0) / 255.0;
// Must stay after PLATE_QUANTUM, which it reads: 12 times sqrt(3) / 255 is about 0.0815.
// MODEL_FITS comes to about 0.0272 the same way.
const double SEPARATION_FLOOR = TRUST_CODE_VALUES[1] * PLATE_QUANTUM;
const double MODEL_FITS = TRUST_CODE_VALUES[0] * PLATE_QUANTUM;
const double REACH_WEIGHT = std::exp(-4.5);

PreparedDespillTable PREPARED_DESPILL;

despill_apply::PreparedDespillPtr PreparedDespillTable::lookup(const Json& key) const {
    const std::string text = json::dumps(key);
    std::lock_guard<std::mutex> lock(mutex_);
    for (const auto& [k, v] : entries_)
        if (k == text) return v;
    return nullptr;
}

void PreparedDespillTable::insert(const Json& key, despill_apply::PreparedDespillPtr value) {
    const std::string text = json::dumps(key);
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& [k, v] : entries_)
        if (k == text) {
            // keys_ needs no change here: the equal key is already listed at this position.
            v = std::move(value);
            return;
        }
    entries_.emplace_back(text, std::move(value));
    keys_.push_back(key);
    // A ninth key drops the front of both lists; erasing from one alone would shift keys() against
    // the entries.
    while (entries_.size() > CAPACITY) {
        entries_.erase(entries_.begin());
        keys_.erase(keys_.begin());
    }
}

std::size_t PreparedDespillTable::size() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return entries_.size();
}

std::vector<Json> PreparedDespillTable::keys() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return keys_;
}

void PreparedDespillTable::clear() {
    std::lock_guard<std::mutex> lock(mutex_);
    entries_.clear();
    keys_.clear();
}

}  // namespace detail

logging::Logger& logger() {
    static logging::Logger log = logging::get_logger("backend.bordergrow");
    return log;
}

std::string transfer_for(const Json& plate_encoding) {
    std::string name = values::truthy(plate_encoding) ? values::str(plate_encoding) : "srgb";
    // The cast is needed because tolower is undefined for negative char values. "SRGB" becomes
    // "srgb", while " srgb" keeps its space and so does not match it.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view known : PLATE_ENCODINGS)
        if (name == known) return name;
    std::vector<Json> known;
    for (std::string_view n : PLATE_ENCODINGS) known.emplace_back(std::string(n));
    throw RuzevuzidError("unknown plate_encoding " + values::repr(plate_encoding) + " (known: " +
                         values::tuple_repr(known) + ")");
}

std::string master_encoding(const std::filesystem::path& clip_root) {
    const import_recipe::ImportRecipe recipe = project::load_import_recipe(clip_root);
    return recipe.float_transfer == import_recipe::TRANSFER_CLAMP ? "linear" : "srgb";
}

}  // namespace tsy::bordergrow
