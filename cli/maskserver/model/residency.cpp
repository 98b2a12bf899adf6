// The residency of the two models: the mode switch, weight movement between the card
// and host memory, and the commands that load, warm, park and drop them.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <algorithm>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "backend/base/clip/frame_store.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/values.h"
#include "backend/base/gpu/device_probe.h"
#include "cli/maskserver/diagnostics.h"
#include "cli/maskserver/frame_feed.h"
#include "cli/maskserver/frame_guard.h"
#include "cli/maskserver/model/model_building.h"
#include "cli/maskserver/model_settings.h"
#include "cli/maskserver/model_slots.h"
#include "cli/maskserver/tower_plan.h"
#include "cli/maskserver/vram_census.h"

namespace tsy::maskserver {

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

// The clock is steady, so a change of the system time during a load cannot distort the interval.
double seconds_since(Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
}

std::string mb(std::int64_t bytes) { return fmt::format("{:.0f}", static_cast<double>(bytes) / 1048576.0); }

// 1.237 becomes 123.7, then 124, then 1.24.
double two_decimals(double x) { return values::round_half_even(x * 100.0) / 100.0; }

// The text the load command's progress message carries while the model comes up.
constexpr const char* WAKING_TRACKER = "Waking the tracker";

// One slot's RAM originals: per distinct parameter (keyed by its tensor object, which a
// move keeps while it replaces the data), the parameter and its host tensor.
struct Originals {
    // Holding the parameter keeps its tensor object alive, so the address used as the key cannot
    // pass to another tensor while the entry exists. The host tensor is a separate handle on the
    // same storage, so it stays in RAM when the parameter is later given data on the card.
    struct Entry {
        torch::Tensor parameter;
        torch::Tensor host;
    };
    std::unordered_map<const c10::TensorImpl*, Entry> entries;
};

// Has to run while the weights are in host memory, since it records whatever data the parameters
// have at that moment. Nothing is copied. Buffers are left out, so they are moved afresh on each
// trip.
std::shared_ptr<Originals> take_originals(torch::nn::Module& module) {
    auto out = std::make_shared<Originals>();
    for (const auto& p : module.parameters(true)) {
        if (!p.defined()) continue;
        // A parameter shared by two modules comes up twice; emplace keeps the first entry and
        // ignores the second.
        out->entries.emplace(p.unsafeGetTensorImpl(), Originals::Entry{p, p.data()});
    }
    return out;
}

// The module base's own parameter table, written straight.
struct Tables : torch::nn::Module {
    static torch::OrderedDict<std::string, torch::Tensor>& parameters_of(torch::nn::Module& m) {
        // The pointer is taken through a derived class because the table is protected in Module.
        return m.*(&Tables::parameters_);
    }
};

torch::Device device_named(const std::string& device) { return torch::Device(device); }

// The class name of a module, without its namespaces.
std::string owner_name(const torch::nn::Module& module) {
    // torch::nn::LinearImpl becomes LinearImpl; a name without a namespace stays as it is.
    std::string name = module.name();
    if (auto at = name.rfind("::"); at != std::string::npos) name.erase(0, at + 2);
    return name;
}

// Every tensor of a module tree under the sub-module that holds it: its own parameters and
// buffers, and its side cache, whose map belongs to the module too.
void visit_module(torch::nn::Module* root, const CensusVisit& visit) {
    // A null root is allowed, so callers can pass on what module_of gives for an empty slot.
    if (root == nullptr) return;
    // The argument true includes the root itself, whose own tensors would otherwise be missed.
    for (const auto& sub : root->modules(true)) {
        const std::string owner = owner_name(*sub);
        // Without recursion here, a child's tensor is reported under the child and not again under
        // each of its parents.
        for (const auto& p : sub->named_parameters(false)) visit(owner, p.value());
        for (const auto& b : sub->named_buffers(false)) visit(owner, b.value());
        if (auto* engine = dynamic_cast<segmentation::EngineModule*>(sub.get()))
            for (const auto& [key, t] : engine->cache) visit(owner, t);
    }
}

}  // namespace

