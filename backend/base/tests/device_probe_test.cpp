/*
 * Checks what the GPU helpers report for a given probe, the object they ask about the device.
 * Tests either use the default CpuProbe or install a FakeProbe through ScopedProbe, then read the
 * result through vram_probe, cuda_context and gpu_availability. The installed probe is state
 * shared by the whole process, so a fake has to be taken out again before the next test. The tests
 * keep their own pointer to the fake and change its fields while it is installed.
 */
#include "backend/base/gpu/device_probe.h"

#include <gtest/gtest.h>

#include "backend/base/gpu/cuda_context.h"
#include "backend/base/core/errors.h"
#include "backend/base/gpu/gpu_availability.h"
#include "backend/base/gpu/vram_probe.h"

namespace device_probe_test {

using namespace tsy;
using device_probe::FakeProbe;

TEST(DeviceProbe, TheBuildWithoutCudaReportsTheCpuAndNoReadings) {
    auto p = device_probe::probe();
    // The assertion stops the test here if the type is wrong, so a null probe is never
    // dereferenced below.
    ASSERT_NE(dynamic_cast<device_probe::CpuProbe*>(p.get()), nullptr);
    EXPECT_FALSE(p->cuda_compiled());
    EXPECT_TRUE(p->tensor_library_available());
    EXPECT_FALSE(p->cuda_available());
    EXPECT_FALSE(p->mps_available());
    EXPECT_FALSE(p->mem_get_info(0).has_value());
    // Setting a limit is a request that cannot be met without CUDA, so it throws, while the plain
    // readings above just come back empty or false.
    EXPECT_THROW(p->set_per_process_memory_fraction(0.5, 0), EngineError);

    // The helpers take no probe argument: they find the installed one themselves and turn its
    // missing reading into "not available" instead of an error.
    const auto snap = vram_probe::vram_snapshot();
    EXPECT_FALSE(snap.available);
    EXPECT_EQ(vram_probe::total_vram_gb(), std::nullopt);
    EXPECT_FALSE(cuda_context::release_cuda_cache("test"));
    EXPECT_NE(gpu_availability::gpu_status().summary().find("not compiled"), std::string::npos);
}

TEST(DeviceProbe, AScopedProbeIsPutBackAndNullRestoresTheDefault) {
    // Shared pointers compare by address, so the checks below ask for the very same probe object,
    // not merely one of the same type.
    auto before = device_probe::probe();
    {
        auto fake = std::make_shared<FakeProbe>();
        device_probe::ScopedProbe scoped(fake);
        EXPECT_EQ(device_probe::probe(), fake);
    }
    EXPECT_EQ(device_probe::probe(), before);
    // set_probe hands back the probe it replaced, and null stands for the default, so a CpuProbe
    // is in place afterwards and not a null pointer.
    auto replaced = device_probe::set_probe(nullptr);
    EXPECT_EQ(replaced, before);
    EXPECT_NE(dynamic_cast<device_probe::CpuProbe*>(device_probe::probe().get()), nullptr);
}

TEST(DeviceProbe, MemoryReadingsComeFromTheProbeInGiB) {
    auto fake = std::make_shared<FakeProbe>();
    fake->total_bytes = 8 * FakeProbe::GiB;
    // Multiplying before dividing keeps the half: 3 GiB / 2 is 1.5 GiB in whole bytes, whereas 3 /
    // 2 alone would give 1.
    fake->free_bytes = 3 * FakeProbe::GiB / 2;
    device_probe::ScopedProbe scoped(fake);

    const auto snap = vram_probe::vram_snapshot();
    EXPECT_TRUE(snap.available);
    EXPECT_DOUBLE_EQ(snap.free_gb, 1.5);
    EXPECT_DOUBLE_EQ(snap.total_gb, 8.0);
    // The text is compared whole, so key order and number format (8.0, not 8) are fixed by this
    // test.
    EXPECT_EQ(snap.to_dict().dump(), R"({"available":true,"free_gb":1.5,"total_gb":8.0,"source":"cuda device 0"})");
    EXPECT_EQ(vram_probe::total_vram_gb(), std::optional<double>(8.0));

    // The scope and the test share one fake, so a field changed now is seen by the next reading. A
    // failed reading must surface as an error and not pass for a machine without a GPU.
    fake->fail_mem_info = true;
    EXPECT_THROW(vram_probe::vram_snapshot(), EngineError);
    EXPECT_THROW(vram_probe::total_vram_gb(), EngineError);
}

TEST(DeviceProbe, TheCacheIsReturnedOnlyByAProcessWithACudaContext) {
    auto fake = std::make_shared<FakeProbe>();
    device_probe::ScopedProbe scoped(fake);
    EXPECT_TRUE(cuda_context::release_cuda_cache("void -> sam3"));
    EXPECT_EQ(fake->cache_releases.load(), 1);
    // Without a context the call returns false and must not reach the probe's release, so the
    // counter stays at 1.
    fake->cuda_context = false;
    EXPECT_FALSE(cuda_context::release_cuda_cache("void -> sam3"));
    EXPECT_EQ(fake->cache_releases.load(), 1);
}

TEST(DeviceProbe, OutOfMemoryFailuresAreToldFromOthers) {
    struct Case {
        const char* text;
        bool oom;
    };
    // The match has to be narrow as well as broad: the illegal access message contains both "CUDA"
    // and "memory" and is still not a shortage, and neither is an empty text.
    const Case cases[] = {
        {"CUDA out of memory. Tried to allocate 2.00 GiB", true},
        {"CUDA error: out of memory", true},
        {"torch.OutOfMemoryError: allocation failed", true},
        {"CUBLAS_STATUS_ALLOC_FAILED when calling cublasCreate", true},
        {"CUDA error: an illegal memory access was encountered", false},
        {"segmentation server did not start", false},
        {"", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cuda_context::is_oom_text(c.text), c.oom) << c.text;
        // The same verdict must come out when the text arrives inside an exception.
        EXPECT_EQ(cuda_context::is_oom(ServerError(c.text)), c.oom) << c.text;
    }
}

TEST(DeviceProbe, TheAvailabilitySummarySaysWhyThereIsNoGpu) {
    auto fake = std::make_shared<FakeProbe>();
    device_probe::ScopedProbe scoped(fake);
    EXPECT_EQ(gpu_availability::gpu_status().summary(), "1 CUDA device available");
    fake->cuda = false;
    EXPECT_EQ(gpu_availability::gpu_status().summary(),
              "no CUDA device found (no NVIDIA GPU, or its driver is missing)");
    // CUDA is still switched off here, so this also fixes the precedence: a missing tensor library
    // is reported ahead of a missing device.
    fake->tensor_library = false;
    EXPECT_EQ(gpu_availability::gpu_status().summary(), "the tensor library cannot be loaded");
}

TEST(DeviceProbe, AllocatorReadingsWithoutCudaAndFromTheFake) {
    device_probe::CpuProbe cpu;
    EXPECT_EQ(cpu.memory_reserved(0), 0u);
    EXPECT_EQ(cpu.max_memory_allocated(0), 0u);
    EXPECT_TRUE(cpu.memory_stats(0).empty());
    EXPECT_EQ(cpu.device_total_memory(0), std::nullopt);

    device_probe::FakeProbe fake;
    fake.allocated_bytes = 100;
    fake.peak_allocated_bytes = 900;
    fake.stats["reserved_bytes.all.peak"] = 4096;
    EXPECT_EQ(fake.max_memory_allocated(0), 900u);
    // A reset lowers the peak to what is allocated now, from 900 to 100, and not to zero.
    fake.reset_peak_memory_stats(0);
    EXPECT_EQ(fake.max_memory_allocated(0), 100u);
    EXPECT_EQ(fake.peak_resets.load(), 1);
    EXPECT_EQ(fake.memory_stats(0).at("reserved_bytes.all.peak"), 4096);
    fake.allow_tf32_matmul(true);
    fake.allow_tf32_cudnn(true);
    // A vector is compared, so the fake must record the switches in call order.
    const std::vector<std::pair<std::string, bool>> expected = {{"matmul", true}, {"cudnn", true}};
    EXPECT_EQ(fake.tf32_switches(), expected);
    fake.fail_properties = true;
    EXPECT_THROW(fake.device_total_memory(0), tsy::EngineError);
}

}  // namespace device_probe_test
