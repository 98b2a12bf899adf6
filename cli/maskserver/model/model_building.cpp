/*
 * Builds the image model and the video predictor from the checkpoint: first as empty shells that
 * take over the file's tensors, then by the ordinary builder if that attempt throws. After a shell
 * build, _materialise_unfilled looks for tensors still on the meta device and gives them zeros.
 * The image model may have a few such keys, the video predictor none. The checkpoint test stands
 * before both attempts, so its failure reaches the caller instead of starting the fallback.
 */
#include "cli/maskserver/model/model_building.h"

#include <exception>
#include <stdexcept>
#include <system_error>

#include "backend/base/gpu/device_probe.h"
#include "cli/maskserver/diagnostics.h"

namespace tsy::maskserver {

namespace {

// The error as its kind's name with its message quoted: RuntimeError('...').
std::string representation(const std::exception& e) {
    // what() of a tensor library error can carry a backtrace, which would spread the single
    // warning line over many.
    if (auto* torch_error = dynamic_cast<const c10::Error*>(&e))
        return std::string("RuntimeError('") + torch_error->what_without_backtrace() + "')";
    std::string kind = "Exception";
    // std::system_error derives from std::runtime_error, so it has to be tested first: a
    // filesystem_error then reads OSError('...') and not RuntimeError('...').
    if (auto* ours = dynamic_cast<const Error*>(&e)) kind = ours->type_name();
    else if (dynamic_cast<const std::system_error*>(&e)) kind = "OSError";
    else if (dynamic_cast<const std::runtime_error*>(&e)) kind = "RuntimeError";
    else if (dynamic_cast<const std::invalid_argument*>(&e)) kind = "ValueError";
    return kind + "('" + e.what() + "')";
}

// The module reached by following every part of a dotted name but the last.
torch::nn::Module& holder_of(torch::nn::Module& model, const std::vector<std::string>& parts) {
    // For decoder.norm.weight this steps into decoder, then into norm. A name without dots gives
    // the model itself.
    torch::nn::Module* at = &model;
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        bool found = false;
        for (const auto& child : at->named_children()) {
            if (child.key() == parts[i]) {
                at = child.value().get();
                found = true;
                break;
            }
        }
        if (!found) throw KeyError(parts[i]);
    }
    return *at;
}

// The module base's own parameter table, written straight (no registration).
struct Tables : torch::nn::Module {
    static torch::OrderedDict<std::string, torch::Tensor>& parameters_of(torch::nn::Module& m) {
        // The member pointer is formed through a derived class because the table is protected in
        // Module. No Tables object is ever made.
        return m.*(&Tables::parameters_);
    }
};

// a.b.weight gives a, b and weight. There is at least one part, even for an empty name, so the
// caller may take back() without a test.
std::vector<std::string> split_dotted(const std::string& name) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        const auto dot = name.find('.', start);
        parts.push_back(name.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
        if (dot == std::string::npos) break;
        start = dot + 1;
    }
    return parts;
}

}  // namespace

std::string name_list(const std::vector<std::string>& names) {
    std::string out = "[";
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "'" + names[i] + "'";
    }
    return out + "]";
}

std::vector<std::string> _materialise_unfilled(torch::nn::Module& model) {
    std::vector<std::string> unfilled;
    for (const auto& p : model.named_parameters(true)) {
        // A tensor on the meta device has sizes and an element type but no storage, which marks
        // what the checkpoint left unfilled.
        if (p.value().defined() && p.value().is_meta()) {
            unfilled.push_back(p.key());
        }
    }
    for (const auto& b : model.named_buffers(true)) {
        if (b.value().defined() && b.value().is_meta()) {
            unfilled.push_back(b.key());
        }
    }
    torch::NoGradGuard no_grad;
    for (std::size_t i = 0; i < unfilled.size(); ++i) {
        const auto parts = split_dotted(unfilled[i]);
        torch::nn::Module& holder = holder_of(model, parts);
        const std::string& last = parts.back();
        auto& params = Tables::parameters_of(holder);
        if (torch::Tensor* held = params.find(last)) {
            *held = torch::zeros(held->sizes(), torch::TensorOptions().dtype(held->scalar_type()));
            continue;
        }
        // A buffer's table is the module base's own; its tensor takes the zeros as data.
        auto buffers = holder.named_buffers(false);
        // This dictionary is a copy, so putting a new tensor in its entry would not reach the
        // module. The tensor object inside is shared with the module, and that is what has to
        // change.
        torch::Tensor* held = buffers.find(last);
        if (held == nullptr) throw KeyError(unfilled[i]);
        // A shell cannot take host data through set_data (their kinds differ); the buffer's
        // tensor object takes over the fresh one's storage and kind instead.
        const torch::Tensor fresh = torch::zeros(held->sizes(), torch::TensorOptions().dtype(held->scalar_type()));
        held->unsafeGetTensorImpl()->shallow_copy_from(fresh.getIntrusivePtr());
    }
    return unfilled;
}