// The holders the census walks: the model slots, then the shelf's models, then the
// entries of the two result caches.
CensusWalk census_walk(SAM3Server& server) {
    // The walk keeps a reference to the server and reads its slots when it runs, so it must not
    // outlive the server.
    return [&server](const CensusVisit& visit) {
        visit_module(module_of(server.image_model), visit);
        visit_module(module_of(server.video_predictor), visit);
        for (const auto& [mode, fields] : server._shelf) {
            // Shelf values have lost their type, and the field name alone tells which cast is
            // right. The fields that hold no model are passed over.
            for (const auto& [name, value] : fields) {
                if (name == "image_model") visit_module(module_of(std::static_pointer_cast<ImageModel>(value)), visit);
                if (name == "video_predictor")
                    visit_module(module_of(std::static_pointer_cast<VideoPredictor>(value)), visit);
            }
        }
        detail::visit_result_caches(server, visit);
    };
}

namespace {

}  // namespace

// ---------------------------------------------------------------------------------------
// Sizes and room

torch::nn::Module* module_of(const std::shared_ptr<ImageModel>& slot) {
    // The pointer does not own the model; it is good only while the slot, or another holder, keeps
    // the model alive.
    return slot && slot->model ? slot->model.get() : nullptr;
}
torch::nn::Module* module_of(const std::shared_ptr<VideoPredictor>& slot) {
    return slot && slot->predictor && slot->predictor->model ? slot->predictor->model.get() : nullptr;
}

std::int64_t _weights_bytes(torch::nn::Module* module) {
    if (module == nullptr) return 0;
    // Weights shared between modules are counted once, by tensor object. A 1000 x 1000 matrix of
    // 32-bit floats adds 4,000,000 bytes however many modules hold it. The side caches are not
    // part of the sum.
    std::unordered_set<const c10::TensorImpl*> seen;
    std::int64_t total = 0;
    auto add = [&](const torch::Tensor& t) {
        if (!t.defined() || !seen.insert(t.unsafeGetTensorImpl()).second) return;
        total += t.numel() * static_cast<std::int64_t>(t.element_size());
    };
    for (const auto& p : module->parameters(true)) add(p);
    for (const auto& b : module->buffers(true)) add(b);
    return total;
}

// Handing out a reference lets a caller put another source in place; _ram_has_room asks the
// current one on each call.
std::function<std::int64_t()>& detail::ram_budget_source() {
    static std::function<std::int64_t()> source = [] { return frame_store::budget_bytes(); };
    return source;
}

std::pair<bool, std::int64_t> _ram_has_room(std::int64_t needed) {
    const std::int64_t budget = detail::ram_budget_source()();
    // A need equal to the budget still fits. The budget goes back too, so that callers can name it
    // in their log lines.
    return {needed <= budget, budget};
}

// ---------------------------------------------------------------------------------------
// Weight movement

