/*
 * Postpones loading the text encoder until a prompt has no usable embedding on disk. HeldBack must
 * be open while the pipeline is loaded, since it fills _request, and attach must come after that,
 * since it does nothing without a request. From then on each prompt encoding goes through
 * KeptOrEncoded, which derives a key from the prompts and the encoder's files and looks for an
 * entry of that name. On a miss it replays the request, runs the pipeline's former operation,
 * drops the encoder and writes the entry. Trouble with reading an entry leads to a fresh encoding,
 * and file errors while keeping one are only logged.
 */
#include "cli/erasehost/text_encoder_on_demand.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>
#include <torch/csrc/jit/serialization/pickle.h>
#include <torch/torch.h>

#include "backend/base/core/atomic_io.h"
#include "backend/base/core/durable.h"
#include "backend/base/core/payload_bool.h"
#include "backend/base/core/values.h"
#include "backend/base/gpu/void_vram_estimate.h"
#include "cli/erasehost/server.h"
#include "engines/erase_cpu/pipeline.h"
#include "engines/erase_cpu/slots.h"
#include "engines/erase_cpu/text_encoder.h"

namespace tsy::erasehost::detail {

namespace ec = erase_cpu;

// ---------------------------------------------------------------------------------------
// The switch and the hold-back scope

bool TextEncoderOnDemand::enabled() { return payload_bool::env_switch(ENV, true); }

// Holds nothing when the switch is off, and destroying it then changes nothing. Otherwise its
// destruction ends the replacement of the loader.
struct TextEncoderOnDemand::HeldBack::Impl {
    std::unique_ptr<ec::ScopedReplacement<ec::T5EncoderModel::LoaderFn>> replacement;
};

// The replacement keeps a plain pointer to the holder, so the holder must outlive this scope. A
// second request overwrites the first, and the loader gets a null encoder as its answer.
TextEncoderOnDemand::HeldBack::HeldBack(TextEncoderOnDemand& holder) : impl_(std::make_unique<Impl>()) {
    if (!enabled()) return;
    TextEncoderOnDemand* recorder = &holder;
    impl_->replacement = std::make_unique<ec::ScopedReplacement<ec::T5EncoderModel::LoaderFn>>(
        ec::T5EncoderModel::from_pretrained_entry(),
        ec::T5EncoderModel::LoaderFn([recorder](const Json& args, const Json& kwargs) {
            recorder->_request = std::make_pair(args, kwargs);
            return std::shared_ptr<ec::T5EncoderModel>();
        }));
}

// Defined here because Impl is complete only in this source file, and unique_ptr needs the
// complete type to delete it.
TextEncoderOnDemand::HeldBack::~HeldBack() = default;

// Goes to own_from_pretrained and not through the replaceable entry, so the call loads an encoder
// instead of recording another request. The record is kept, so each later miss can load again.
std::shared_ptr<ec::T5EncoderModel> TextEncoderOnDemand::_load() {
    if (!_request) throw ec::RuntimeError("the text encoder was never asked for");
    const Json args = _request->first;
    const Json kwargs = _request->second;  // a copy: the record stays as it was
    const auto t0 = std::chrono::steady_clock::now();
    std::shared_ptr<ec::T5EncoderModel> encoder = ec::T5EncoderModel::own_from_pretrained(args, kwargs);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    debug(fmt::format("text encoder loaded for a new prompt in {:.1f}s", seconds));
    return encoder;
}

// ---------------------------------------------------------------------------------------
// The cache key

std::string normpath(const std::string& path) {
    if (path.empty()) return ".";
    const bool absolute = path.front() == '/';
    std::vector<std::string> parts;
    std::size_t at = 0;
    // The bound includes path.size(), so the empty piece after a trailing separator is visited and
    // skipped. "/a//b/../c/" collects a and b, drops b at "..", adds c and gives "/a/c".
    while (at <= path.size()) {
        std::size_t next = path.find('/', at);
        if (next == std::string::npos) next = path.size();
        const std::string part = path.substr(at, next - at);
        at = next + 1;
        if (part.empty() || part == ".") continue;
        if (part == "..") {
            // A ".." removes a real component only. In a relative path with nothing left to remove
            // it is kept, so "a/../../b" becomes "../b".
            if (!parts.empty() && parts.back() != "..") {
                parts.pop_back();
                continue;
            }
            if (absolute) continue;  // nothing above the root
        }
        parts.push_back(part);
    }
    std::string out = absolute ? "/" : "";
    for (std::size_t i = 0; i < parts.size(); ++i) out += (i ? "/" : "") + parts[i];
    return out.empty() ? "." : out;
}

// Joins the first positional argument and the "subfolder" keyword: "models" and "enc" give
// "models/enc". An absolute subfolder replaces the first part. Normalising makes different
// spellings of one folder share cache entries; without a request the result is ".".
std::string TextEncoderOnDemand::encoder_folder() const {
    std::string first;
    std::string subfolder;
    if (_request) {
        const Json& args = _request->first;
        if (args.is_array() && !args.empty()) first = values::str(args[0]);
        const Json& kwargs = _request->second;
        if (kwargs.is_object()) {
            auto it = kwargs.find("subfolder");
            if (it != kwargs.end() && !it->is_null()) subfolder = values::str(*it);
        }
    }
    std::string joined = first;
    if (!subfolder.empty()) {
        if (subfolder.front() == '/' || joined.empty())
            joined = subfolder;
        else
            joined += (joined.back() == '/' ? "" : "/") + subfolder;
    }
    return normpath(joined);
}

namespace {

// One text per entry: name, size and modification time in nanoseconds, in name order. An
// error ends the list where it happened.
Json encoder_files(const std::string& folder) {
    // A folder that cannot be opened gives an empty list and no exception. The names are sorted
    // because directory order is unspecified, and a changing order would change the key for the
    // same files.
    Json out = Json::array();
    std::vector<std::string> names;
    std::error_code ec;
    fs::directory_iterator it(folder, ec), end;
    while (!ec && it != end) {
        names.push_back(it->path().filename().string());
        it.increment(ec);
    }
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        struct stat st {};
        if (::stat((fs::path(folder) / name).c_str(), &st) != 0) break;
        // Seconds and nanoseconds become one number: 2 s and 5 ns give 2000000005. Replacing an
        // encoder file with one of another size or time thus leads to a new key, without reading
        // its contents.
        const long long ns = static_cast<long long>(st.st_mtim.tv_sec) * 1'000'000'000LL + st.st_mtim.tv_nsec;
        out.push_back(fmt::format("{}:{}:{}", name, static_cast<long long>(st.st_size), ns));
    }
    return out;
}

std::string sha256_hex(const std::string& text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr) != 1)
        throw std::runtime_error("SHA-256 is not available");
    std::string hex;
    for (unsigned int i = 0; i < length; ++i) hex += fmt::format("{:02x}", digest[i]);
    return hex;
}

}  // namespace