std::shared_ptr<seg::CpuImageModel> build_image_model(const std::optional<std::string>& ckpt) {
    auto build = seg::model_builder::build_sam3_image_model;
    _refuse_without_checkpoint(ckpt);
    try {
        std::shared_ptr<seg::CpuImageModel> model;
        {
            ShellBuild shell;
            model = build({.checkpoint_path = *ckpt, .load_from_HF = false, .device = std::string("cpu"), .strict = false});
        }
        const auto unfilled = _materialise_unfilled(*model);
        // Eight unfilled keys pass and are zeroed; nine throw, and the catch below turns that into
        // the plain build.
        if (unfilled.size() > MAX_UNFILLED_KEYS) {
            throw std::runtime_error("shell build filled almost nothing: " + std::to_string(unfilled.size()) +
                                     " keys absent from the checkpoint (expected at most " +
                                     std::to_string(MAX_UNFILLED_KEYS) + ")");
        }
        if (!unfilled.empty()) {
            debug("image model: " + std::to_string(unfilled.size()) + " keys absent from the checkpoint, zeroed: " +
                  name_list(unfilled));
        }
        // A shell has no data to copy, so the move to the card has to follow the zero filling.
        if (device_probe::probe()->cuda_available()) model->to(torch::Device(torch::kCUDA));
        model->eval();
        return model;
    } catch (const std::exception& e) {
        debug("WARN: shell build of the image model failed (" + representation(e) +
              "); falling back to the plain build");
    }
    // Reached only after a failure, when the half-built model has already been released. Standing
    // outside the try block, this build passes its own errors on to the caller.
    SkipThrowawayWeightInit zero_init;
    return build({.checkpoint_path = *ckpt, .load_from_HF = false, .strict = false});
}

std::shared_ptr<seg::Sam3VideoPredictor> build_video_predictor(const std::optional<std::string>& ckpt,
                                                               seg::PredictorOptions options) {
    auto build = seg::build_sam3_predictor;
    auto& multiplex = seg::model_builder::build_sam3_multiplex_video_model();
    _refuse_without_checkpoint(ckpt);
    options.checkpoint_path = *ckpt;
    // What the file lacks is judged here, after the build, as the published package leaves
    // it to its caller.
    options.strict = false;
    try {
        std::shared_ptr<seg::Sam3VideoPredictor> predictor;
        {
            ShellBuild shell;
            // Read before the slot is replaced. Read inside the lambda, the slot would hold the
            // lambda itself and the call would recurse without end.
            const auto plainly = multiplex.get();
            // The tracker half is built without the file (the predictor's builder loads it
            // afterwards) and left where it is: a shell cannot move to the card.
            auto tracker_half = [plainly](const seg::MultiplexOptions& given) {
                seg::MultiplexOptions changed = given;
                changed.checkpoint_path = std::nullopt;
                changed.load_from_HF = false;
                Stationary stationary;
                return plainly(changed);
            };
            // Declared after the shell scope, so the original builder is back in its slot before
            // that scope ends, also when the build throws.
            seg::ReplaceSlot<seg::model_builder::MultiplexBuilder> replaced(multiplex, tracker_half);
            predictor = build(options);
        }
        if (!predictor || !predictor->model) throw std::runtime_error("the predictor builder gave no video model");
        const auto unfilled = _materialise_unfilled(*predictor->model);
        if (!unfilled.empty()) {
            // The message names at most six keys: with nine unfilled it gives the count 9 and the
            // first six names.
            const std::vector<std::string> first(unfilled.begin(),
                                                 unfilled.begin() + std::min<std::size_t>(6, unfilled.size()));
            throw std::runtime_error("shell build left " + std::to_string(unfilled.size()) + " keys unfilled (" +
                                     name_list(first) +
                                     "); this build has no zero-init to match, so they would be wrong rather "
                                     "than slow");
        }
        return predictor;
    } catch (const std::exception& e) {
        debug("WARN: shell build of the video predictor failed (" + representation(e) +
              "); falling back to the plain build");
    }
    // The options already carry the checkpoint path and the non-strict setting, so the fallback
    // loads the same file by the same rule.
    return build(options);
}

}  // namespace tsy::maskserver