void SAM3Server::_move_weights(const std::string& name, torch::nn::Module& module, const std::string& device) {
    // With RAM originals at hand, a move to the card uploads the host tensors and keeps them, and
    // a move back points the parameters at them again without a download. With none, the module is
    // moved in the ordinary way.
    const auto& settings = module_state().settings;
    const bool to_ram = device == "cpu";
    const torch::Device target = device_named(device);
    std::shared_ptr<Originals> originals;
    if (auto it = _ram_weights.find(name); it != _ram_weights.end())
        originals = std::static_pointer_cast<Originals>(it->second);
    // Only the way up asks for room: from then on the originals occupy host memory beside the copy
    // on the card. On the way down they are already there and are simply taken back into use.
    if (originals && !originals->entries.empty() && !to_ram) {
        const auto [fits, budget] = _ram_has_room(_weights_bytes(&module));
        if (!fits) {
            debug(name + ": RAM original given up, " + mb(budget) + " MB of free-RAM share");
            originals.reset();
        }
    }
    if (!originals || originals->entries.empty()) {
        // Both references go before the move, so the originals no longer hold on to the host
        // storage while the parameters leave it.
        _ram_weights.erase(name);
        originals.reset();
        module.to(target);
    } else {
        std::vector<std::vector<std::int64_t>> differing;
        // Card copies by tensor object: a parameter that several modules share is uploaded once
        // and stays shared on the card.
        std::unordered_map<const c10::TensorImpl*, torch::Tensor> sent;
        auto carry = [&](const torch::Tensor& tensor) -> torch::Tensor {
            auto it = originals->entries.find(tensor.unsafeGetTensorImpl());
            // Buffers, and parameters put in place after the originals were taken, have no entry
            // and are moved by an ordinary copy.
            if (it == originals->entries.end() || !it->second.parameter.is_same(tensor)) return tensor.to(target);
            const torch::Tensor& host = it->second.host;
            if (!to_ram) {
                auto [at, added] = sent.try_emplace(tensor.unsafeGetTensorImpl());
                if (added) at->second = host.to(target);
                return at->second;
            }
            // The comparison runs on the card, which needs room there for one more copy of the
            // weight. A shared parameter met a second time is already in RAM, and the device test
            // skips it.
            if (settings.VERIFY_RAM_ORIGINAL && tensor.device() != host.device() &&
                !torch::equal(tensor, host.to(tensor.device()))) {
                differing.push_back(tensor.sizes().vec());
                // When the two differ, the card's value wins and is downloaded.
                return tensor.to(target);
            }
            // The weight returns to its RAM original and the card's copy is let go. With
            // VERIFY_RAM_ORIGINAL off, a value changed on the card is not carried back.
            return host;
        };
        torch::NoGradGuard no_grad;
        for (const auto& sub : module.modules(true)) {
            for (auto& entry : Tables::parameters_of(*sub)) {
                if (!entry.value().defined()) continue;
                // set_data changes the data and keeps the tensor object. Other handles on the
                // parameter follow the move, and the addresses that key the originals stay valid.
                entry.value().set_data(carry(entry.value()));
            }
            // The dictionary is a copy, but its tensors are the module's own objects, so set_data
            // reaches the module.
            for (auto& entry : sub->named_buffers(false)) {
                if (!entry.value().defined()) continue;
                entry.value().set_data(carry(entry.value()));
            }
        }
        if (!differing.empty()) {
            // Up to four shapes are shown, written as tuples: (1024,) for one axis, (3, 4) for
            // two.
            std::string shapes = "[";
            for (std::size_t i = 0; i < differing.size() && i < 4; ++i) {
                if (i) shapes += ", ";
                shapes += "(";
                for (std::size_t d = 0; d < differing[i].size(); ++d) {
                    if (d) shapes += ", ";
                    shapes += std::to_string(differing[i][d]);
                }
                shapes += differing[i].size() == 1 ? ",)" : ")";
            }
            debug("WARN: " + name + ": " + std::to_string(differing.size()) +
                  " weights on the card differed from their RAM original: " + shapes + "]");
        } else if (settings.VERIFY_RAM_ORIGINAL && to_ram) {
            debug(name + ": " + std::to_string(originals->entries.size()) +
                  " weights on the card equal their RAM originals");
        }
    }
    // The originals are taken anew after each move to RAM, so a weight that differed is recorded
    // with its new value. While the model is parked they share storage with the parameters and
    // cost no extra memory.
    if (to_ram && settings.KEEP_RAM_ORIGINAL) _ram_weights[name] = take_originals(module);
}

std::vector<std::string> SAM3Server::_move_active_models(const std::string& device) {
    std::vector<std::string> moved;
    if (auto* m = module_of(image_model)) {
        // This name is both the key in _ram_weights and the field name on the shelf. _unload
        // compares the two to decide which originals to keep, so the spellings must agree.
        _move_weights("image_model", *m, device);
        moved.push_back("image_model");
    }
    if (auto* m = module_of(video_predictor)) {
        _move_weights("video_predictor", *m, device);
        moved.push_back("video_predictor");
    }
    return moved;
}