// JSON keeps the boundaries between the parts, so the prompts ["a", "b"] and ["ab"] cannot give
// the same text. A request without "torch_dtype" counts as "None". The target device, the output
// dtype and the number of videos are not part of the key, so the caller has to deal with them.
std::string TextEncoderOnDemand::key_text(const std::vector<std::string>& prompt,
                                          std::int64_t max_sequence_length) const {
    Json prompts = Json::array();
    for (const std::string& p : prompt) prompts.push_back(p);
    std::string dtype = "None";
    if (_request && _request->second.is_object()) {
        auto it = _request->second.find("torch_dtype");
        if (it != _request->second.end()) dtype = values::str(*it);
    }
    const std::string folder = encoder_folder();
    const Json key = Json::array({prompts, max_sequence_length, dtype, folder, encoder_files(folder)});
    return json::dumps(key);
}

// Half of the 64 digits, which is 128 bits, makes the entry's file name. Changing anything in the
// key text makes existing entries unreachable.
std::string TextEncoderOnDemand::_key(const std::vector<std::string>& prompt, std::int64_t max_sequence_length) const {
    return sha256_hex(key_text(prompt, max_sequence_length)).substr(0, 32);
}

// ---------------------------------------------------------------------------------------
// The cached prompt encoding

namespace {

// Failures to open or decode, an empty file and a value other than a single tensor are all
// reported by exception. The caller takes each of them as a miss.
torch::Tensor read_entry(const fs::path& entry) {
    std::ifstream in(entry, std::ios::binary);
    if (!in) throw std::system_error(errno, std::generic_category(), "cannot open " + entry.string());
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (bytes.empty()) throw std::runtime_error("the entry is empty");
    // The pickle reader builds tensors and plain values only, never arbitrary objects.
    const c10::IValue value = torch::jit::pickle_load(bytes);
    if (!value.isTensor()) throw std::runtime_error("the entry holds " + value.tagKind() + ", not one tensor");
    return value.toTensor();
}

void touch(const fs::path& entry) {
    // Refreshes the access and modification times; a refusal is of no consequence.
    (void)::utimensat(AT_FDCWD, entry.c_str(), nullptr, 0);
}

// The bytes go to a temporary name in the same folder and are then renamed, so a reader finds
// either no entry or a fully written one. The inner block closes the stream before the rename. The
// tensor is detached and copied to the CPU, so the entry does not depend on the device that
// computed it.
void keep_entry(const fs::path& folder, const std::string& key, const torch::Tensor& embedding) {
    const std::vector<char> bytes = torch::jit::pickle_save(c10::IValue(embedding.detach().to(torch::kCPU).clone()));
    try {
        tsy::durable::make_folders(folder);
        const fs::path tmp = folder / (key + "." + atomic_io::writer_tag() + ".tmp");
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            // A stream can fail without setting errno; EIO then takes the place of 0, which would
            // read as success.
            if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot write " + tmp.string());
            out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
            out.flush();
            if (!out) throw std::system_error(errno ? errno : EIO, std::generic_category(), "cannot write " + tmp.string());
        }
        fs::rename(tmp, folder / (key + ".pt"));
    } catch (const std::system_error& e) {
        debug(std::string("prompt embedding not kept: ") + e.what());
    }
}

