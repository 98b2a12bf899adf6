#pragma once
// Writes under a folder that a hold across hosts guards commit only while the hold is still
// this process's own. A farm run holds its project through a claim and a lease that
// another host takes over once the run stood still past its lease (its host frozen, its
// mount stalled); woken, the run must not put a file of its stale work over what the
// host that took over made. So the run fences its project folder for as long as it runs,
// and every publishing rename of the atomic writes (atomic_io, held folders, the checked
// copy, the renames that never replace) asks the fence right before it renames a file
// under that folder: a fence found lost raises Fenced, the writer removes its temporary
// file and the target stays as the new holder left it.
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace tsy::publish_fence {

// A write refused because the hold guarding its folder is no longer this process's.
class Fenced : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Why the hold is lost ("" while it is held): asked right before each publishing rename.
using HoldCheck = std::function<std::string()>;

// Fences the folder `root` (and all under it) with `lost` for the object's life. A hold
// found lost once stays lost.
class Scope {
public:
    Scope(const std::filesystem::path& root, HoldCheck lost);
    ~Scope();
    Scope(const Scope&) = delete;
    Scope& operator=(const Scope&) = delete;

private:
    unsigned long id_ = 0;
};

// Why a write to `target` may not be published now: the reason of the fence over it that
// is lost; none when no fence covers it or its hold is still held.
std::optional<std::string> lost(const std::filesystem::path& target);

// Raises Fenced, naming `target` and the reason, when lost(target) says so. Called right
// before each rename that publishes a file; costs one atomic read while nothing is fenced.
void check(const std::filesystem::path& target);

}  // namespace tsy::publish_fence
