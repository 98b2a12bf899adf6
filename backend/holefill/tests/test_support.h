#pragma once
// A service object with the object-removal mixin whose run the tests may replace, over the
// recording engine-client fakes.
#include <functional>
#include <list>
#include <memory>
#include <mutex>

#include <gtest/gtest.h>

#include "backend/base/core/logging.h"
#include "backend/base/gpu/device_probe.h"
#include "backend/base/tests/support.h"
#include "backend/clients/testing/fakes.h"
#include "backend/holefill/holefill.h"
#include "backend/holefill/removal_layers.h"
#include "backend/holefill/run_state.h"
#include "backend/promptbench/layer.h"
#include "backend/promptbench/session.h"
#include "backend/shotmemo/clip_entry.h"

namespace holefill_test_support {

namespace fs = std::filesystem;
namespace hf = tsy::holefill;

// The session's layers as a run receives them, copied anew for each run's options (the
// tests change a layer between runs); every copy handed out lives as long as the fixture.
class SessionValues {
public:
    const hf::RemovalSession* of(const tsy::promptbench::Promptbench& session) {
        std::lock_guard<std::mutex> lock(mutex_);
        return &kept_.emplace_back(hf::removal_session_of(session));
    }

private:
    std::mutex mutex_;
    std::list<hf::RemovalSession> kept_;
};

class Service : public hf::InpaintingPipelinesMixin {
public:
    // Stands in for the run when set.
    std::function<fs::path(const hf::VoidRunValues&)> run{};

    // Stands in for what follows the two movies when set.
    std::function<fs::path(hf::detail::VoidRunState&)> passes{};

    fs::path built_run(const hf::VoidRunValues& v) { return hf::InpaintingPipelinesMixin::void_cleanup_run(v); }

protected:
    fs::path void_cleanup_run(const hf::VoidRunValues& v) override { return run ? run(v) : built_run(v); }
    fs::path void_cleanup_passes(hf::detail::VoidRunState& r) override {
        return passes ? passes(r) : hf::InpaintingPipelinesMixin::void_cleanup_passes(r);
    }
};

class ServiceTest : public ::testing::Test {
protected:
    ServiceTest() {
        tsy::logging::set_level(tsy::logging::Level::debug);
        tsy::logging::set_stderr_enabled(false);
        service = std::make_unique<Service>();
        service->set_client_factories(fakes.factories());
    }
    ~ServiceTest() override {
        service.reset();
        tsy::logging::set_stderr_enabled(true);
        tsy::logging::set_level(tsy::logging::Level::info);
    }

    // The messages of the library's logger at one level exactly.
    std::vector<std::string> lines(tsy::logging::Level level) const {
        std::vector<std::string> out;
        for (const auto& r : logs.records())
            if (r.logger == hf::LOGGER_NAME && r.level == level) out.push_back(r.message);
        return out;
    }

    std::shared_ptr<tsy::device_probe::FakeProbe> gpu = std::make_shared<tsy::device_probe::FakeProbe>();
    tsy::device_probe::ScopedProbe scoped_probe{gpu};
    tsy::clients::testing::FakeClients fakes;
    tsy::logging::LogCapture logs;
    std::unique_ptr<Service> service;
};

}  // namespace holefill_test_support
