#pragma once
// The memo side of the Edge Fix work cache: the frame's work mapping (a string-keyed map of
// values of mixed kinds), the stage keys its entries are stored under, and the opaque
// per-window field cache that the colour squeeze may fill.
#include <any>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"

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

}  // namespace tsy::despill_cache
