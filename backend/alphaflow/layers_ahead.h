#pragma once
// The layer read-ahead of a per-object matting pass: one background thread,
// "matte-read-ahead", analyses the pass's layers in order (reads and summarises their
// masks) at most `depth` layers ahead of the pass, and the pass takes the pairs (layer,
// record) in order, waiting only where the next record is not there yet.
//
//     auto ahead = _layers_ahead(candidates, analyse);   // the reader starts at once
//     for (auto& [layer, record] : *ahead) ...             // leaving the scope stops it
//
// Leaving the scope, by any road, stops the reader: it starts no further item, and an
// analysis under way ends at its next stop check with LookaheadStopped, which nobody
// receives. The reader is waited for at most READER_JOIN_TIMEOUT seconds; a reader still
// running then is left behind with one warning, and ends by itself after its analysis.
// It co-owns the read-ahead, so nothing it touches goes away under it. An analysis must
// therefore write nothing that the pass, or a later pass, reads.
//
// A failure of `analyse` is kept and raised, unchanged, when the pass reaches that item;
// no later item is analysed.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

#include "backend/alphaflow/alphaflow.h"
#include "backend/alphaflow/summarise.h"

namespace tsy::alphaflow {

namespace detail {

// The pass no longer wants the item being read.
class LookaheadStopped : public std::exception {
public:
    const char* what() const noexcept override { return "the matting pass no longer wants this layer"; }
};

// Names the calling thread "matte-read-ahead" (cut to the system's limit).
void name_reader_thread();
// The warning of a reader left behind at the end of a pass.
void warn_reader_left_behind();

template <class Item, class Record>
class LayersAhead : public std::enable_shared_from_this<LayersAhead<Item, Record>> {
public:
    using Analyse = std::function<Record(const Item&, const StopCheck&)>;
    using Pair = std::pair<Item, Record>;

    // Holds its own copy of the items. `depth` (at least 1) bounds how many items may be
    // analysed or under analysis and not yet handed out. The thread is not started here.
    static std::shared_ptr<LayersAhead> make(std::vector<Item> items, Analyse analyse, std::size_t depth) {
        return std::shared_ptr<LayersAhead>(new LayersAhead(std::move(items), std::move(analyse), depth));
    }

    LayersAhead(const LayersAhead&) = delete;
    LayersAhead& operator=(const LayersAhead&) = delete;

    ~LayersAhead() {
        // Only reached once the reader let go of its share; it may be the reader itself.
        if (_thread.joinable()) {
            if (_thread.get_id() == std::this_thread::get_id()) _thread.detach();
            else _thread.join();
        }
    }

    // Raises LookaheadStopped once the read-ahead was closed. The reader hands it to
    // `analyse` as its stop check.
    void _should_stop() const {
        if (_stop) throw LookaheadStopped();
    }

    // Starts the reader thread; its failure to start reaches the caller.
    void start() {
        auto self = this->shared_from_this();
        _thread = std::thread([self] { self->_run(); });
        _started = true;
    }

    // The next pair, in item order, waiting for its record; none after the last item.
    // Raises the item's analysis failure at its turn.
    std::optional<Pair> next() {
        if (_consumed >= _items.size()) return std::nullopt;
        const std::size_t index = _consumed;
        Entry entry;
        {
            std::unique_lock<std::mutex> lock(_mutex);
            _cond.wait(lock, [&] { return _done.count(index) != 0; });
            auto hit = _done.find(index);
            entry = std::move(hit->second);
            _done.erase(hit);
            _taken = index + 1;
            _cond.notify_all();
        }
        _consumed = index + 1;
        if (entry.error) {
            _consumed = _items.size();  // the iteration ends with the failure
            std::rethrow_exception(entry.error);
        }
        return Pair(_items[index], std::move(*entry.record));
    }

    // The pair of the next item to be handed out when its record is there already, else
    // none (also while that item's entry is a failure). Never waits, removes nothing, and
    // may be called from any thread.
    std::optional<Pair> ready_next() const {
        std::size_t position = 0;
        std::optional<Record> record;
        {
            std::lock_guard<std::mutex> lock(_mutex);
            position = _taken;
            const auto hit = _done.find(position);
            if (hit == _done.end() || !hit->second.record) return std::nullopt;
            record = *hit->second.record;
        }
        return Pair(_items[position], std::move(*record));
    }

