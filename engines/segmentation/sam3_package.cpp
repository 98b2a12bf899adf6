/*
 * Keeps the segmentation engine's settings as one-element tensors in a checkpoint, and builds the
 * image and tracker models that read them back. Constructors register each setting under a name
 * that, behind the "detector." or "tracker." prefix, is its checkpoint key, so renaming one breaks
 * the match with stored files. The builders read a file, strip the prefix, refuse a file with
 * nothing for that part, and then load. Sam3Processor encodes an image first and then answers text
 * prompts on that state. Thread-local build modes decide whether new parameters get storage and
 * how they are filled.
 */
#include "engines/segmentation/sam3_package.h"

#include <cmath>
#include <set>
#include <stdexcept>

#include <torch/nn/init.h>
#include <torch/serialize.h>
#include <torch/utils.h>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/library_errors.h"
#include "backend/base/core/errors.h"
#include "backend/base/core/logging.h"
#include "backend/weightdirs/inventory.h"
#include "engines/segmentation/model_folder.h"

namespace tsy::segmentation {
namespace {

const logging::Logger& log() {
    static const logging::Logger logger = logging::get_logger("engines.segmentation");
    return logger;
}

// Both build modes are per thread, so a shell build on one thread leaves models built at the same
// time on another thread alone. The tracker hold below is one count for the whole process.
thread_local ShellState t_shell{};
thread_local bool t_zero_init = false;
std::atomic<int> g_tracker_hold{0};

// Both builders call this before they allocate a model or read a file, so a refused request leaves
// nothing half built.
void refuse_hub(bool load_from_hf) {
    if (load_from_hf) {
        throw ValueError("cpu engine: loading weights from a model hub is refused; give checkpoint_path");
    }
}

// The result has shape {1}, not a zero-dimensional scalar, because setting_param registers shape
// {1} and load_state_dict rejects a size mismatch even in a lenient load.
torch::Tensor scalar(double v) { return torch::tensor({static_cast<float>(v)}); }

// Names a and b come out as "a", "b"; an empty list gives an empty string.
std::string quoted_list(const std::vector<std::string>& names) {
    std::string out;
    for (size_t i = 0; i < names.size(); ++i) {
        if (i) out += ", ";
        out += "\"" + names[i] + "\"";
    }
    return out;
}

// No device given means the host; a string that torch cannot parse throws from the torch::Device
// constructor.
torch::Device device_of(const std::optional<std::string>& device) {
    return torch::Device(device.value_or("cpu"));
}

}  // namespace

// ---- build modes ----------------------------------------------------------------------

ShellState& shell_state() { return t_shell; }

// The previous state is saved and put back by the destructor, so modes may nest, and an exception
// during a build still restores the outer one. Construct and destroy the guard on the same thread,
// since it writes that thread's state.
ShellBuildMode::ShellBuildMode() : saved_(t_shell) { t_shell = ShellState{true, true}; }
ShellBuildMode::~ShellBuildMode() { t_shell = saved_; }

bool zero_init_active() { return t_zero_init; }
// Nests in the same way as ShellBuildMode. Inside it, every fill in the init namespace writes
// zeros instead of drawing random numbers.
ZeroInitMode::ZeroInitMode() : saved_(t_zero_init) { t_zero_init = true; }
ZeroInitMode::~ZeroInitMode() { t_zero_init = saved_; }

namespace init {
namespace {
// Zero under ZeroInitMode; a shell has nothing to fill.
bool skip(torch::Tensor& t) {
    // This test comes first because an undefined or meta tensor has no storage, so there is
    // nothing to zero even under ZeroInitMode.
    if (!t.defined() || t.is_meta()) return true;
    if (t_zero_init) {
        torch::NoGradGuard no_grad;
        t.zero_();
        return true;
    }
    return false;
}
}  // namespace

// Fills the tensor in place and returns the same handle. Values are drawn directly inside the
// bounds, so no sample has to be rejected and drawn again.
torch::Tensor trunc_normal_(torch::Tensor t, double mean, double std, double a, double b) {
    if (skip(t)) return t;
    torch::NoGradGuard no_grad;
    // Inverse-CDF sampling of the normal distribution cut to [a, b].
    auto cdf = [](double x) { return (1.0 + std::erf(x / std::sqrt(2.0))) / 2.0; };
    // l and u are the shares of the normal distribution below a and b. With a one std under the
    // mean and b one std over it, l is about 0.159 and u about 0.841.
    double l = cdf((a - mean) / std), u = cdf((b - mean) / std);
    // erfinv takes values in -1 to 1, hence the stretch from p to 2p - 1. In the example the
    // uniform range is about -0.683 to 0.683, which erfinv and the factor std * sqrt(2) turn into
    // -std to +std around the mean.
    t.uniform_(2 * l - 1, 2 * u - 1);
    t.erfinv_();
    t.mul_(std * std::sqrt(2.0));
    t.add_(mean);
    // Rounding can put a draw just past a bound, and erfinv of -1 or 1 is infinite when a bound
    // lies many deviations out; the clamp brings both back into [a, b].
    t.clamp_(a, b);
    return t;
}
torch::Tensor normal_(torch::Tensor t, double mean, double std) {
    if (skip(t)) return t;
    return torch::nn::init::normal_(t, mean, std);
}
torch::Tensor uniform_(torch::Tensor t, double low, double high) {
    if (skip(t)) return t;
    return torch::nn::init::uniform_(t, low, high);
}
torch::Tensor kaiming_uniform_(torch::Tensor t, double a) {
    if (skip(t)) return t;
    return torch::nn::init::kaiming_uniform_(t, a);
}
torch::Tensor kaiming_normal_(torch::Tensor t, double a) {
    if (skip(t)) return t;
    return torch::nn::init::kaiming_normal_(t, a);
}
torch::Tensor xavier_uniform_(torch::Tensor t, double gain) {
    if (skip(t)) return t;
    return torch::nn::init::xavier_uniform_(t, gain);
}
torch::Tensor xavier_normal_(torch::Tensor t, double gain) {
    if (skip(t)) return t;
    return torch::nn::init::xavier_normal_(t, gain);
}
torch::Tensor orthogonal_(torch::Tensor t, double gain) {
    if (skip(t)) return t;
    return torch::nn::init::orthogonal_(t, gain);
}
}  // namespace init

// ---- modules and state dicts -------------------------------------------------------------

torch::Tensor& EngineModule::register_engine_parameter(const std::string& name, torch::Tensor tensor,
                                                       bool requires_grad) {
    // The returned reference is the slot in the module's own table. That is why the shell branch
    // below can swap the tensor by plain assignment, while a second registration under the same
    // name would throw.
    torch::Tensor& p = register_parameter(name, std::move(tensor), requires_grad);
    if (t_shell.active && t_shell.empty && p.defined()) {
        // Written straight into the table, not registered again.
        torch::Tensor shell = torch::empty(p.sizes(), p.options().device(torch::kMeta));
        shell.set_requires_grad(p.requires_grad());
        p = shell;
    }
    return p;
}

// An unknown name throws KeyError. The reference points into the parameter table, so it shows the
// new tensor after put_parameter replaces the entry.
const torch::Tensor& EngineModule::param(const std::string& name) const {
    const torch::Tensor* p = parameters_.find(name);
    if (p == nullptr) throw KeyError(name);
    return *p;
}

// Replaces the tensor handle rather than copying values, which also works when the old entry is a
// meta shell. Tensor copies taken earlier keep pointing at the old storage.
void EngineModule::put_parameter(const std::string& name, torch::Tensor tensor) {
    torch::Tensor* p = parameters_.find(name);
    if (p == nullptr) throw KeyError(name);
    // The slot decides whether gradients are tracked, not the incoming tensor: a checkpoint tensor
    // put in a frozen setting's place stays frozen.
    const bool grad = p->defined() && p->requires_grad();
    if (tensor.defined() && tensor.requires_grad() != grad) tensor.set_requires_grad(grad);
    *p = std::move(tensor);
}

void EngineModule::put_buffer(const std::string& name, torch::Tensor tensor) {
    auto buffers = named_buffers(false);
    torch::Tensor* b = buffers.find(name);
    if (b == nullptr) throw KeyError(name);
    torch::NoGradGuard no_grad;
    // named_buffers returns a fresh dictionary, so assigning to *b would change only that copy.
    // set_data changes the tensor object that the module shares with it.
    b->set_data(tensor);
}

bool EngineModule::has_own_parameter(const std::string& name) const { return parameters_.find(name) != nullptr; }
bool EngineModule::has_own_buffer(const std::string& name) const {
    return named_buffers(false).find(name) != nullptr;
}

// Only a lenient load gets here with missing keys, as a strict one has already thrown. Each key
// listed kept the value its module had before the load.
void report_missing(const std::string& part, const LoadReport& report) {
    if (report.missing_keys.empty()) return;
    log().warning("cpu engine: %s: %d key(s) missing from the checkpoint: %s", part,
                  static_cast<int>(report.missing_keys.size()), quoted_list(report.missing_keys));
}

namespace {

// A checkpoint read for one part of the model (the detector, the tracker) that holds none
// of that part's weights is another model's file, or one cut short: a lenient load would
// build the part from its defaults and every later answer would be empty, so it is refused
// whatever the load's strictness.
void require_part(const fs::path& file, const std::string& part, torch::nn::Module& module, const StateDict& state) {
    // The state has already lost its part prefix, so its names compare directly with the module's.
    // One match is enough to pass; how complete the file is remains the business of
    // load_state_dict.
    std::size_t expected = 0;
    std::size_t found = 0;
    std::set<std::string> given;
    for (const auto& [name, t] : state) given.insert(name);
    for (const auto& item : module.named_parameters(true)) {
        ++expected;
        found += given.count(item.key());
    }
    for (const auto& item : module.named_buffers(true)) {
        ++expected;
        found += given.count(item.key());
    }
    // A module with no parameters or buffers expects nothing, so it is never refused here.
    if (expected > 0 && found == 0)
        throw ValueError("the checkpoint " + file.string() + " holds no " + part + " weights (no key under \"" + part +
                         ".\" that the model has): it is not a segmentation model checkpoint, or it is incomplete");
}

}  // namespace

// Works in two passes: all names and sizes are checked first, and tensors are written only when no
// problem was found, so a mismatch throws with the module still unchanged. Strict turns missing
// and unexpected keys into errors; a size mismatch is an error either way. The report lists both
// kinds of key for the caller.
LoadReport load_state_dict(torch::nn::Module& module, const StateDict& state, bool strict, bool assign) {
    // Puts the shell's empty flag back on every way out, including the throw for mismatched keys.
    // Outside a shell build it leaves the flag alone.
    struct Restore {
        bool was;
        bool active;
        ~Restore() {
            if (active) t_shell.empty = was;
        }
    } restore{t_shell.empty, t_shell.active};
    // Copying into a meta tensor stores nothing, so within a shell build the checkpoint's tensors
    // must replace the parameters, whatever the caller asked for. The empty flag is off for the
    // length of the load.
    if (t_shell.active) {
        assign = true;
        t_shell.empty = false;
    }
    auto params = module.named_parameters(true);
    auto buffers = module.named_buffers(true);
    std::set<std::string> given;
    LoadReport report;
    for (const auto& [name, t] : state) {
        given.insert(name);
        if (params.find(name) == nullptr && buffers.find(name) == nullptr) report.unexpected_keys.push_back(name);
    }
    for (const auto& item : params) {
        if (!given.count(item.key())) report.missing_keys.push_back(item.key());
    }
    for (const auto& item : buffers) {
        if (!given.count(item.key())) report.missing_keys.push_back(item.key());
    }
    std::string problems;
    if (strict && !report.missing_keys.empty()) {
        problems += " Missing key(s) in state_dict: " + quoted_list(report.missing_keys) + ".";
    }
    if (strict && !report.unexpected_keys.empty()) {
        problems += " Unexpected key(s) in state_dict: " + quoted_list(report.unexpected_keys) + ".";
    }
    for (const auto& [name, t] : state) {
        const torch::Tensor* target = params.find(name);
        if (target == nullptr) target = buffers.find(name);
        // An unknown name was already recorded as unexpected and has no size to compare. In a
        // lenient load such entries are passed over here and again in the writing pass.
        if (target == nullptr || !target->defined()) continue;
        if (target->sizes() != t.sizes()) {
            problems += " size mismatch for " + name + ": copying a param with shape " + c10::str(t.sizes()) +
                        " from checkpoint, the shape in current model is " + c10::str(target->sizes()) + ".";
        }
    }
    if (!problems.empty()) {
        throw std::runtime_error("Error(s) in loading state_dict for " + module.name() + ":" + problems);
    }
    // Caches hold values derived from the weights, such as the host copy of the colour table, and
    // would go stale after the load. modules(false) leaves out the module itself, so it is cleared
    // separately.
    if (auto* engine = dynamic_cast<EngineModule*>(&module)) engine->cache.clear();
    for (const auto& m : module.modules(false)) {
        if (auto* engine = dynamic_cast<EngineModule*>(m.get())) engine->cache.clear();
    }
    // Without this guard, an in-place copy into a leaf parameter that requires gradients would
    // throw.
    torch::NoGradGuard no_grad;
    for (const auto& [name, t] : state) {
        torch::Tensor* target = params.find(name);
        if (target == nullptr) target = buffers.find(name);
        if (target == nullptr || !target->defined()) continue;
        // A plain copy converts to the target's dtype and device and keeps its storage, so
        // existing handles see the new values. Assigning takes over the checkpoint's tensor as it
        // is, with its dtype and device.
        if (!assign) {
            target->copy_(t);
            continue;
        }
        const bool is_param = params.find(name) != nullptr;
        // The last dot splits the owning module from the entry: backbone.vocabulary.colour_table
        // belongs to the submodule backbone.vocabulary under the leaf colour_table. A name with no
        // dot belongs to the module itself.
        const auto dot = name.rfind('.');
        torch::nn::Module* owner = &module;
        if (dot != std::string::npos) {
            auto children = module.named_modules("", false);
            auto* found = children.find(name.substr(0, dot));
            owner = found ? found->get() : nullptr;
        }
        auto* engine = dynamic_cast<EngineModule*>(owner);
        const std::string leaf = dot == std::string::npos ? name : name.substr(dot + 1);
        if (is_param && engine != nullptr) engine->put_parameter(leaf, t);
        else if (engine != nullptr) engine->put_buffer(leaf, t);
        else target->set_data(t);
    }
    return report;
}

// The dot is part of the match, so prefix "detector" turns detector.objects.hog_scale into
// objects.hog_scale but skips a key starting with detector2. The tensors share storage with the
// input; no match gives an empty dictionary.
StateDict sub_dict(const StateDict& state, const std::string& prefix) {
    StateDict out;
    const std::string head = prefix + ".";
    for (const auto& [name, t] : state) {
        if (name.rfind(head, 0) == 0) out.emplace_back(name.substr(head.size()), t);
    }
    return out;
}

// Accepts only a flat dictionary from strings to tensors. One entry of another kind, such as a
// nested dictionary, refuses the whole file instead of being skipped.
StateDict read_checkpoint(const fs::path& path) {
    std::string bytes = atomic_io::read_bytes(path);
    torch::IValue value;
    try {
        value = torch::pickle_load(std::vector<char>(bytes.begin(), bytes.end()));
    } catch (const std::exception& e) {
        throw std::runtime_error("cpu engine: " + path.string() + " is not a readable checkpoint: " +
                                 library_errors::without_backtrace(e.what()));
    }
    if (!value.isGenericDict()) {
        throw std::runtime_error("cpu engine: " + path.string() + " does not hold a dictionary of named tensors");
    }
    StateDict out;
    for (const auto& item : value.toGenericDict()) {
        if (!item.key().isString() || !item.value().isTensor()) {
            throw std::runtime_error("cpu engine: " + path.string() + " holds an entry that is not a named tensor");
        }
        out.emplace_back(item.key().toStringRef(), item.value().toTensor());
    }
    return out;
}

void write_checkpoint(const fs::path& path, const StateDict& state) {
    c10::Dict<std::string, torch::Tensor> dict;
    // Tensors are detached and brought to host memory, so the file can be read on a machine
    // without the card. Dict::insert does not overwrite, so for a repeated name the first tensor
    // is kept.
    for (const auto& [name, t] : state) dict.insert(name, t.detach().cpu().contiguous());
    std::vector<char> bytes = torch::pickle_save(torch::IValue(dict));
    atomic_io::write_bytes(path, std::string_view(bytes.data(), bytes.size()));
}

// Detector and head values come from the default-constructed settings structs, so changing a
// default there changes the next checkpoint written. The tracker's four values are set here.
StateDict default_checkpoint() {
    const cpu::TextSettings text{.colours = cpu::default_colour_ranges()};
    const cpu::HeadSettings head{};
    torch::Tensor table = torch::empty({static_cast<int64_t>(text.colours.size()), cpu::COLOUR_FIELDS});
    auto acc = table.accessor<float, 2>();
    for (size_t i = 0; i < text.colours.size(); ++i) {
        const auto& c = text.colours[i];
        // The field order is a contract with CpuImageModel::text_settings, which reads columns 0
        // to 7 back in this same order; change both together, and note that existing files keep
        // the old order.
        const float values[cpu::COLOUR_FIELDS] = {c.h_lo, c.h_hi, c.s_lo, c.s_hi, c.v_lo, c.v_hi, c.s_ideal, c.v_ideal};
        for (int j = 0; j < cpu::COLOUR_FIELDS; ++j) acc[static_cast<int64_t>(i)][j] = values[j];
    }
    return {
        {"detector.backbone.vocabulary.colour_table", table},
        {"detector.backbone.vocabulary.min_area_fraction", scalar(text.min_area_fraction)},
        {"detector.backbone.vocabulary.working_side", scalar(text.working_side)},
        {"detector.objects.hog_win_stride", scalar(text.hog_win_stride)},
        {"detector.objects.hog_scale", scalar(text.hog_scale)},
        {"detector.objects.hog_group_threshold", scalar(text.hog_group_threshold)},
        {"detector.objects.face_min_neighbors", scalar(text.face_min_neighbors)},
        {"detector.objects.face_min_size", scalar(text.face_min_size)},
        {"detector.objects.refine_iterations", scalar(text.refine_iterations)},
        {"detector.objects.narrowing_share", scalar(text.narrowing_share)},
        {"interactive_head.grabcut_iterations", scalar(head.grabcut_iterations)},
        {"interactive_head.pin_reach", scalar(head.pin_reach)},
        {"interactive_head.work_side", scalar(head.work_side)},
        {"interactive_head.part_tolerance", scalar(head.part_tolerance)},
        {"interactive_head.detail_share", scalar(head.detail_share)},
        {"interactive_head.pin_radius", scalar(head.pin_radius)},
        {"tracker.flow_scale", scalar(0.5)},
        {"tracker.band_px", scalar(12)},
        {"tracker.num_maskmem", scalar(7)},
        {"tracker.max_obj_ptrs_in_encoder", scalar(16)},
    };
}

// Every single-value setting is read through here, which turns an unfilled shell into a clear
// error instead of a failure inside torch. The value may live on any device; it comes back as a
// host double.
double setting(const torch::Tensor& t) {
    if (!t.defined() || t.is_meta() || t.numel() != 1) {
        throw std::runtime_error("cpu engine: a setting has no value (an unfilled shell?)");
    }
    return t.to(torch::kCPU, torch::kDouble).item<double>();
}

fs::path write_model_folder(const fs::path& models_root) {
    const auto& spec = weightdirs::spec_for("sam3");
    std::string rel = spec.rel_path;
    const std::string prefix = "models/";
    // models_root already stands for the models folder, so a rel_path of models/x must become
    // models_root/x and not models_root/models/x.
    if (rel.rfind(prefix, 0) == 0) rel = rel.substr(prefix.size());
    const fs::path folder = models_root / fs::path(rel);
    tsy::durable::make_folders(folder);
    const fs::path file = folder / spec.sentinel.value_or("checkpoint.pt");
    write_checkpoint(file, default_checkpoint());
    log().info("cpu engine: segmentation checkpoint written to %s", file.string());
    return file;
}

// ---- image model ------------------------------------------------------------------------------

namespace {
// Registers a setting with gradients off and gives it a starting fill; the working value arrives
// with load_state_dict. The fill reaches the parameter because the tensor handle passed by value
// shares its storage. In a shell build it is skipped.
torch::Tensor& setting_param(EngineModule& m, const std::string& name, std::initializer_list<int64_t> shape = {1}) {
    torch::Tensor& p = m.register_engine_parameter(name, torch::empty(shape), false);
    init::trunc_normal_(p, 0.0, 0.02);
    return p;
}
}  // namespace

ColourVocabulary::ColourVocabulary() : EngineModule("ColourVocabulary") {
    setting_param(*this, "colour_table", {static_cast<int64_t>(cpu::COLOUR_WORDS.size()), cpu::COLOUR_FIELDS});
    setting_param(*this, "min_area_fraction");
    setting_param(*this, "working_side");
}

CpuTextBackbone::CpuTextBackbone() : EngineModule("CpuTextBackbone") {
    vocabulary = register_module("vocabulary", std::make_shared<ColourVocabulary>());
}

std::map<std::string, torch::Tensor> CpuTextBackbone::forward_text(const std::vector<std::string>& texts,
                                                                               const torch::Device& device) const {
    // One column for each colour word, then person, then face. With N colour words, a phrase with
    // colour index 3 and a person sets columns 3 and N; a face sets column N + 1.
    const int64_t words = static_cast<int64_t>(cpu::COLOUR_WORDS.size()) + 2;
    torch::Tensor features = torch::zeros({static_cast<int64_t>(texts.size()), words});
    torch::Tensor known = torch::zeros({static_cast<int64_t>(texts.size()), 1}, torch::kBool);
    for (size_t i = 0; i < texts.size(); ++i) {
        cpu::Phrase phrase = cpu::parse_phrase(texts[i]);
        const auto row = static_cast<int64_t>(i);
        for (int c : phrase.colours) features[row][c] = 1.0f;
        if (phrase.person) features[row][words - 2] = 1.0f;
        if (phrase.face) features[row][words - 1] = 1.0f;
        // The mask is false for a text in which the parser recognised nothing, which tells that
        // row apart from one with content.
        known[row][0] = !phrase.empty();
    }
    return {{"language_features", features.to(device)}, {"language_mask", known.to(device)}};
}

CpuObjectDetector::CpuObjectDetector() : EngineModule("CpuObjectDetector") {
    setting_param(*this, "hog_win_stride");
    setting_param(*this, "hog_scale");
    setting_param(*this, "hog_group_threshold");
    setting_param(*this, "face_min_neighbors");
    setting_param(*this, "face_min_size");
    setting_param(*this, "refine_iterations");
    setting_param(*this, "narrowing_share");
}

double CpuObjectDetector::value(const std::string& name) const { return setting(param(name)); }

CpuImageModel::CpuImageModel() : EngineModule("CpuImageModel") {
    backbone = register_module("backbone", std::make_shared<CpuTextBackbone>());
    objects = register_module("objects", std::make_shared<CpuObjectDetector>());
}

// Rebuilds the settings from the weights on every call, so a newly loaded checkpoint takes effect
// at the next prompt. Only the host copy of the colour table is cached, to avoid moving it off the
// card each time; load_state_dict clears that entry.
cpu::TextSettings CpuImageModel::text_settings() const {
    cpu::TextSettings st;
    auto& vocab = *backbone->vocabulary;
    if (!vocab.colour_table().defined() || vocab.colour_table().is_meta()) {
        throw std::runtime_error("cpu engine: the colour table has no values (an unfilled shell?)");
    }
    // The image processing reads the table in host memory, whichever device holds the weights.
    auto cached = vocab.cache.find("host_colour_table");
    if (cached == vocab.cache.end()) {
        cached = vocab.cache.emplace("host_colour_table", vocab.colour_table().to(torch::kCPU, torch::kFloat).contiguous()).first;
    }
    const torch::Tensor table = cached->second;
    // The size is checked against the default settings' colour list, because the loop below
    // overwrites that list row by row and reads eight columns without further checks.
    if (table.dim() != 2 || table.size(0) != static_cast<int64_t>(st.colours.size()) || table.size(1) != cpu::COLOUR_FIELDS) {
        throw std::runtime_error("cpu engine: the colour table has the wrong shape");
    }
    auto acc = table.accessor<float, 2>();
    for (size_t i = 0; i < st.colours.size(); ++i) {
        const auto r = static_cast<int64_t>(i);
        st.colours[i] = {acc[r][0], acc[r][1], acc[r][2], acc[r][3], acc[r][4], acc[r][5], acc[r][6], acc[r][7]};
    }
    st.min_area_fraction = setting(vocab.min_area_fraction());
    // Whole-number settings are stored as floats, and the cast drops any fraction: a stored 7.9
    // would be used as 7.
    st.working_side = static_cast<int>(setting(vocab.working_side()));
    st.hog_win_stride = static_cast<int>(objects->value("hog_win_stride"));
    st.hog_scale = objects->value("hog_scale");
    st.hog_group_threshold = objects->value("hog_group_threshold");
    st.face_min_neighbors = static_cast<int>(objects->value("face_min_neighbors"));
    st.face_min_size = static_cast<int>(objects->value("face_min_size"));
    st.refine_iterations = static_cast<int>(objects->value("refine_iterations"));
    st.narrowing_share = objects->value("narrowing_share");
    return st;
}

// The first defined parameter speaks for the whole model, which assumes its weights sit on one
// device. An unfilled shell reports the meta device.
torch::Device CpuImageModel::device() const {
    for (const auto& p : parameters(true)) {
        if (p.defined()) return p.device();
    }
    return torch::kCPU;
}

// Looks among direct children only; an unknown name gives a null pointer rather than an exception.
std::shared_ptr<torch::nn::Module> CpuImageModel::attribute(const std::string& name) const {
    auto children = named_children();
    const auto* child = children.find(name);
    return child ? *child : nullptr;
}

// ---- tracker model class --------------------------------------------------------------------

Sam3VideoTrackingMultiplexDemo::Sam3VideoTrackingMultiplexDemo() : EngineModule("Sam3VideoTrackingMultiplexDemo") {
    setting_param(*this, "flow_scale");
    setting_param(*this, "band_px");
    setting_param(*this, "num_maskmem");
    setting_param(*this, "max_obj_ptrs_in_encoder");
}

double Sam3VideoTrackingMultiplexDemo::value(const std::string& name) const { return setting(param(name)); }

// While any HoldStill lives, this and the two overloads below return without moving or converting
// anything and without an error. Callers that need to know where the weights are must ask the
// tensors.
void Sam3VideoTrackingMultiplexDemo::to(torch::Device device, torch::Dtype dtype, bool non_blocking) {
    if (held_still()) return;
    EngineModule::to(device, dtype, non_blocking);
}
void Sam3VideoTrackingMultiplexDemo::to(torch::Dtype dtype, bool non_blocking) {
    if (held_still()) return;
    EngineModule::to(dtype, non_blocking);
}
void Sam3VideoTrackingMultiplexDemo::to(torch::Device device, bool non_blocking) {
    if (held_still()) return;
    EngineModule::to(device, non_blocking);
}

// The hold is a count, not a flag, so holders may overlap, even across threads: with two alive and
// one destroyed the count is 1 and every tracker still stays put.
Sam3VideoTrackingMultiplexDemo::HoldStill::HoldStill() { g_tracker_hold.fetch_add(1); }
Sam3VideoTrackingMultiplexDemo::HoldStill::~HoldStill() { g_tracker_hold.fetch_sub(1); }
bool Sam3VideoTrackingMultiplexDemo::held_still() { return g_tracker_hold.load() > 0; }

// ---- builders -------------------------------------------------------------------------------

namespace model_builder {

// The part check runs before the load, so a file of another model is refused even when
// options.strict is false.
std::shared_ptr<CpuImageModel> build_sam3_image_model(const ImageModelOptions& options) {
    refuse_hub(options.load_from_HF);
    auto model = std::make_shared<CpuImageModel>();
    if (options.checkpoint_path) {
        StateDict state = sub_dict(read_checkpoint(*options.checkpoint_path), "detector");
        require_part(*options.checkpoint_path, "detector", *model, state);
        report_missing("image model", load_state_dict(*model, state, options.strict, false));
    }
    // Only a card is moved to, as the published builder does: a host build stays where
    // its tensors are, so a shell build's unfilled parameters survive until the caller
    // fills them.
    if (const auto device = device_of(options.device); !device.is_cpu()) model->to(device);
    if (options.eval_mode) model->eval();
    log().info("cpu engine: image model built%s",
               options.checkpoint_path ? " from " + options.checkpoint_path->string() : std::string(" without a checkpoint"));
    return model;
}

std::shared_ptr<Sam3VideoTrackingMultiplexDemo> plain_multiplex_builder(const MultiplexOptions& options) {
    refuse_hub(options.load_from_HF);
    auto model = std::make_shared<Sam3VideoTrackingMultiplexDemo>();
    if (options.checkpoint_path) {
        StateDict state = sub_dict(read_checkpoint(*options.checkpoint_path), "tracker");
        require_part(*options.checkpoint_path, "tracker", *model, state);
        report_missing("tracker", load_state_dict(*model, state, options.strict, false));
    }
    // Unlike the image builder, this calls to() for the host as well. Under a HoldStill the call
    // does nothing and the model stays where its tensors are.
    model->to(device_of(options.device));
    return model;
}

// The slot is created on the first call, holding plain_multiplex_builder, and each caller gets a
// reference to that same slot.
Slot<MultiplexBuilder>& build_sam3_multiplex_video_model() {
    static Slot<MultiplexBuilder> slot{plain_multiplex_builder};
    return slot;
}

}  // namespace model_builder

// ---- processor ---------------------------------------------------------------------------------

Sam3Processor::Sam3Processor(std::shared_ptr<CpuImageModel> m, double threshold)
    : model(std::move(m)), confidence_threshold(threshold) {
    if (!model) throw ValueError("cpu engine: a processor needs an image model");
}

// Stores the picture as a height x width x 3 byte tensor in RGB order, along with the original
// size. The model is not changed, so one processor can serve several states.
std::shared_ptr<ImageState> Sam3Processor::set_image(const cv::Mat& rgb) {
    if (rgb.empty() || rgb.type() != CV_8UC3) {
        throw ValueError("cpu engine: set_image expects an 8-bit RGB image with three channels");
    }
    // The clone packs the rows together, which from_blob needs: a view cut from a larger image has
    // gaps between rows. from_blob only borrows that memory, so the tensor is cloned too before
    // owned goes away.
    cv::Mat owned = rgb.clone();
    auto state = std::make_shared<ImageState>();
    state->backbone_out["image"] =
        torch::from_blob(owned.data, {owned.rows, owned.cols, 3}, torch::kUInt8).clone();
    state->original_width = rgb.cols;
    state->original_height = rgb.rows;
    // Only direct children are asked, and those that implement EncoderTap are told of each encoded
    // image.
    for (const auto& child : model->children()) {
        if (auto* tap = dynamic_cast<EncoderTap*>(child.get())) tap->on_encode(owned);
    }
    return state;
}

// Needs a state from set_image. The result is kept in the state and also returned; both hold the
// same tensors, so an in-place change to one shows in the other. When nothing is found, the
// tensors have a first dimension of 0.
PromptOutput Sam3Processor::set_text_prompt(ImageState& state, const std::string& prompt) {
    auto it = state.backbone_out.find("image");
    if (it == state.backbone_out.end()) throw ValueError("cpu engine: the state holds no encoded image");
    torch::Tensor image = it->second.to(torch::kCPU).contiguous();
    if (image.dim() != 3 || image.size(2) != 3 || image.scalar_type() != torch::kUInt8) {
        throw ValueError("cpu engine: the state's image is not an RGB image of 8-bit values");
    }
    // This Mat is only a header over the tensor's memory, so image must stay alive until detection
    // is done.
    cv::Mat rgb(static_cast<int>(image.size(0)), static_cast<int>(image.size(1)), CV_8UC3, image.data_ptr());
    const auto detections = cpu::detect_phrase(rgb, cpu::parse_phrase(prompt), model->text_settings(), confidence_threshold);
    const auto n = static_cast<int64_t>(detections.size());
    PromptOutput out;
    out.masks = torch::zeros({n, 1, rgb.rows, rgb.cols});
    out.scores = torch::zeros({n});
    out.boxes = torch::zeros({n, 4});
    for (int64_t i = 0; i < n; ++i) {
        const auto& d = detections[static_cast<size_t>(i)];
        cv::Mat f;
        d.mask.convertTo(f, CV_32F);
        out.masks[i][0].copy_(torch::from_blob(f.data, {f.rows, f.cols}, torch::kFloat));
        out.scores[i] = d.score;
        // Boxes are stored as corners, not as width and height: x 10, y 20, width 30, height 40
        // becomes 10, 20, 40, 60.
        out.boxes[i][0] = d.box.x;
        out.boxes[i][1] = d.box.y;
        out.boxes[i][2] = d.box.x + d.box.width;
        out.boxes[i][3] = d.box.y + d.box.height;
    }
    state.prompt = prompt;
    state.output = out;
    log().debug("cpu engine: text prompt '%s' gave %d detection(s) at threshold %g", prompt, static_cast<int>(n),
                confidence_threshold);
    return out;
}

// Keeps the encoded image, so another prompt can follow without calling set_image again. Entries
// starting with language_, the names forward_text uses, are dropped.
void Sam3Processor::reset_all_prompts(ImageState& state) {
    state.prompt.reset();
    state.output.reset();
    for (auto it = state.backbone_out.begin(); it != state.backbone_out.end();) {
        // erase returns the next iterator; advancing the erased one would be undefined behaviour.
        if (it->first.rfind("language_", 0) == 0) it = state.backbone_out.erase(it);
        else ++it;
    }
}

torch::Device Sam3Processor::device() const { return model->device(); }

// Boolean and byte masks become CV_8U with their values unchanged, and every other dtype becomes
// CV_32F, so signed scores survive for a caller's threshold. The clone is needed because the Mat
// header does not own the tensor's memory.
cv::Mat mat_from_tensor(const torch::Tensor& t) {
    if (!t.defined() || t.dim() != 2) throw ValueError("cpu engine: expected a 2-D mask");
    torch::Tensor c = t.detach().to(torch::kCPU);
    cv::Mat out;
    if (c.scalar_type() == torch::kBool || c.scalar_type() == torch::kUInt8) {
        c = c.to(torch::kUInt8).contiguous();
        out = cv::Mat(static_cast<int>(c.size(0)), static_cast<int>(c.size(1)), CV_8U, c.data_ptr()).clone();
    } else {
        c = c.to(torch::kFloat).contiguous();
        out = cv::Mat(static_cast<int>(c.size(0)), static_cast<int>(c.size(1)), CV_32F, c.data_ptr()).clone();
    }
    return out;
}

// The reverse of mat_from_tensor: bytes stay bytes and other depths become float. A matrix with
// gaps between rows is packed first, and the final clone gives the tensor memory that outlives the
// local matrix.
torch::Tensor tensor_from_mat(const cv::Mat& m) {
    if (m.empty() || m.channels() != 1) throw ValueError("cpu engine: expected a one-channel matrix");
    cv::Mat c = m.isContinuous() ? m : m.clone();
    if (c.depth() == CV_8U) return torch::from_blob(c.data, {c.rows, c.cols}, torch::kUInt8).clone();
    cv::Mat f;
    c.convertTo(f, CV_32F);
    return torch::from_blob(f.data, {f.rows, f.cols}, torch::kFloat).clone();
}

}  // namespace tsy::segmentation
