#pragma once
// Recording stand-ins for the engine clients, for tests: every call lands in one shared
// call log ("sam3.shutdown", "matting.abort", "void.unload", ...), so a test can read the
// order of calls across clients. Optional operations are offered as listed in `offers`;
// an operation named in `failures` raises ServerError with the given text; `answers`
// holds the answer of an operation, and `on_call` may compute one (or raise) instead.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/base/core/json.h"
#include "backend/clients/factories.h"

namespace tsy::clients::testing {

struct Call {
    std::string op;  // "<client>.<operation>"
    Json params = Json::object();
};

class CallLog {
public:
    void add(std::string op, Json params = Json::object());
    std::vector<Call> calls() const;
    std::vector<std::string> ops() const;
    std::size_t count(std::string_view op) const;
    bool has(std::string_view op) const { return count(op) > 0; }
    void clear();

private:
    mutable std::mutex mutex_;
    std::vector<Call> calls_;
};

class FakeBehaviour {
public:
    FakeBehaviour(std::string prefix, std::shared_ptr<CallLog> log, std::set<std::string> offers);

    std::set<std::string> offers;
    std::map<std::string, std::string> failures;
    std::map<std::string, Json> answers;
    std::function<Json(const Call&)> on_call;

    const std::shared_ptr<CallLog>& log() const { return log_; }

protected:
    // Records the call, raises when it is to fail, and gives its answer ({} by default).
    Json record(const std::string& op, const Json& params = Json::object()) const;
    bool offered(const std::string& op) const { return offers.count(op) > 0; }

private:
    std::string prefix_;
    std::shared_ptr<CallLog> log_;
};

class FakeCancellable : public Cancellable, public FakeBehaviour {
public:
    explicit FakeCancellable(std::string prefix, std::shared_ptr<CallLog> log = std::make_shared<CallLog>());
    bool offers_cancel() const override { return offered("cancel"); }
    void cancel() override { record("cancel"); }
};

// The release operations an engine client offers the residency (unload, to, cpu),
// recorded and offered as `offers` lists.
template <class Client>
class FakeEngineOps : public Client, public FakeBehaviour {
public:
    using FakeBehaviour::FakeBehaviour;
    bool offers_unload() const override { return offered("unload"); }
    void unload() override { record("unload"); }
    bool offers_to() const override { return offered("to"); }
    void to(const std::string& device) override { record("to", Json{{"device", device}}); }
    bool offers_cpu() const override { return offered("cpu"); }
    void cpu() override { record("cpu"); }

    // What model_files() answers (nothing by default): a test changes it as a models
    // folder changes, or raises from it for a file that is gone.
    std::function<std::vector<weightdirs::ModelIdentity>()> files{};
    std::vector<weightdirs::ModelIdentity> model_files() const override {
        return files ? files() : std::vector<weightdirs::ModelIdentity>{};
    }
};

// The same for a client whose current work can also be stopped.
template <class Client>
class FakeStoppableEngineOps : public FakeEngineOps<Client> {
public:
    using FakeEngineOps<Client>::FakeEngineOps;
    bool offers_cancel() const override { return this->offered("cancel"); }
    void cancel() override { this->record("cancel"); }
};

// An in-process engine of the pool.
class FakeEngine : public FakeEngineOps<Engine> {
public:
    explicit FakeEngine(std::string name, std::shared_ptr<CallLog> log = std::make_shared<CallLog>(),
                        std::set<std::string> offers = {"unload"});
    std::string type_name() const override { return name_; }

private:
    std::string name_;
};

class FakeSAM3Tracker : public FakeStoppableEngineOps<SAM3Tracker> {
public:
    explicit FakeSAM3Tracker(std::shared_ptr<CallLog> log = std::make_shared<CallLog>(),
                             SAM3TrackerOptions options = {});

    SAM3TrackerOptions options;            // what it was made with
    ParkState park_answer = ParkState::NOT_PARKED;
    std::shared_ptr<Cancellable> wrapper;  // the inner child wrapper, none by default
    std::vector<Json> frame_masks;         // handed to on_frame_mask by propagate

    std::string type_name() const override { return "SAM3Tracker"; }

    bool offers_configure_model() const override { return offered("configure_model"); }
    void configure_model(const Json& overrides) override { record("configure_model", overrides); }
    Json warmup(bool preheat_weights) override;
    bool offers_park() const override { return offered("park"); }
    ParkState park() override;
    std::shared_ptr<Cancellable> inner_wrapper() const override { return wrapper; }
    void shutdown() override { record("shutdown"); }

