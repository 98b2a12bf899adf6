// The device choice, the GPU refusal and the CUDA memory cap.
#include <set>

#include "backend/base/core/errors.h"
#include "backend/base/gpu/gpu_availability.h"
#include "backend/weightbook/tests/test_support.h"

namespace wb_test {
namespace device_test {

class Device : public Residency {
protected:
    std::size_t device_lines() const {
        std::size_t n = 0;
        for (const auto& m : logs.messages("backend.weightbook"))
            if (m.rfind("Compute device: ", 0) == 0) ++n;
        return n;
    }
};

TEST_F(Device, TheProbeChoosesCudaThenMpsThenCpu) {
    struct Case {
        const char* name;
        bool tensor_library, cuda, mps;
        const char* device;
        const char* line;  // the line logged besides "Compute device: ..."
    };
    // The rows fix the order of choice: with everything present cuda wins, and without the tensor
    // library the cards do not count even though both flags are true.
    const Case cases[] = {
        {"cuda", true, true, true, "cuda", nullptr},
        {"mps", true, false, true, "mps", "Apple MPS acceleration available"},
        {"cpu", true, false, false, "cpu", "No GPU acceleration available -- "},
        {"no tensor library", false, true, true, "cpu", "PyTorch not installed -- using CPU"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gpu->tensor_library = c.tensor_library;
        gpu->cuda = c.cuda;
        gpu->mps = c.mps;
        // A new residency for each row, since one that has probed keeps its answer.
        auto r = make_residency();
        logs.clear();
        EXPECT_EQ(r->_ensure_device(), c.device);
        EXPECT_EQ(r->_ensure_device(), c.device);
        EXPECT_TRUE(r->_device_probed.load());
        EXPECT_EQ(r->_device.get(), c.device);
        EXPECT_EQ(device_lines(), 1u);  // the second call answers from the fields
        EXPECT_TRUE(logged(std::string("Compute device: ") + c.device));
        if (c.line) {
            EXPECT_TRUE(logged(c.line));
        }
        // Only cpu is refused: mps passes the guard too, though the error text speaks of CUDA.
        if (std::string(c.device) == "cpu") {
            EXPECT_THROW(r->require_gpu("Tracking"), tsy::GPURequiredError);
        } else {
            EXPECT_NO_THROW(r->require_gpu("Tracking"));
        }
    }
}

TEST_F(Device, TheCpuBuildReportsCpuWithTheAvailabilitySummary) {
    // This probe takes the place of the fixture's fake until the test ends, so the flags in gpu
    // play no part here.
    tsy::device_probe::ScopedProbe cpu(std::make_shared<tsy::device_probe::CpuProbe>());
    auto r = make_residency();
    try {
        r->require_gpu("VOID Cleanup");
        ADD_FAILURE() << "the CPU build passed the GPU guard";
    } catch (const tsy::GPURequiredError& e) {
        EXPECT_EQ(e.label(), "VOID Cleanup");
        EXPECT_STREQ(e.what(), "VOID Cleanup needs a CUDA GPU, and this machine has none that Tessaly can use.");
    }
    EXPECT_TRUE(logged("No GPU acceleration available -- " + tsy::gpu_availability::gpu_status().summary()));
}

// A family whose factory declares a cpu engine runs on a machine without a card; every
// other family, and the call without a family, is refused there with the same text.
TEST_F(Device, TheCpuIsRefusedOnlyForAFamilyWithoutACpuEngine) {
    using AM = WeightbookMixin::ActiveModel;
    struct Case {
        const char* name;
        bool cuda;
        bool void_on_cpu, sam3_on_cpu;
        AM family;
        bool refused;
    };
    // A cpu engine helps only its own family: the tracker's does not let VOID through in the third
    // row, but does let SAM3 through in the fourth. INFERENCE stays refused even with both flags
    // set.
    const Case cases[] = {
        {"cpu, no cpu engine", false, false, false, AM::VOID, true},
        {"cpu, the removal engine on the cpu", false, true, false, AM::VOID, false},
        {"cpu, another family's cpu engine", false, false, true, AM::VOID, true},
        {"cpu, the tracker on the cpu", false, false, true, AM::SAM3, false},
        {"cpu, inference has no client factory", false, true, true, AM::INFERENCE, true},
        {"cuda", true, false, false, AM::VOID, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        gpu->cuda = c.cuda;
        gpu->mps = false;
        auto r = make_residency();
        auto f = fakes.factories();
        f.void_wrapper_runs_on_cpu = c.void_on_cpu;
        f.sam3_tracker_runs_on_cpu = c.sam3_on_cpu;
        r->set_client_factories(f);
        if (c.refused) {
            try {
                r->require_gpu("VOID Cleanup", c.family);
                ADD_FAILURE() << "passed";
            } catch (const tsy::GPURequiredError& e) {
                EXPECT_STREQ(e.what(), "VOID Cleanup needs a CUDA GPU, and this machine has none that Tessaly can use.");
            }
        } else {
            EXPECT_NO_THROW(r->require_gpu("VOID Cleanup", c.family));
        }
        // Without a family no cpu engine can be counted, so this is refused even in rows where the
        // named family passed.
        if (!c.cuda) {
            EXPECT_THROW(r->require_gpu("VOID Cleanup"), tsy::GPURequiredError);
        }
    }
}

TEST_F(Device, AFailedProbeIsNotRememberedAndTheNextCallProbesAgain) {
    gpu->fail_cuda_query = true;
    EXPECT_THROW(w->_ensure_device(), tsy::EngineError);
    // The flag is still unset after the throw, so the next call probes again instead of answering
    // from fields that were never filled.
    EXPECT_FALSE(w->_device_probed.load());
    gpu->fail_cuda_query = false;
    EXPECT_EQ(w->_ensure_device(), "cuda");
}

TEST_F(Device, ManyFirstCallersProbeOnce) {
    std::vector<std::thread> threads;
    std::vector<std::string> answers(8);
    // The index is copied because the loop goes on changing it. Each thread writes its own element
    // of a vector that already has its full size, so the answers need no lock.
    for (std::size_t i = 0; i < answers.size(); ++i)
        threads.emplace_back([&, i] { answers[i] = w->_ensure_device(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(std::set<std::string>(answers.begin(), answers.end()), std::set<std::string>{"cuda"});
    // Equal answers alone could also come from eight separate probes; the single log line and the
    // single query show that the other callers took the first result.
    EXPECT_EQ(device_lines(), 1u);
    EXPECT_EQ(gpu->cuda_queries.load(), 1);
}

TEST_F(Device, TheMemoryFractionSettingCapsOnlyValidShares) {
    struct Case {
        std::optional<std::string> value;
        std::optional<double> cap;
        const char* line;  // expected log fragment, none for silence
    };
    // The valid range leaves out 0 and takes in 1. Spaces around a number are accepted. The text
    // nan does parse as a number and so is refused by the range check, while abc fails at parsing
    // and gets the other message.
    const Case cases[] = {
        {std::nullopt, std::nullopt, nullptr},
        {"", std::nullopt, nullptr},
        {"0.9", 0.9, "CUDA per-process memory fraction capped at 0.90"},
        {"1", 1.0, "CUDA per-process memory fraction capped at 1.00"},
        {" 0.5 ", 0.5, "CUDA per-process memory fraction capped at 0.50"},
        {"0", std::nullopt, "TESSALY_CUDA_MEM_FRACTION must be in (0, 1], got 0.0"},
        {"-0.5", std::nullopt, "TESSALY_CUDA_MEM_FRACTION must be in (0, 1], got -0.5"},
        {"1.5", std::nullopt, "TESSALY_CUDA_MEM_FRACTION must be in (0, 1], got 1.5"},
        {"nan", std::nullopt, "TESSALY_CUDA_MEM_FRACTION must be in (0, 1], got nan"},
        {"abc", std::nullopt, "Ignoring invalid TESSALY_CUDA_MEM_FRACTION='abc'"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value.value_or("<unset>"));
        // The setting must be in place before _ensure_device, which reads it during the first
        // probe. The fresh fake probe below keeps the caps of earlier rows out of the count.
        ScopedEnv env("TESSALY_CUDA_MEM_FRACTION", c.value);
        auto probe = std::make_shared<FakeProbe>();
        tsy::device_probe::ScopedProbe scoped(probe);
        logs.clear();
        auto r = make_residency();
        EXPECT_EQ(r->_ensure_device(), "cuda");
        auto caps = probe->fractions();
        if (c.cap) {
            ASSERT_EQ(caps.size(), 1u);
            EXPECT_DOUBLE_EQ(caps[0].first, *c.cap);
            EXPECT_EQ(caps[0].second, 0);
        } else {
            EXPECT_TRUE(caps.empty());
        }
        if (c.line) {
            EXPECT_TRUE(logged(c.line));
        } else {
            EXPECT_FALSE(logged("TESSALY_CUDA_MEM_FRACTION"));
            EXPECT_FALSE(logged("memory fraction"));
        }
    }
}

TEST_F(Device, TheMemoryFractionIsNeitherReadWithoutCudaNorFatalWhenItCannotBeSet) {
    {
        // This value would bring a warning under CUDA, so the missing warning shows that it was
        // not looked at.
        ScopedEnv env("TESSALY_CUDA_MEM_FRACTION", "abc");
        gpu->cuda = false;
        auto r = make_residency();
        EXPECT_EQ(r->_ensure_device(), "cpu");
        EXPECT_FALSE(logged("TESSALY_CUDA_MEM_FRACTION"));
    }
    // A valid share this time, so the failure can come only from setting it, and the device stays
    // cuda.
    ScopedEnv env("TESSALY_CUDA_MEM_FRACTION", "0.8");
    gpu->cuda = true;
    gpu->fail_memory_fraction = true;
    auto r = make_residency();
    EXPECT_EQ(r->_ensure_device(), "cuda");
    EXPECT_TRUE(logged("Failed to apply CUDA memory fraction: cannot set the memory fraction"));
}

TEST_F(Device, AllocatedMemoryIsZeroWithoutCuda) {
    // Five and a half MiB: 5 * 1048576 + 524288 bytes, divided by 1048576, gives 5.5.
    gpu->allocated_bytes = 5 * 1048576ull + 524288ull;
    EXPECT_DOUBLE_EQ(WeightbookMixin::_vram_allocated_mb(), 5.5);
    gpu->cuda = false;
    EXPECT_DOUBLE_EQ(WeightbookMixin::_vram_allocated_mb(), 0.0);
    gpu->cuda = true;
    // A query that throws is answered with 0, so callers that only log the figure, such as the
    // model switch, need no handling of their own.
    gpu->fail_cuda_query = true;
    EXPECT_DOUBLE_EQ(WeightbookMixin::_vram_allocated_mb(), 0.0);
}

}  // namespace device_test
}  // namespace wb_test
