// The tower plan stand-ins of a machine without a plan builder, and the server's steps
// that put a plan on the video model and take it off.
#include "cli/maskserver/tower_plan.h"

#include <chrono>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

#include "backend/base/core/errors.h"
#include "cli/maskserver/checkpoint.h"
#include "cli/maskserver/diagnostics.h"
#include "cli/maskserver/model_slots.h"

namespace tsy::maskserver {

namespace {

// Each plan operation looks up its replaceable slot under one process-wide mutex, calls the fake
// when one is set, and otherwise gives the fixed answer of a machine without plans. The server
// reaches plans through these operations alone: _ensure_tower_plan looks for a kept plan, builds
// one if that is allowed, and attaches it, while _drop_tower_plan detaches the plan and then
// closes it. A plan that cannot be had, does not fit or fails sets _tower_plan_refused, which ends
// later attempts. Being not yet allowed to build leaves that flag alone, so a later call tries
// again.
std::mutex& fakes_lock() {
    static std::mutex lock;
    return lock;
}

TowerPlanFakes& fakes() {
    static TowerPlanFakes installed;
    return installed;
}

// Returns a copy of the slot, so the lock is released before the caller runs the fake. The mutex
// is not recursive: a fake that calls another of these operations would deadlock if it ran under
// the lock.
template <class Fn>
Fn fake(Fn TowerPlanFakes::*member) {
    std::lock_guard guard(fakes_lock());
    return fakes().*member;
}

}  // namespace

ScopedTowerPlanFakes::ScopedTowerPlanFakes(TowerPlanFakes replacement) {
    std::lock_guard guard(fakes_lock());
    saved_ = std::exchange(fakes(), std::move(replacement));
}

ScopedTowerPlanFakes::~ScopedTowerPlanFakes() {
    std::lock_guard guard(fakes_lock());
    fakes() = std::move(saved_);
}

namespace acceleration {
bool may_build(const std::string& model) {
    if (auto f = fake(&TowerPlanFakes::may_build)) return f(model);
    return false;  // no plan builder on this machine
}
}  // namespace acceleration

namespace tower_plan {
std::shared_ptr<TowerPlan> existing(const std::string& checkpoint, const std::string& device, std::int64_t size,
                                    const std::vector<int>& necks) {
    if (auto f = fake(&TowerPlanFakes::existing)) return f(checkpoint, device, size, necks);
    return nullptr;
}

std::shared_ptr<TowerPlan> built(torch::nn::Module* backbone, const std::string& checkpoint, const PlanSay& say,
                                 std::int64_t size, const std::vector<int>& necks) {
    if (auto f = fake(&TowerPlanFakes::built)) return f(backbone, checkpoint, say, size, necks);
    return nullptr;
}
}  // namespace tower_plan

namespace sam3_exact_paths {
std::shared_ptr<TowerPlan> tower_plan_of(const void* model) {
    if (auto f = fake(&TowerPlanFakes::tower_plan_of)) return f(model);
    return nullptr;
}

bool use_tower_plan(const void* model, const std::shared_ptr<TowerPlan>& plan) {
    if (auto f = fake(&TowerPlanFakes::use_tower_plan)) return f(model, plan);
    return false;  // the CPU engine's tower cannot run on a plan
}

bool install(const void*) { return false; }
}  // namespace sam3_exact_paths

namespace detail {
std::string error_type_name(const std::exception& failure) {
    // The first matching cast decides the name. A filesystem_error derives from system_error and
    // gives "OSError"; a std::logic_error gives "RuntimeError".
    if (auto* ours = dynamic_cast<const Error*>(&failure)) return ours->type_name();
    if (dynamic_cast<const std::system_error*>(&failure)) return "OSError";
    return "RuntimeError";
}
}  // namespace detail

// ---------------------------------------------------------------------------------------
// The server's steps

void SAM3Server::_ensure_tower_plan(const PlanSay& say) {
    segmentation::Sam3VideoModel* model =
        video_predictor && video_predictor->predictor ? video_predictor->predictor->model.get() : nullptr;
    if (model == nullptr) return;
    // With a plan attached the call does nothing, so it may be repeated freely.
    if (_tower_plan_refused || sam3_exact_paths::tower_plan_of(model)) return;
    try {
        const auto checkpoint = _resolve_checkpoint(checkpoint_dir);
        if (!checkpoint) {
            _tower_plan_refused = true;
            return;
        }
        const std::int64_t size = model->image_size;
        const std::vector<int>& necks = sam3_exact_paths::NECKS;
        const auto start = std::chrono::steady_clock::now();
        const std::string device = model->detector ? model->detector->device().str() : "cpu";
        auto plan = tower_plan::existing(*checkpoint, device, size, necks);
        if (!plan) {
            // This return leaves _tower_plan_refused unset on purpose of the flow: permission can
            // come later, and the next call then searches again.
            if (!acceleration::may_build(tower_plan::MODEL)) {
                debug("SAM3 image tower: on torch (acceleration not prepared yet)");
                return;
            }
            torch::nn::Module* backbone = model->detector ? model->detector->backbone.get() : nullptr;
            plan = tower_plan::built(backbone, *checkpoint, say, size, necks);
            if (!plan) {
                _tower_plan_refused = true;
                debug("SAM3 image tower: on torch (no TensorRT plan)");
                return;
            }
        }
        if (!sam3_exact_paths::use_tower_plan(model, plan)) {
            // The plan never reached the model, so it is released here. Should close throw, the
            // catch below still records the refusal.
            plan->close();
            _tower_plan_refused = true;
            debug("SAM3 image tower: on torch (the plan does not fit this model)");
            return;
        }
        const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        debug(fmt::format("SAM3 image tower: on its TensorRT plan ({:.2f}s to have it)", took));
    } catch (const std::exception& e) {
        // A std::exception does not leave this method; the tower stays on torch and the reason
        // goes to the debug log.
        _tower_plan_refused = true;
        debug("SAM3 image tower: on torch (" + detail::error_type_name(e) + ": " + e.what() + ")");
    }
}

void SAM3Server::_drop_tower_plan() {
    segmentation::Sam3VideoModel* model =
        video_predictor && video_predictor->predictor ? video_predictor->predictor->model.get() : nullptr;
    if (model == nullptr) return;
    // This shared pointer keeps the plan alive after the model lets go of it, so that it can still
    // be closed.
    auto plan = sam3_exact_paths::tower_plan_of(model);
    if (!plan) return;
    // Detaching comes before closing, so that the model is not left attached to a closed plan.
    sam3_exact_paths::use_tower_plan(model, nullptr);
    try {
        plan->close();
    } catch (const std::exception& e) {
        debug(std::string("SAM3 image tower: plan close failed: ") + e.what());
    }
}

}  // namespace tsy::maskserver