std::int64_t SAM3Server::_clear_device_caches() {
    std::int64_t freed = 0;
    for (torch::nn::Module* owner : {module_of(image_model), module_of(video_predictor)}) {
        if (owner == nullptr) continue;
        for (const auto& sub : owner->modules(true)) {
            auto* engine = dynamic_cast<segmentation::EngineModule*>(sub.get());
            if (engine == nullptr || engine->cache.empty()) continue;
            // Only tensors off the host count towards the freed bytes, each by its own element
            // count, but the whole cache is emptied, host tensors included.
            for (const auto& [key, t] : engine->cache)
                if (t.defined() && !t.is_cpu() && !t.is_meta())
                    freed += t.numel() * static_cast<std::int64_t>(t.element_size());
            engine->cache.clear();
        }
    }
    return freed;
}

std::pair<std::vector<std::string>, std::int64_t> SAM3Server::_park_on_cpu() {
    _drop_tower_plan();
    auto moved = _move_active_models("cpu");
    // The side caches are neither parameters nor buffers, so the move above leaves them on the
    // card and they have to be cleared separately.
    const std::int64_t freed = _clear_device_caches();
    _invalidate_result_caches();
    module_state().plates._release_plate_store();
    sam3_frame_feed::close_all();
    // Set once the weights are in RAM. _ensure_model reads it to bring the models back when the
    // same mode is asked for again.
    _parked = true;
    cleanup();
    return {std::move(moved), freed};
}

double SAM3Server::_resume_from_cpu() {
    const auto start = Clock::now();
    // Only the weights come back. The tower plan, the result caches and the plate store given up
    // at parking are not restored here.
    _move_active_models(module_state().DEVICE_TYPE);
    _parked = false;
    const double elapsed = seconds_since(start);
    debug(fmt::format("SAM3 models back on the card in {:.2f}s (were parked in RAM)", elapsed));
    return elapsed;
}

// ---------------------------------------------------------------------------------------
// Mode switching

std::pair<bool, std::string> SAM3Server::_may_keep_idle_model(const std::string& mode) {
    // The answer comes with its reason, or with the size when the model may stay, for the log line
    // in _leave_mode. The cheap tests come first; summing the weights comes last.
    if (!module_state().settings.KEEP_IDLE_MODEL) return {false, "switched off"};
    if (_active_session_id) return {false, "a video session is open"};
    torch::nn::Module* module = nullptr;
    if (mode == "image_text") module = module_of(image_model);
    else if (mode == "video_track") module = module_of(video_predictor);
    if (module == nullptr) return {false, "nothing built"};
    // A tracker built for 16 objects is no use to a server now set to 32, so it is not worth the
    // host memory.
    if (mode == "video_track" && _tracker_built_with != std::make_pair(max_num_objects, output_prob_thresh))
        return {false, "built with other numbers"};
    // Weights of 3400 MB against a share of 3000 MB are refused, and both figures go into the
    // reason.
    const std::int64_t need = _weights_bytes(module);
    const auto [fits, room] = _ram_has_room(need);
    if (fits) return {true, mb(need) + " MB"};
    return {false, mb(need) + " MB of weights against " + mb(room) + " MB of free-RAM share"};
}

void SAM3Server::_leave_mode() {
    // Shelving has to come before _unload: that call empties the slots, and then reads the shelf
    // to decide which RAM originals and sessions survive.
    _drop_tower_plan();
    if (current_mode) {
        const std::string m = *current_mode;
        const auto [keep, why] = _may_keep_idle_model(m);
        if (keep) {
            _move_active_models("cpu");
            _clear_device_caches();
            // The shelf takes its own references, so the objects outlive the reset of the slots in
            // _unload.
            auto& entry = _shelf[m];
            entry.clear();
            if (m == "image_text") {
                entry["image_model"] = image_model;
                entry["processor"] = processor;
            } else {
                entry["video_predictor"] = video_predictor;
                entry["_size_gate"] = _size_gate;
            }
            debug("SAM3 " + m + " model kept in host RAM (" + why + ")");
        } else {
            debug("SAM3 " + m + " model dropped at the switch: " + why);
        }
    }
    // Runs whether or not the model was kept. The argument true spares the shelf, including a
    // model of the other mode that is already there.
    _unload(true);
}

