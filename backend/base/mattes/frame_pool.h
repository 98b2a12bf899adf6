#pragma once
// Per-frame work of the matte review and the trimap brush, spread over a few threads with
// the results kept in item order. The pool lives for one call: it is closed (every thread
// joined) on every way out, and the first failure of any item ends the others at their
// next item and is the one the caller gets (whatever its type, a stop included).
#include <cstddef>
#include <functional>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::frame_pool {

// fn(i) for i in 0..count-1 on at most `workers` threads (at least one, never more than
// `count`); the results in item order. `on_done(done, count)` after each item that
// finished, from the thread that finished it, under a lock (calls never overlap).
std::vector<Json> ordered(std::size_t count, int workers, const std::function<Json(std::size_t)>& fn,
                          const std::function<void(std::size_t done, std::size_t total)>& on_done = {});

// fn(i) on `workers` pool threads while the calling thread hands each result to
// `on_result(i, result)` in item order, as soon as it and every earlier one are there.
// A failure (of an item or of on_result) ends the pool: items not begun are dropped,
// running ones finish, every thread is joined, and the failure reaches the caller.
void ordered_each(std::size_t count, int workers, const std::function<Json(std::size_t)>& fn,
                  const std::function<void(std::size_t, const Json&)>& on_result);

}  // namespace tsy::frame_pool