// Replaces the pipeline's encode_prompt. It shares ownership of the holder but points plainly at
// the pipeline, which owns this object; a shared pointer there would form a cycle. The pipeline
// must stay at the same address while this is in use.
struct KeptOrEncoded {
    std::shared_ptr<TextEncoderOnDemand> holder;
    ec::CogVideoXFunInpaintPipeline* pipeline;  // the owner of this operation
    std::function<torch::Tensor(const ec::EncodePromptArgs&)> encode;
    bool sequential;

    torch::Tensor operator()(const ec::EncodePromptArgs& args) const {
        const std::vector<std::string> prompts = ec::prompt_list(args.prompt);
        const torch::Device device = args.device ? *args.device : pipeline->execution_device();
        const std::string key = holder->_key(prompts, args.max_sequence_length);
        const fs::path folder = module_state().PROMPT_CACHE_ROOT;
        const fs::path entry = folder / (key + ".pt");

        // Entries are used and written only for one video per prompt, because the count is not in
        // the key and another count would find the wrong embedding.
        if (args.num_videos_per_prompt == 1 && fs::is_regular_file(fs::status(entry))) {
            try {
                torch::Tensor kept = read_entry(entry);
                touch(entry);
                debug("prompt embedding taken from " + entry.filename().string() + "; text encoder not loaded");
                // The stored tensor is on the CPU, so the requested device and dtype are applied
                // here. A failure in these conversions also ends in the handler below and leads to
                // a fresh encoding.
                kept = kept.to(device);
                if (args.dtype) kept = kept.to(*args.dtype);
                return kept;
            } catch (const std::exception& e) {
                debug(std::string("kept prompt embedding unreadable (") + e.what() + "); encoding");
            }
        }

        std::shared_ptr<ec::T5EncoderModel> encoder = holder->_load();
        torch::Tensor embedding;
        try {
            if (sequential)
                encoder->cpu_offload(device, /*offload_buffers=*/encoder->holds_own_parameters());
            else
                encoder->to(device);
            // The encoder is set on the pipeline only for the duration of the wrapped operation.
            // Both references must be dropped before cleanup_cuda, or the encoder would still hold
            // its memory during the clean-up.
            pipeline->text_encoder = encoder;
            ec::EncodePromptArgs call = args;
            call.device = device;
            embedding = encode(call);
        } catch (...) {
            pipeline->text_encoder.reset();
            encoder.reset();
            // The clean-up has its own handler so that a second error cannot replace the first;
            // the bare throw below passes on the original encoding error.
            try {
                cleanup_cuda();
            } catch (const std::exception& e) {
                debug(std::string("GPU clean-up after a failed encoding failed: ") + e.what());
            }
            throw;
        }
        pipeline->text_encoder.reset();
        encoder.reset();
        cleanup_cuda();

        if (args.num_videos_per_prompt == 1) keep_entry(folder, key, embedding);
        return embedding;
    }
};

}  // namespace

// Must run on a holder owned by a shared_ptr, otherwise shared_from_this throws. The former
// operation is copied and checked first, since the wrapper needs it for every miss.
void TextEncoderOnDemand::attach(ec::CogVideoXFunInpaintPipeline& pipeline, const std::string& gpu_memory_mode) {
    if (!enabled()) return;
    if (!_request) return;
    const bool sequential = gpu_memory_mode == void_vram_estimate::MODE_SEQUENTIAL;
    auto encode = pipeline.encode_prompt;
    if (!encode) throw ec::RuntimeError("the pipeline has no prompt-encoding operation");
    // Last, so that a failure above leaves the pipeline its own operation.
    pipeline.encode_prompt = KeptOrEncoded{shared_from_this(), &pipeline, std::move(encode), sequential};
}

}  // namespace tsy::erasehost::detail