bool SAM3Server::_take_idle_model(const std::string& mode) {
    auto it = _shelf.find(mode);
    if (it == _shelf.end()) return false;
    // The entry leaves the shelf before its fields go back into the slots, so a model is not
    // listed as idle while it is in use.
    auto entry = std::move(it->second);
    _shelf.erase(it);
    for (const auto& [field, value] : entry) {
        if (field == "image_model") image_model = std::static_pointer_cast<ImageModel>(value);
        else if (field == "processor") processor = std::static_pointer_cast<ImageProcessor>(value);
        else if (field == "video_predictor") video_predictor = std::static_pointer_cast<VideoPredictor>(value);
        else if (field == "_size_gate") _size_gate = std::static_pointer_cast<SizeGate>(value);
    }
    // The caller has emptied the slots through _leave_mode, so only the model just taken is moved
    // to the card. RAM originals kept by _unload are used for it.
    _resume_from_cpu();
    return true;
}

void SAM3Server::_ensure_model(const std::string& mode) {
    // The mode is already loaded: at most the parked weights have to come back, and nothing is
    // built.
    if (current_mode == mode) {
        if (_parked) _resume_from_cpu();
        return;
    }
    // The cap is set once per server, before its first model goes to the card.
    if (!_card_capped) {
        _card_capped = true;
        base_server::cap_card();
    }
    const std::string left = current_mode.value_or("None");
    log_vram_census("before unloading " + left, census_walk(*this));
    // The old model leaves before the new one arrives, so the card need not hold both at once.
    _leave_mode();
    log_vram_census("after unloading " + left + ", before " + mode, census_walk(*this));
    const std::string n = std::to_string(max_num_objects);
    if (_take_idle_model(mode)) {
        // No checkpoint is resolved on this path; the weights are already in RAM.
        current_mode = mode;
        _apply_pending_model_overrides();
        debug("Model loaded: " + mode + " (from host RAM), max_num_objects=" + n);
        log_vram_census("after loading " + mode, census_walk(*this));
        return;
    }
    const auto ckpt = _resolve_checkpoint(checkpoint_dir);
    if (mode == "image_text") {
        const auto start = Clock::now();
        image_model = std::make_shared<ImageModel>(ImageModel{build_image_model(ckpt)});
        debug(fmt::format("image model built in {:.2f}s", seconds_since(start)));
        // The processor works on the same model object as the slot, which is why the two are
        // shelved and restored together.
        processor = std::make_shared<ImageProcessor>(
            ImageProcessor{std::make_shared<segmentation::Sam3Processor>(image_model->model)});
    } else if (mode == "video_track") {
        const auto start = Clock::now();
        segmentation::PredictorOptions options;
        options.version = "sam3.1";
        options.max_num_objects = max_num_objects;
        options.default_output_prob_thresh = output_prob_thresh;
        options.use_fa3 = false;
        options.use_rope_real = false;
        video_predictor = std::make_shared<VideoPredictor>(VideoPredictor{build_video_predictor(ckpt, options)});
        // Remembered for _may_keep_idle_model, which compares these numbers with the server's
        // current ones.
        _tracker_built_with = std::make_pair(max_num_objects, output_prob_thresh);
        debug(fmt::format("video predictor built in {:.2f}s", seconds_since(start)));
        _set_up_tracker();
    }
    // _leave_mode cleared the mode, and it is set again only now. If a build throws, no mode
    // counts as loaded and the next request starts over.
    current_mode = mode;
    _apply_pending_model_overrides();
    debug("Model loaded: " + mode + ", max_num_objects=" + n);
    log_vram_census("after loading " + mode, census_walk(*this));
}

