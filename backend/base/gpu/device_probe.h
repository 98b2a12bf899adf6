#pragma once
// The one door to the compute device: whether GPU compute exists, the card's memory, the
// process's share of it and its cached allocations. Every device and CUDA memory question
// of the back end goes through the process's current probe.
//
// A build without CUDA (TESSALY_WITH_CUDA off) installs the CPU probe: the tensor
// library counts as present, no CUDA and no MPS device exist, and every memory reading
// is unavailable. A CUDA build installs its own probe from the module that links the
// tensor library (set_probe at start-up), which keeps this library free of its headers.
// Tests install a FakeProbe to reach the GPU paths on a machine without a card.
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tsy::device_probe {

struct MemoryInfo {
    std::uint64_t free_bytes = 0;
    std::uint64_t total_bytes = 0;
};

class DeviceProbe {
public:
    virtual ~DeviceProbe();

    // Whether this build carries CUDA support at all.
    virtual bool cuda_compiled() const = 0;
    // Whether the tensor library can be used by this process.
    virtual bool tensor_library_available() = 0;
    virtual bool cuda_available() = 0;
    virtual bool mps_available() = 0;
    virtual int cuda_device_count() = 0;
    // Caps the memory this process's allocator may take on `device` at `fraction` of the
    // device's total. Raises when the cap cannot be set.
    virtual void set_per_process_memory_fraction(double fraction, int device) = 0;
    // Bytes this process's allocator holds in tensors on `device`.
    virtual std::uint64_t memory_allocated(int device) = 0;
    // Free and total memory of `device`; none without CUDA.
    virtual std::optional<MemoryInfo> mem_get_info(int device) = 0;
    // Whether this process has made a CUDA context.
    virtual bool has_cuda_context() = 0;
    // Hands the allocator's cached, unused device memory back to the driver.
    virtual void empty_cache() = 0;

    // Allocator and device readings of the model servers. Without CUDA there is nothing to
    // read: the defaults answer as a probe without a device does.
    // The device the tensor library works on by default.
    virtual int current_device() { return 0; }
    // Bytes the caching allocator holds from the driver on `device`, in tensors or cached.
    virtual std::uint64_t memory_reserved(int) { return 0; }
    // The share of `device`'s total the allocator may take (the last cap set; 1 uncapped).
    virtual double memory_fraction(int) { return 1.0; }
    // The most bytes held in tensors on `device` since the peaks were last reset.
    virtual std::uint64_t max_memory_allocated(int) { return 0; }
    // Starts the allocator's peak readings afresh from the present values.
    virtual void reset_peak_memory_stats(int) {}
    // The allocator's statistics by name ("reserved_bytes.all.peak", ...); empty without CUDA.
    virtual std::map<std::string, std::int64_t> memory_stats(int) { return {}; }
    // The total memory that `device`'s properties give; none without CUDA. Raises when the
    // properties cannot be read.
    virtual std::optional<std::uint64_t> device_total_memory(int) { return std::nullopt; }
    // Waits until the device has finished all work queued so far.
    virtual void synchronize() {}
    // The TF32 switches: tensor-float arithmetic for matrix products and for cuDNN.
    virtual void allow_tf32_matmul(bool) {}
    virtual void allow_tf32_cudnn(bool) {}
    // The CUDA compute capability (major, minor) of `device`; none without CUDA. Raises
    // when the device cannot be asked.
    virtual std::optional<std::pair<int, int>> compute_capability(int) { return std::nullopt; }
};

// The probe of a build without CUDA.
class CpuProbe : public DeviceProbe {
public:
    bool cuda_compiled() const override { return false; }
    bool tensor_library_available() override { return true; }
    bool cuda_available() override { return false; }
    bool mps_available() override { return false; }
    int cuda_device_count() override { return 0; }
    void set_per_process_memory_fraction(double fraction, int device) override;
    std::uint64_t memory_allocated(int) override { return 0; }
    std::optional<MemoryInfo> mem_get_info(int) override { return std::nullopt; }
    bool has_cuda_context() override { return false; }
    void empty_cache() override {}
};

// The process's current probe (the CPU probe until another is installed). Thread-safe.
std::shared_ptr<DeviceProbe> probe();
// Installs `p` (null puts the default back) and answers the probe it replaced.
std::shared_ptr<DeviceProbe> set_probe(std::shared_ptr<DeviceProbe> p);

// Installs a probe for the life of a scope, then puts the previous one back.
class ScopedProbe {
public:
    explicit ScopedProbe(std::shared_ptr<DeviceProbe> p) : previous_(set_probe(std::move(p))) {}
    ~ScopedProbe() { set_probe(previous_); }
    ScopedProbe(const ScopedProbe&) = delete;
    ScopedProbe& operator=(const ScopedProbe&) = delete;

private:
    std::shared_ptr<DeviceProbe> previous_;
};

// A probe whose answers the test sets, and which counts what was asked of it. With the
// defaults it reports one CUDA device with 24 GiB, all free.
class FakeProbe : public DeviceProbe {
public:
    static constexpr std::uint64_t GiB = 1024ull * 1024ull * 1024ull;

    bool compiled = true;
    bool tensor_library = true;
    bool cuda = true;
    bool mps = false;
    int devices = 1;
    std::uint64_t total_bytes = 24 * GiB;
    std::uint64_t free_bytes = 24 * GiB;
    std::uint64_t allocated_bytes = 0;
    bool cuda_context = true;
    bool fail_mem_info = false;        // mem_get_info raises
    bool fail_memory_fraction = false; // set_per_process_memory_fraction raises
    bool fail_cuda_query = false;      // cuda_available raises
    std::uint64_t reserved_bytes = 0;
    double fraction = 1.0;             // memory_fraction before any cap is set
    std::uint64_t peak_allocated_bytes = 0;
    std::map<std::string, std::int64_t> stats{};
    std::optional<std::uint64_t> properties_total = 24 * GiB;  // device_total_memory
    bool fail_stats = false;           // memory_stats and the peak readings raise
    bool fail_properties = false;      // device_total_memory raises
    std::optional<std::pair<int, int>> capability = std::pair<int, int>{8, 9};  // compute_capability
    bool fail_capability = false;      // compute_capability raises

    std::atomic<int> cuda_queries{0};
    std::atomic<int> mem_info_queries{0};
    std::atomic<int> cache_releases{0};
    std::atomic<int> peak_resets{0};
    std::atomic<int> synchronizations{0};

    bool cuda_compiled() const override { return compiled; }
    bool tensor_library_available() override { return tensor_library; }
    bool cuda_available() override;
    bool mps_available() override { return mps; }
    int cuda_device_count() override { return cuda ? devices : 0; }
    void set_per_process_memory_fraction(double fraction, int device) override;
    std::uint64_t memory_allocated(int) override { return cuda ? allocated_bytes : 0; }
    std::optional<MemoryInfo> mem_get_info(int device) override;
    bool has_cuda_context() override { return cuda && cuda_context; }
    void empty_cache() override { ++cache_releases; }
    std::uint64_t memory_reserved(int) override { return cuda ? reserved_bytes : 0; }
    // The last fraction set, else `fraction`.
    double memory_fraction(int device) override;
    std::uint64_t max_memory_allocated(int) override;
    void reset_peak_memory_stats(int) override;
    std::map<std::string, std::int64_t> memory_stats(int) override;
    std::optional<std::uint64_t> device_total_memory(int) override;
    void synchronize() override { ++synchronizations; }
    void allow_tf32_matmul(bool on) override;
    void allow_tf32_cudnn(bool on) override;
    std::optional<std::pair<int, int>> compute_capability(int device) override;

    // The caps set so far, as (fraction, device).
    std::vector<std::pair<double, int>> fractions() const;
    // The TF32 switches set so far, in order: ("matmul" or "cudnn", on).
    std::vector<std::pair<std::string, bool>> tf32_switches() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::pair<double, int>> fractions_;
    std::vector<std::pair<std::string, bool>> tf32_;
};

}  // namespace tsy::device_probe
