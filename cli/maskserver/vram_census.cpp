/*
 * Measures card memory in two ways: the allocator's own totals, and a census that adds up the
 * tensors a walk reports. The walk pushes each tensor into a visitor, which drops repeats by
 * storage address and files the size under an owner; totals, sorting and formatting follow once
 * the walk has returned. The text is built apart from the writing, so the census itself needs
 * neither the switch nor a card, just a walk and a predicate.
 */
#include "cli/maskserver/vram_census.h"

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <torch/types.h>

#include "backend/base/gpu/device_probe.h"
#include "cli/maskserver/diagnostics.h"
#include "cli/maskserver/server.h"

namespace tsy::maskserver {

namespace {
constexpr double GiB = 1073741824.0;
constexpr double MiB = 1048576.0;
constexpr std::size_t LISTED_OWNERS = 8;
}  // namespace

void log_vram(const std::string& label) {
    auto probe = device_probe::probe();
    if (!probe->cuda_available()) return;
    const int device = probe->current_device();
    const double allocated = static_cast<double>(probe->memory_allocated(device)) / GiB;
    const double reserved = static_cast<double>(probe->memory_reserved(device)) / GiB;
    debug(fmt::format("[VRAM] {}: allocated={:.2f}GB reserved={:.2f}GB", label, allocated, reserved));
}

std::vector<std::string> census_lines(const std::string& label, const CensusWalk& walk,
                                      const std::function<bool(const at::Tensor&)>& on_card) {
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> lines;
    try {
        // Owners in the order they were first met, each with the sizes attributed to it.
        std::vector<std::pair<std::string, std::vector<std::int64_t>>> owners;
        std::unordered_set<const void*> seen;
        walk([&](const std::string& owner, const at::Tensor& tensor) {
            const void* storage = nullptr;
            // Reading a tensor may throw, as a sparse one does when asked for its storage; the
            // catch costs that tensor alone and the walk goes on.
            try {
                if (!tensor.defined() || !on_card(tensor)) return;
                storage = tensor.storage().data();
            } catch (const std::exception&) {
                return;  // an object that cannot be read is passed over
            }
            // Tensors with a null data address share one key, so only the first of them is
            // counted.
            if (!seen.insert(storage).second) return;
            // This is the size of the tensor met first, not of its whole storage: a view of 10
            // four-byte elements over a storage of 1000 adds 40 bytes.
            const std::int64_t bytes = tensor.numel() * static_cast<std::int64_t>(tensor.element_size());
            auto it = std::find_if(owners.begin(), owners.end(), [&](const auto& o) { return o.first == owner; });
            if (it == owners.end()) {
                owners.emplace_back(owner, std::vector<std::int64_t>{});
                // Appending may move the vector's elements, so the iterator is taken afresh.
                it = std::prev(owners.end());
            }
            it->second.push_back(bytes);
        });
        auto sum = [](const std::vector<std::int64_t>& sizes) {
            std::int64_t s = 0;
            for (auto b : sizes) s += b;
            return s;
        };
        std::int64_t total = 0;
        for (const auto& [name, sizes] : owners) total += sum(sizes);
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // Made only after the walk, so a walk that throws leaves the failure line alone. The total
        // covers every owner, including those the list below cuts off.
        lines.push_back(fmt::format("[VRAM CENSUS] {}: {:.2f}GB live in {} tensor(s), took {:.2f}s", label,
                                    static_cast<double>(total) / GiB, seen.size(), took));
        // Stable, so owners of equal size stay in the order they were met.
        std::stable_sort(owners.begin(), owners.end(),
                         [&](const auto& a, const auto& b) { return sum(a.second) > sum(b.second); });
        for (std::size_t i = 0; i < owners.size() && i < LISTED_OWNERS; ++i) {
            const auto& [name, sizes] = owners[i];
            lines.push_back(fmt::format("[VRAM CENSUS]   {:<34} {:9.1f} MB  x{}", name,
                                        static_cast<double>(sum(sizes)) / MiB, sizes.size()));
        }
    } catch (const std::exception& e) {
        lines.push_back(std::string("[VRAM CENSUS] failed: ") + e.what());
    }
    return lines;
}

void log_vram_census(const std::string& label, const CensusWalk& walk) {
    // Tested first, so that with the switch off the device is not even probed.
    if (!module_state().settings.VRAM_CENSUS) return;
    if (!device_probe::probe()->cuda_available()) return;
    for (const auto& line : census_lines(label, walk, [](const at::Tensor& t) { return t.is_cuda(); }))
        debug(line);
}

}  // namespace tsy::maskserver