void SAM3Server::_unload(bool keep_idle) {
    _drop_tower_plan();
    // Kept to find out below, after the slot is emptied, whether this same predictor is on the
    // shelf.
    const auto dropped = video_predictor;
    if (!keep_idle) _shelf.clear();
    image_model.reset();
    processor.reset();
    video_predictor.reset();
    _size_gate.reset();
    current_mode.reset();
    std::set<std::string> shelved;
    bool predictor_shelved = false;
    for (const auto& [mode, fields] : _shelf) {
        for (const auto& [name, value] : fields) {
            if (!value) continue;
            shelved.insert(name);
            if (name == "video_predictor" && dropped && value == dropped) predictor_shelved = true;
        }
    }
    // RAM originals stay only for models still on the shelf. The others are released with the old
    // map, which frees host memory that nothing else refers to.
    std::map<std::string, std::shared_ptr<void>> kept;
    for (auto& [name, weights] : _ram_weights)
        if (shelved.count(name)) kept.emplace(name, std::move(weights));
    _ram_weights = std::move(kept);
    // A session lives in the predictor: when the predictor goes, its sessions end with it,
    // and so do their staged crop folders.
    if (!predictor_shelved && (dropped || !shelved.count("video_predictor"))) {
        _active_session_id.reset();
        // The folders are discarded first, since the map holds the only record of them used here.
        for (auto& [id, staged] : _staged_crop_dirs) discard_staged_crop(staged);
        _staged_crop_dirs.clear();
        _session_geometries.clear();
    }
    // No slot holds a parked model any more. Models on the shelf are in RAM too, but they are
    // tracked by the shelf and not by this flag.
    _parked = false;
    _invalidate_result_caches();
    module_state().plates._release_plate_store();
    sam3_frame_feed::close_all();
    sam3_frame_feed::release();
    cleanup();
}

// ---------------------------------------------------------------------------------------
// Commands

void SAM3Server::handle_load_model(const Json& req_id, const Json& params) {
    // A missing key, an explicit null and parameters that are not an object all read as null, so
    // each one means that the value was not given.
    auto get = [&](const char* key) -> Json {
        if (params.is_object())
            if (auto it = params.find(key); it != params.end()) return *it;
        return nullptr;
    };
    const Json mode_value = get("mode");
    const std::string mode = mode_value.is_null() ? "image_text" : mode_value.is_string()
                                                                      ? mode_value.get<std::string>()
                                                                      : mode_value.dump();
    const Json objects = get("max_num_objects");
    const Json thresh = get("output_prob_thresh");
    const auto before = std::make_pair(max_num_objects, output_prob_thresh);
    // A number that was not given keeps its earlier value instead of going back to a default.
    if (!objects.is_null()) max_num_objects = values::to_int(objects);
    if (!thresh.is_null()) output_prob_thresh = values::to_float(thresh);
    if (std::make_pair(max_num_objects, output_prob_thresh) != before) {
        // Going from 16 objects to 32 makes an idle tracker useless, so it leaves the shelf along
        // with its RAM originals. If the shelf held none, the originals under that name may belong
        // to the predictor in use and are left alone.
        if (_shelf.erase("video_track")) _ram_weights.erase("video_predictor");
    }
    // Sent before the slow part, so the client hears something while the model is built or moved.
    _respond(req_id, Json{{"type", "progress"}, {"current", 0}, {"total", 1}, {"message", WAKING_TRACKER}});
    _ensure_model(mode);
    if (mode == "video_track" && values::truthy(get("prepare_tower_plan"))) {
        // The reporter is captured by value in the callback, so the callback does not depend on
        // this local variable.
        const ProgressReporter say = _build_reporter(req_id, 1);
        _ensure_tower_plan([say](const std::string& message, const Json& share) { say(message, share); });
    }
    _respond(req_id, Json{{"type", "response"},
                          {"success", true},
                          {"data",
                           {{"mode", mode}, {"max_num_objects", max_num_objects},
                            {"output_prob_thresh", output_prob_thresh}}}});
}