    Json segment_frame_interactive(const Json& params, const TrackerCallbacks& callbacks = {}) override;
    Json edit_frame_mask(const Json& params) override { return record("edit_frame_mask", params); }
    bool offers_reclaim_vram() const override { return offered("reclaim_vram"); }
    Json reclaim_vram() override { return record("reclaim_vram"); }
    Json start_video_session(const std::filesystem::path& frames_dir, const Json& params,
                             const TrackerCallbacks& callbacks = {}) override;
    Json add_prompt(const Json& params) override { return record("add_prompt", params); }
    Json propagate(const Json& params, const TrackerCallbacks& callbacks) override;
    void close_video_session(const std::string& session_id, const Json& params = Json::object()) override;
    bool offers_release_plate_store() const override { return offered("release_plate_store"); }
    void release_plate_store() override { record("release_plate_store"); }
    bool offers_release_frames() const override { return offered("release_frames"); }
    void release_frames() override { record("release_frames"); }
};

class FakeLoadingAhead : public LoadingAhead {
public:
    FakeLoadingAhead(std::shared_ptr<CallLog> log, std::string engine_name);
    ~FakeLoadingAhead() override;
    std::function<void()> start() override;

private:
    std::shared_ptr<CallLog> log_;
    std::string engine_name_;
};

// What a matting host leaves of a run request: an alpha frame in its "out_dir" for each of
// its "frames" but its "kept_positions" and the positions in `left_out`.
void write_alpha_frames(const Json& request, const std::set<std::size_t>& left_out = {});

class FakeMattingService : public MattingService, public FakeBehaviour {
public:
    explicit FakeMattingService(std::shared_ptr<CallLog> log = std::make_shared<CallLog>());

    bool leave_answer = false;    // what leave_the_card answers
    bool serving_answer = false;  // what serving answers
    // As a host does, a run writes an alpha frame into its "out_dir" for each of its
    // "frames" but its "kept_positions".
    bool writes_frames = false;

    bool leave_the_card(bool for_segmenter, const std::string& reason) override;
    void shutdown() override { record("shutdown"); }
    void abort() override { record("abort"); }
    bool serving(double lock_timeout) override;

    void announce_first_request(const Json& request) override { record("announce_first_request", request); }
    void forget_announcement() override { record("forget_announcement"); }
    Json load(const std::string& engine_name, const LoadReports& reports, const Json& params) override;
    Json run(const Json& request, const std::optional<Json>& read_ahead, const RunCallbacks& callbacks) override;
    std::unique_ptr<LoadingAhead> loading_ahead(const std::string& engine_name, const LoadReports& reports,
                                                bool when_asked, const Json& params) override;
    bool load_when_idle(const std::string& engine_name, IdleTest idle, bool keep_segmenter,
                        const Json& params) override;
    bool let_go_when_idle(IdleTest idle, const std::string& next_engine) override;
    Json memory_preflight(std::int64_t width, std::int64_t height, std::int64_t total) override;
    Json temporal_smooth(const Json& request, const OnProgress& on_progress) override;
    Json trimap_flow(const Json& jobs, const Json& size, const OnProgress& on_progress) override;
    Json trimap_guarded_walks(const Json& walks, const Json& frames, const Json& size,
                              const std::filesystem::path& cache_dir, const std::filesystem::path& out_dir) override;
};

class FakeVoidWrapper : public FakeStoppableEngineOps<VoidWrapper> {
public:
    explicit FakeVoidWrapper(std::shared_ptr<CallLog> log = std::make_shared<CallLog>(),
                             std::filesystem::path root = {});

    std::filesystem::path root;  // what it was made with

    std::string type_name() const override { return "VoidWrapper"; }

    void preload(const std::string& gpu_memory_mode, const Json& sample_size) override;
    PassResult predict(const Json& params, const PassCallbacks& callbacks) override;
    PassResult predict_pass2(const Json& params, const PassCallbacks& callbacks) override;
    bool pass2_available() override;
    void shutdown() override { record("shutdown"); }
};

// Factories that make the fakes above, all writing to one call log ("make.sam3",
// "make.matting", "make.void" record each construction). A hook may inspect a
// construction or raise to make it fail; `setup_*` may adjust each new fake.
class FakeClients {
public:
    FakeClients();

    std::shared_ptr<CallLog> log;
    std::function<void(const SAM3TrackerOptions&)> tracker_hook;
    std::function<void()> matting_hook;
    std::function<void(const std::filesystem::path&)> void_hook;
    std::function<void(FakeSAM3Tracker&)> setup_tracker;
    std::function<void(FakeMattingService&)> setup_matting;
    std::function<void(FakeVoidWrapper&)> setup_void;

    ClientFactories factories();

    std::vector<std::shared_ptr<FakeSAM3Tracker>> trackers() const;
    std::vector<std::shared_ptr<FakeMattingService>> matting_services() const;
    std::vector<std::shared_ptr<FakeVoidWrapper>> void_wrappers() const;

private:
    mutable std::mutex mutex_;
    std::vector<std::shared_ptr<FakeSAM3Tracker>> trackers_;
    std::vector<std::shared_ptr<FakeMattingService>> matting_;
    std::vector<std::shared_ptr<FakeVoidWrapper>> voids_;
};

}  // namespace tsy::clients::testing
