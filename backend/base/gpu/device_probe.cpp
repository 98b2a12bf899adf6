/*
 * Holds the process's current probe in one mutex-guarded pointer and computes the answers of the
 * scripted probe. Callers take a shared copy through probe(), while set_probe() swaps in another
 * and hands back the old one for a scope to reinstall. Where a FakeProbe method has a failure
 * switch, it tests that before answering. The fake's own mutex guards only the recorded caps and
 * TF32 switches; its plain settings carry no lock.
 */
#include "backend/base/gpu/device_probe.h"

#include "backend/base/core/errors.h"

namespace tsy::device_probe {

DeviceProbe::~DeviceProbe() = default;

void CpuProbe::set_per_process_memory_fraction(double, int) {
    throw EngineError("this build has no CUDA support: no memory fraction can be set");
}

namespace {

std::mutex& probe_mutex() {
    static std::mutex m;
    return m;
}

std::shared_ptr<DeviceProbe>& current() {
    static std::shared_ptr<DeviceProbe> p = std::make_shared<CpuProbe>();
    return p;
}

}  // namespace

std::shared_ptr<DeviceProbe> probe() {
    std::lock_guard<std::mutex> lock(probe_mutex());
    // The returned copy shares ownership, so a caller's probe outlives a replacement made
    // meanwhile.
    return current();
}

std::shared_ptr<DeviceProbe> set_probe(std::shared_ptr<DeviceProbe> p) {
    // Replacing null here keeps current() non-null, which lets callers use probe() without a
    // check.
    if (!p) p = std::make_shared<CpuProbe>();
    std::lock_guard<std::mutex> lock(probe_mutex());
    std::swap(current(), p);
    return p;
}

bool FakeProbe::cuda_available() {
    // Counted before the failure test, so queries that raise count too.
    ++cuda_queries;
    if (fail_cuda_query) throw EngineError("CUDA availability query failed");
    return cuda;
}

void FakeProbe::set_per_process_memory_fraction(double fraction, int device) {
    if (fail_memory_fraction) throw EngineError("cannot set the memory fraction");
    std::lock_guard<std::mutex> lock(mutex_);
    fractions_.emplace_back(fraction, device);
}

double FakeProbe::memory_fraction(int) {
    std::lock_guard<std::mutex> lock(mutex_);
    // The device is ignored: after caps of 0.5 on device 0 and 0.8 on device 1, either one reads
    // 0.8.
    return fractions_.empty() ? fraction : fractions_.back().first;
}

std::optional<MemoryInfo> FakeProbe::mem_get_info(int) {
    ++mem_info_queries;
    if (fail_mem_info) throw EngineError("CUDA memory query failed");
    if (!cuda) return std::nullopt;
    return MemoryInfo{free_bytes, total_bytes};
}

std::uint64_t FakeProbe::max_memory_allocated(int) {
    if (fail_stats) throw EngineError("CUDA memory statistics failed");
    return cuda ? peak_allocated_bytes : 0;
}

void FakeProbe::reset_peak_memory_stats(int) {
    if (fail_stats) throw EngineError("CUDA memory statistics failed");
    ++peak_resets;
    // The peak restarts at what is held now, not at zero: peak 10 with 4 allocated reads 4
    // afterwards.
    peak_allocated_bytes = allocated_bytes;
}

std::map<std::string, std::int64_t> FakeProbe::memory_stats(int) {
    if (fail_stats) throw EngineError("CUDA memory statistics failed");
    if (!cuda) return {};
    return stats;
}

std::optional<std::uint64_t> FakeProbe::device_total_memory(int) {
    if (fail_properties) throw EngineError("CUDA device properties failed");
    if (!cuda) return std::nullopt;
    return properties_total;
}

void FakeProbe::allow_tf32_matmul(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    tf32_.emplace_back("matmul", on);
}

void FakeProbe::allow_tf32_cudnn(bool on) {
    std::lock_guard<std::mutex> lock(mutex_);
    tf32_.emplace_back("cudnn", on);
}

std::vector<std::pair<std::string, bool>> FakeProbe::tf32_switches() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return tf32_;
}

std::vector<std::pair<double, int>> FakeProbe::fractions() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return fractions_;
}

std::optional<std::pair<int, int>> FakeProbe::compute_capability(int) {
    if (fail_capability) throw EngineError("compute capability query failed");
    if (!cuda || devices <= 0) return std::nullopt;
    return capability;
}

}  // namespace tsy::device_probe
