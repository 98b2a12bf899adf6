#pragma once
// A cache of at most max_size entries keyed by text, which drops its least recently used
// entry when it overflows. Values are of any type (an encoder state, text features); an
// empty std::any stands for a stored none. No lock: the server's command thread is its
// only user.
#include <any>
#include <cstdint>
#include <map>
#include <string>
#include <utility>

namespace tsy::maskserver {

class LRUCache {
public:
    explicit LRUCache(std::int64_t max_size = 5) : _max_size(max_size) {}

    // The value under `key` (a use of it), or an empty std::any when there is no entry.
    std::any get(const std::string& key);
    // Stores `value` under `key` as the most recent entry, then drops the least recently
    // used entries beyond max_size, one diagnostic line each.
    void put(const std::string& key, std::any value);
    // Drops every entry; the use count goes on where it was.
    void invalidate();

    std::size_t size() const { return _cache.size(); }
    // Every entry's key and value, in key order, without marking a use (the memory census).
    template <class F>
    void each(F&& visit) const {
        for (const auto& [key, entry] : _cache) visit(key, entry.second);
    }
    bool contains(const std::string& key) const { return _cache.count(key) > 0; }
    std::int64_t max_size() const { return _max_size; }
    std::int64_t counter() const { return _counter; }

private:
    std::int64_t _max_size;
    std::map<std::string, std::pair<std::int64_t, std::any>> _cache;
    std::int64_t _counter = 0;
};

}  // namespace tsy::maskserver
