#pragma once
// Seeding of every random source a prediction draws from, and the scope that makes the
// optical-flow noise warp repeatable bit for bit.
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include <torch/torch.h>

#include "backend/base/core/callback_slot.h"
#include "backend/base/core/json.h"

namespace tsy::erasehost {

// The tensor library's global generator, every CUDA generator when CUDA is there, the
// engine's array random state (seed modulo 2^32) and then `generator`. A seed that does
// not convert to an integer raises; a `generator` that cannot be seeded (none, before a
// pipeline was loaded) is logged as "generator seed reset failed: ..." and the call
// returns normally.
void _seed_the_run(const std::shared_ptr<at::Generator>& generator, const Json& seed);

// The switch TESSALY_VOID_REPEATABLE_NOISE, read afresh at every call (unset is off).
bool _repeatable_noise_wanted();

// The scatter-add that boolean images survive in deterministic mode: a boolean image is
// scattered as 32-bit integers and answered as where the sum is above 0; any other image
// goes through `scatter` unchanged.
template <class... Rest>
std::function<torch::Tensor(const torch::Tensor&, Rest...)> bool_safe(
    std::function<torch::Tensor(const torch::Tensor&, Rest...)> scatter) {
    return [scatter = std::move(scatter)](const torch::Tensor& image, Rest... rest) -> torch::Tensor {
        if (image.scalar_type() == torch::kBool)
            return scatter(image.to(torch::kInt32), std::forward<Rest>(rest)...).gt(0);
        return scatter(image, std::forward<Rest>(rest)...);
    };
}

namespace detail {
bool deterministic_algorithms();
void set_deterministic_algorithms(bool on);
}  // namespace detail

// The repeatable-noise scope over the noise-warp package's scatter-add slot: while it
// lives the slot holds bool_safe around what it held and deterministic algorithms are
// on; leaving (however the body ends) puts back the mode, then the slot's operation.
template <class F>
class RepeatableNoiseWarp;

template <class... Rest>
class RepeatableNoiseWarp<std::function<torch::Tensor(const torch::Tensor&, Rest...)>> {
public:
    using Fn = std::function<torch::Tensor(const torch::Tensor&, Rest...)>;
    explicit RepeatableNoiseWarp(CallbackSlot<Fn>& slot) : slot_(slot), scatter_(slot.get()) {
        Fn substitute = bool_safe<Rest...>(scatter_);
        was_ = detail::deterministic_algorithms();
        slot_ = std::move(substitute);
        detail::set_deterministic_algorithms(true);
    }
    ~RepeatableNoiseWarp() {
        try {
            detail::set_deterministic_algorithms(was_);
        } catch (...) {
        }
        slot_ = scatter_;
    }
    RepeatableNoiseWarp(const RepeatableNoiseWarp&) = delete;
    RepeatableNoiseWarp& operator=(const RepeatableNoiseWarp&) = delete;

private:
    CallbackSlot<Fn>& slot_;
    Fn scatter_;
    bool was_ = false;
};

// The scope for the slot: `auto scope = _repeatable_noise_warp(slot);`.
template <class Fn>
std::unique_ptr<RepeatableNoiseWarp<Fn>> _repeatable_noise_warp(CallbackSlot<Fn>& slot) {
    return std::make_unique<RepeatableNoiseWarp<Fn>>(slot);
}

}  // namespace tsy::erasehost
