#pragma once
// Input frames read from where they lie. A run opens a localisation scope around the reads
// of its encoders; files on this machine's own file systems are read in place, so the scope
// hands every path back as it is. The scope never swallows an error that passes through it.
#include <filesystem>
#include <vector>

namespace tsy::net_localize {

class LocalizedInputs {
public:
    LocalizedInputs() = default;
    LocalizedInputs(const LocalizedInputs&) = delete;
    LocalizedInputs& operator=(const LocalizedInputs&) = delete;

    // The paths to read in place of `frames`, in the same order.
    std::vector<std::filesystem::path> input_frames(const std::vector<std::filesystem::path>& frames) const;
};

// The scope: held for the reads, left when it goes out of scope.
inline LocalizedInputs localized_inputs() { return {}; }

}  // namespace tsy::net_localize