    // Stops the reader and waits for it at most READER_JOIN_TIMEOUT seconds.
    void _close() {
        std::unique_lock<std::mutex> lock(_mutex);
        _stop = true;
        _cond.notify_all();
        if (!_started || !_thread.joinable()) return;
        const bool ended = _cond.wait_for(lock, std::chrono::duration<double>(READER_JOIN_TIMEOUT),
                                          [&] { return _finished; });
        lock.unlock();
        if (ended) {
            _thread.join();
        } else {
            warn_reader_left_behind();
            _thread.detach();
        }
    }

    // Iteration over next(); each read-ahead is iterated once.
    class iterator {
    public:
        using iterator_category = std::input_iterator_tag;
        using value_type = Pair;
        using difference_type = std::ptrdiff_t;
        using pointer = Pair*;
        using reference = Pair&;

        iterator() = default;
        explicit iterator(LayersAhead* owner) : owner_(owner) { advance(); }
        Pair& operator*() { return *current_; }
        Pair* operator->() { return &*current_; }
        iterator& operator++() {
            advance();
            return *this;
        }
        bool operator==(const iterator& other) const { return !current_ && !other.current_; }

    private:
        void advance() {
            current_.reset();
            if (owner_) current_ = owner_->next();
        }
        LayersAhead* owner_ = nullptr;
        std::optional<Pair> current_{};
    };
    iterator begin() { return iterator(this); }
    iterator end() { return iterator(); }

private:
    struct Entry {
        std::optional<Record> record{};
        std::exception_ptr error{};
    };

    LayersAhead(std::vector<Item> items, Analyse analyse, std::size_t depth)
        : _items(std::move(items)), _analyse(std::move(analyse)), _depth(depth) {}

    void _run() {
        name_reader_thread();
        const StopCheck should_stop = [this] { _should_stop(); };
        for (std::size_t index = 0; index < _items.size(); ++index) {
            Entry entry;
            try {
                {
                    std::unique_lock<std::mutex> lock(_mutex);
                    _cond.wait(lock, [&] { return _stop || index - _taken < _depth; });
                }
                if (_stop) break;
                entry.record.emplace(_analyse(_items[index], should_stop));
            } catch (...) {
                // Whatever the analysis raised (a stop, a cancellation, a bad mask) is the
                // item's to raise at its turn; nothing leaves the thread.
                entry.error = std::current_exception();
            }
            const bool failed = static_cast<bool>(entry.error);
            {
                std::lock_guard<std::mutex> lock(_mutex);
                _done.emplace(index, std::move(entry));
                _cond.notify_all();
            }
            if (failed) break;
        }
        std::lock_guard<std::mutex> lock(_mutex);
        _finished = true;
        _cond.notify_all();
    }

    const std::vector<Item> _items;
    const Analyse _analyse;
    const std::size_t _depth;
    std::atomic<bool> _stop{false};
    mutable std::mutex _mutex;
    mutable std::condition_variable _cond;
    std::map<std::size_t, Entry> _done;  // guarded by _mutex
    std::size_t _taken = 0;              // guarded by _mutex
    bool _finished = false;              // guarded by _mutex: the reader has ended
    std::size_t _consumed = 0;           // the consumer's own count
    bool _started = false;
    std::thread _thread;
};

// The scope of one read-ahead: leaving it closes the read-ahead once.
template <class Item, class Record>
class LayersAheadScope {
public:
    explicit LayersAheadScope(std::shared_ptr<LayersAhead<Item, Record>> ahead) : ahead_(std::move(ahead)) {}
    LayersAheadScope(const LayersAheadScope&) = delete;
    LayersAheadScope& operator=(const LayersAheadScope&) = delete;
    ~LayersAheadScope() {
        // Runs while a failure of the pass may be on its way out: it must not add one.
        try {
            ahead_->_close();
        } catch (...) {
        }
    }
    LayersAhead<Item, Record>& operator*() const { return *ahead_; }
    LayersAhead<Item, Record>* operator->() const { return ahead_.get(); }

private:
    std::shared_ptr<LayersAhead<Item, Record>> ahead_;
};

}  // namespace detail

// Builds the read-ahead over a copy of `items` and starts its reader; the scope's value is
// the read-ahead. `analyse(item, should_stop)` gives an item's record; it runs on the
// reader thread and should call should_stop between long steps.
template <class Item, class F>
auto _layers_ahead(std::vector<Item> items, F analyse, std::size_t depth = 2) {
    using Record = std::decay_t<std::invoke_result_t<F&, const Item&, const StopCheck&>>;
    auto ahead = detail::LayersAhead<Item, Record>::make(std::move(items), std::move(analyse), depth);
    ahead->start();
    return detail::LayersAheadScope<Item, Record>(std::move(ahead));
}

}  // namespace tsy::alphaflow