void SAM3Server::handle_warmup(const Json& req_id, const Json& params) {
    auto start = Clock::now();
    Json data = Json::object();
    // The package is linked in: its builders are there once the program runs.
    data["sam3_import_sec"] = two_decimals(seconds_since(start));
    Json preheat = nullptr;
    if (params.is_object())
        if (auto it = params.find("preheat_weights"); it != params.end()) preheat = *it;
    // Preheating is the default; only a value given and false turns it off.
    if (preheat.is_null() || values::truthy(preheat)) {
        std::vector<std::string> files;
        if (auto ckpt = _resolve_checkpoint(checkpoint_dir)) files.push_back(*ckpt);
        start = Clock::now();
        std::int64_t bytes = 0;
        // The bytes read are thrown away. The aim is to leave the file in the system's page cache,
        // so that a later load need not wait for the disk. One 8 MiB buffer serves every read.
        std::vector<char> chunk(8388608);
        for (const auto& file : files) {
            const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) {
                // A file that cannot be opened is logged and skipped, and the warm-up still
                // answers with success.
                debug("weight preheat skipped " + file + ": " + std::strerror(errno));
                continue;
            }
            while (true) {
                const ssize_t n = ::read(fd, chunk.data(), chunk.size());
                if (n < 0) {
                    // A signal interrupted the read before any data came; the same read is tried
                    // again.
                    if (errno == EINTR) continue;
                    debug("weight preheat skipped " + file + ": " + std::strerror(errno));
                    // Leaves the loop only, so the descriptor is still closed, and the bytes read
                    // so far stay in the total.
                    break;
                }
                if (n == 0) break;
                bytes += n;
            }
            ::close(fd);
        }
        // 1610612736 bytes are reported as 1.5.
        data["preheat_gb"] = two_decimals(static_cast<double>(bytes) / 1073741824.0);
        data["preheat_sec"] = two_decimals(seconds_since(start));
    }
    debug("warmup: " + data.dump());
    _respond(req_id, Json{{"type", "response"}, {"success", true}, {"data", std::move(data)}});
}

void SAM3Server::handle_offload(const Json& req_id, const Json&) {
    // An open session blocks parking, and nothing has been changed when the refusal is sent.
    if (_active_session_id) {
        _respond(req_id, Json{{"type", "response"},
                              {"success", false},
                              {"error", "a video session is open; close it or kill the process"},
                              {"data", {{"parked", false}, {"reason", "session_open"}}}});
        return;
    }
    auto probe = device_probe::probe();
    if (!current_mode) {
        Json data = {{"parked", false}, {"reason", "nothing_loaded"}};
        try {
            std::int64_t peak = 0;
            // Without a context on the card there are no figures to ask for, and the peak is
            // reported as 0.
            if (probe->has_cuda_context()) {
                const auto stats = probe->memory_stats(probe->current_device());
                if (auto it = stats.find("reserved_bytes.all.peak"); it != stats.end()) peak = it->second;
            }
            data["peak_reserved_bytes"] = peak;
        } catch (const std::exception& e) {
            // The field is written only after a successful query, so on a failure the answer
            // simply lacks peak_reserved_bytes and still reports success.
            debug(std::string("card peak unavailable: ") + e.what());
        }
        _respond(req_id, Json{{"type", "response"}, {"success", true}, {"data", std::move(data)}});
        return;
    }
    // A second offload in a row is accepted: the models are listed as moved again although their
    // weights are already in RAM.
    auto [moved, freed] = _park_on_cpu();
    std::int64_t allocated = 0;
    std::int64_t reserved = 0;
    if (probe->cuda_available()) {
        // Read after parking, so the figures show what is still on the card: memory held by live
        // tensors, then memory the allocator keeps reserved.
        allocated = static_cast<std::int64_t>(probe->memory_allocated(probe->current_device()));
        reserved = static_cast<std::int64_t>(probe->memory_reserved(probe->current_device()));
    }
    Json moved_list = Json::array();
    std::string shown = "[";
    for (std::size_t i = 0; i < moved.size(); ++i) {
        moved_list.push_back(moved[i]);
        shown += (i ? ", '" : "'") + moved[i] + "'";
    }
    shown += "]";
    debug("SAM3 parked on the CPU: moved=" + shown + " caches=" + mb(freed) + " MB alloc=" + mb(allocated) +
          " MB reserved=" + mb(reserved) + " MB");
    _respond(req_id, Json{{"type", "response"},
                          {"success", true},
                          {"data",
                           {{"parked", true}, {"moved", std::move(moved_list)}, {"cache_bytes_freed", freed},
                            {"allocated_bytes", allocated}, {"reserved_bytes", reserved}}}});
}

