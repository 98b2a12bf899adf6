#pragma once
// The memo side of the Edge Fix work cache: the frame's work mapping (a string-keyed map of
// values of mixed kinds), the stage keys its entries are stored under, and the opaque
// per-window field cache that the colour squeeze may fill, and the work cache that holds
// one frame's work between calls of the Edge Fix frame.
#include <any>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "backend/bordergrow/despill/despill_apply.h"

#include <opencv2/core.hpp>

namespace tsy::despill_cache {

// A stage key: a JSON array of the values a memo entry depends on. Two keys are equal
// when they hold equal members in the same order; numbers compare by value whatever
// their kind (0 equals 0.0), nested arrays and objects member by member.
bool keys_equal(const Json& a, const Json& b);

// The frame's work mapping. Values are held by value in std::any; the typed accessors
// tell a missing entry from one of another kind.
class WorkMap {
public:
    bool contains(const std::string& key) const { return entries_.count(key) != 0; }
    std::size_t size() const { return entries_.size(); }
    bool empty() const { return entries_.empty(); }
    std::vector<std::string> keys() const;

    // Stores `value` under `key`, replacing whatever was there; answers the stored value.
    template <class T>
    std::decay_t<T>& set(const std::string& key, T&& value) {
        std::any& slot = entries_[key];
        slot = std::forward<T>(value);
        return *std::any_cast<std::decay_t<T>>(&slot);
    }

    // The entry as a T, or null when there is none. An entry of another kind raises
    // TypeError naming the key.
    template <class T>
    T* find(const std::string& key) {
        auto it = entries_.find(key);
        if (it == entries_.end()) return nullptr;
        T* value = std::any_cast<T>(&it->second);
        if (!value) throw TypeError(kind_text(key));
        return value;
    }
    template <class T>
    const T* find(const std::string& key) const {
        return const_cast<WorkMap*>(this)->find<T>(key);
    }

    // The entry as a T; KeyError when there is none, TypeError when of another kind.
    template <class T>
    T& at(const std::string& key) {
        T* value = find<T>(key);
        if (!value) throw KeyError(key);
        return *value;
    }

    // Removes the entry; answers whether there was one.
    bool erase(const std::string& key) { return entries_.erase(key) != 0; }
    void clear() { entries_.clear(); }

private:
    static std::string kind_text(const std::string& key);
    std::map<std::string, std::any> entries_;
};

// What one subject window's squeeze gathers and may reuse: an opaque store that only
// the squeeze reads. Shared by the memo entry and the squeeze, hence handed out by
// shared pointer.
class FieldCache {
public:
    FieldCache();
    WorkMap& store() { return store_; }
    const WorkMap& store() const { return store_; }

private:
    WorkMap store_;
};
using FieldCachePtr = std::shared_ptr<FieldCache>;

// The foreground solve of a window: the solve with the plate written back where the matte
// is empty, the background, and the solver's own answer.
struct SolverRecord {
    cv::Mat fg_win;
    cv::Mat bg_win;
    cv::Mat fg_raw;
};

// One frame's work between calls: the frame's mapping `extra` and keyed slots. A get
// answers nothing unless the slot holds an entry under an equal key (keys_equal), and
// then the very value that was stored; it never computes. Each slot keeps its few latest
// entries (an equal key is replaced). One call at a time uses a cache.
class EdgeExtendWorkCache {
public:
    // How many entries a slot keeps, and the default byte budget of the kept arrays.
    static constexpr std::size_t SLOT_DEPTH = 4;
    static constexpr std::size_t DEFAULT_BUDGET_BYTES = std::size_t{1} << 30;

    explicit EdgeExtendWorkCache(std::size_t budget_bytes = DEFAULT_BUDGET_BYTES);

    WorkMap extra;

    despill_apply::PreparedDespillPtr get_prepared(const Json& key) const;
    void set_prepared(const Json& key, despill_apply::PreparedDespillPtr value);
    std::optional<cv::Mat> get_despilled(const Json& key) const;
    void set_despilled(const Json& key, const cv::Mat& value);
    std::optional<cv::Mat> get_band_width(const Json& key) const;
    void set_band_width(const Json& key, const cv::Mat& value);
    std::optional<cv::Mat> get_alpha_work(const Json& key) const;
    void set_alpha_work(const Json& key, const cv::Mat& value);
    std::optional<SolverRecord> get_solver(const Json& key) const;
    void set_solver(const Json& key, const SolverRecord& value);
    // The body colour projection; an empty std::any stands for a kept none.
    std::optional<std::any> get_rim(const Json& key) const;
    void set_rim(const Json& key, std::any value);
    // The core rebuild's protections.
    std::optional<std::any> get_protect(const Json& key) const;
    void set_protect(const Json& key, std::any value);

    // Empties `extra` and every slot but the prepared despill, which depends on settings
    // alone. Callers set their steering entries of `extra` afterwards.
    void drop_frame();
    // Drops the oldest kept entries (the prepared despill excepted) until the kept arrays
    // fit the budget.
    void _enforce_budget();

    // The bytes of the arrays the slots hold.
    std::size_t kept_bytes() const;
    std::size_t budget_bytes() const { return budget_bytes_; }

private:
    enum Slot { prepared, despilled, band_width, alpha_work, solver, rim, protect, slot_count };
    struct Entry {
        Json key;
        std::any value;
        std::size_t bytes = 0;
        std::uint64_t order = 0;
    };
    const std::any* find(Slot slot, const Json& key) const;
    void store(Slot slot, const Json& key, std::any value, std::size_t bytes);

    std::vector<Entry> slots_[slot_count];
    std::size_t budget_bytes_;
    std::uint64_t next_order_ = 0;
};

}  // namespace tsy::despill_cache
