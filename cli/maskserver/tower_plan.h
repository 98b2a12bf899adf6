#pragma once
// Accelerated plans of the video model's image tower, and the server's two steps that put
// a plan on the video model and take it off again.
//
// This machine has no plan builder (no card, no TensorRT): the stand-ins below answer as
// such a machine must. `acceleration::may_build` says no, `tower_plan::existing` and
// `tower_plan::built` find and make no plan, and `sam3_exact_paths` attaches none. Every
// operation is a replaceable slot, so that tests drive the server's steps through each
// outcome with fakes; a TowerPlanFakes guard puts the stand-ins back when it ends.
//
// Free of tensor headers: models and modules travel as opaque pointers.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "backend/base/core/json.h"

namespace torch::nn {
class Module;
}

namespace tsy::maskserver {

// A plan of the tower for one card, checkpoint and spec. Closing releases it.
class TowerPlan {
public:
    virtual ~TowerPlan() = default;
    virtual void close() = 0;
};

// The reporter a plan build speaks through: a status text and a share (null for none).
using PlanSay = std::function<void(const std::string& message, const Json& share)>;

namespace acceleration {
// Whether building a plan for `model` is allowed now (acceleration prepared).
bool may_build(const std::string& model);
}  // namespace acceleration

namespace tower_plan {
// The tower's model key for acceleration.
inline constexpr const char* MODEL = "sam3_image_tower";

// A plan kept on disk for this checkpoint, card and spec, or none.
std::shared_ptr<TowerPlan> existing(const std::string& checkpoint, const std::string& device, std::int64_t size,
                                    const std::vector<int>& necks);
// A plan built now (minutes on a card), or none when no plan could be made.
std::shared_ptr<TowerPlan> built(torch::nn::Module* backbone, const std::string& checkpoint, const PlanSay& say,
                                 std::int64_t size, const std::vector<int>& necks);
}  // namespace tower_plan

namespace sam3_exact_paths {
// The feature levels of the tower that the tracker reads, part of every plan's spec.
inline const std::vector<int> NECKS = {0, 1, 2};

// The plan attached to `model` (the video model), or none.
std::shared_ptr<TowerPlan> tower_plan_of(const void* model);
// Attaches `plan` to `model` so that its tower runs on it; false when the plan does not
// fit the model (nothing attached). A null plan detaches the current one.
bool use_tower_plan(const void* model, const std::shared_ptr<TowerPlan>& plan);
// The tower's backbone-only feature path. The CPU engine's tower is the colour
// vocabulary, not a network: there is nothing to install. Gives false.
bool install(const void* model);
}  // namespace sam3_exact_paths

// Fakes for tests: each set member replaces its operation while the guard lives.
struct TowerPlanFakes {
    std::function<bool(const std::string&)> may_build;
    std::function<std::shared_ptr<TowerPlan>(const std::string&, const std::string&, std::int64_t,
                                             const std::vector<int>&)>
        existing;
    std::function<std::shared_ptr<TowerPlan>(torch::nn::Module*, const std::string&, const PlanSay&, std::int64_t,
                                             const std::vector<int>&)>
        built;
    std::function<std::shared_ptr<TowerPlan>(const void*)> tower_plan_of;
    std::function<bool(const void*, const std::shared_ptr<TowerPlan>&)> use_tower_plan;
};

class ScopedTowerPlanFakes {
public:
    explicit ScopedTowerPlanFakes(TowerPlanFakes fakes);
    ~ScopedTowerPlanFakes();
    ScopedTowerPlanFakes(const ScopedTowerPlanFakes&) = delete;
    ScopedTowerPlanFakes& operator=(const ScopedTowerPlanFakes&) = delete;

private:
    TowerPlanFakes saved_;
};

namespace detail {
// The type name of a failure as a diagnostic line names it: the system's own error
// kinds by their names, operating-system errors as "OSError", others "RuntimeError".
std::string error_type_name(const std::exception& failure);
}  // namespace detail

}  // namespace tsy::maskserver