Json SAM3Server::_apply_pending_model_overrides() {
    // A copy, so the quality-check value added below overrules a configured fill_hole_area for
    // this call without being stored among the overrides.
    Json offered = _model_overrides.is_object() ? _model_overrides : Json::object();
    const Json qc = _qc_experiment_mode();
    if (auto it = qc.find("fill_hole_area"); it != qc.end()) offered["fill_hole_area"] = values::to_int(*it);
    Json applied = sam3_model_settings::apply_model_parameters(video_predictor, offered);
    for (const auto& [name, value] : applied.items())
        debug("SAM3 tracker.model." + name + " = " + (value.is_string() ? value.get<std::string>() : value.dump()));
    std::vector<std::string> pending;
    // Whatever was offered but not applied is pending. The stored overrides are not cut down, so
    // they are offered again after the next load.
    for (const auto& [name, value] : offered.items())
        if (!applied.contains(name)) pending.push_back(name);
    std::sort(pending.begin(), pending.end());
    // With no predictor loaded, pending overrides are normal and give no warning.
    if (!pending.empty() && video_predictor)
        debug("WARN: current SAM3 model chain has no attributes " + name_list(pending) + "; overrides remain pending");
    return applied;
}

void SAM3Server::handle_configure(const Json& req_id, const Json& params) {
    const Json overrides = sam3_model_settings::normalize_model_parameters(params);
    if (!overrides.empty()) {
        if (!_model_overrides.is_object()) _model_overrides = Json::object();
        // Merged name by name: a new value replaces the old one, and overrides not mentioned in
        // this request stay in force.
        for (const auto& [name, value] : overrides.items()) _model_overrides[name] = value;
        _apply_pending_model_overrides();
    }
    // The answer lists the accepted overrides, including those still waiting for a model that can
    // take them.
    _respond(req_id, Json{{"type", "response"}, {"success", true}, {"data", {{"updated", overrides}}}});
}

void SAM3Server::handle_invalidate_cache(const Json& req_id, const Json&) {
    _encoder_cache.invalidate();
    // The edit features go together with the encoder cache, so neither outlives the other. Weights
    // and sessions are not touched.
    _mask_edit_features.reset();
    _respond(req_id, Json{{"type", "response"},
                          {"success", true},
                          {"data", {{"cache_size", static_cast<std::int64_t>(_encoder_cache.size())}}}});
}

void SAM3Server::handle_unload(const Json& req_id, const Json&) {
    // The argument false empties the shelf as well, so idle models go with the active one, and so
    // do all RAM originals and session records.
    _unload(false);
    _respond(req_id, Json{{"type", "response"}, {"success", true}, {"data", {{"status", "unloaded"}}}});
}

void SAM3Server::handle_reclaim_vram(const Json& req_id, const Json&) {
    // Comes before the measurement, so the starting figure no longer includes what the clean-up
    // gave back.
    cleanup();
    Json report = nullptr;
    auto probe = device_probe::probe();
    if (probe->cuda_available()) {
        const int device = probe->current_device();
        const auto before = static_cast<std::int64_t>(probe->memory_allocated(device));
        // The peak restarts here, so the report covers this reclaim and not an earlier load.
        // Without a card, or without a report, vram stays null.
        probe->reset_peak_memory_stats(device);
        if (auto r = _prompt_vram_report(before, "reclaim")) report = std::move(*r);
    }
    _respond(req_id,
             Json{{"type", "response"}, {"success", true}, {"data", {{"status", "reclaimed"}, {"vram", report}}}});
}

}  // namespace tsy::maskserver
