/*
 * Tracks recency with stamps from one rising counter: get and put both give an entry the newest
 * stamp, and put scans all entries for the lowest one to evict.
 */
#include "cli/maskserver/lru_cache.h"

#include "cli/maskserver/diagnostics.h"

namespace tsy::maskserver {

std::any LRUCache::get(const std::string& key) {
    auto it = _cache.find(key);
    if (it == _cache.end()) return {};
    ++_counter;
    it->second.first = _counter;
    return it->second.second;
}

void LRUCache::put(const std::string& key, std::any value) {
    ++_counter;
    _cache[key] = {_counter, std::move(value)};
    // A max_size of 0 drops even the entry just stored; the empty check ends the loop for a
    // negative one.
    while (static_cast<std::int64_t>(_cache.size()) > _max_size && !_cache.empty()) {
        auto oldest = _cache.begin();
        for (auto it = _cache.begin(); it != _cache.end(); ++it)
            if (it->second.first < oldest->second.first) oldest = it;
        const std::string oldest_key = oldest->first;
        _cache.erase(oldest);
        debug("[CACHE] Evicted key=" + oldest_key + ", size=" + std::to_string(_cache.size()));
    }
}

void LRUCache::invalidate() {
    const std::size_t count = _cache.size();
    _cache.clear();
    debug("[CACHE] Cleared all (" + std::to_string(count) + " entries)");
}

}  // namespace tsy::maskserver
