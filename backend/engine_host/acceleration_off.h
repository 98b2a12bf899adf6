#pragma once
// What the application learns from its engines about accelerated plans that failed and
// were replaced by the plain ones: every response hands its fallbacks member (or none)
// to received(); the fallbacks reported during this run are kept, in arrival order and
// without repeats, for whoever shows or acts on them.
#include <optional>
#include <vector>

#include "backend/base/core/json.h"

namespace tsy::acceleration_off {

// Takes the fallbacks member of one response: none, null and empty values report
// nothing; a list adds each of its entries, any other value adds itself. A new entry is
// logged once as a warning.
void received(const std::optional<Json>& fallbacks);

// The fallbacks reported so far.
std::vector<Json> reported();

// Forgets them (tests, and a fresh start of the engines).
void clear();

}  // namespace tsy::acceleration_off
