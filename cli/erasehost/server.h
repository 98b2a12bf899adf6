#pragma once
// The object-removal model server: started by the object-removal client as a child
// process with the paths of its models, it keeps one inpainting pipeline resident and
// answers requests over the engine line protocol, one at a time, on its main thread.
//
// This header stays free of the tensor library's headers: the frame, the settings and
// the request loop compile without them.
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "backend/base/core/errors.h"
#include "backend/base/core/json.h"
#include "cli/server_base/base_server.h"
#include "cli/server_base/emit_channel.h"
#include "engines/erase_cpu/config.h"

namespace at {
struct Generator;
}
namespace tsy::erase_cpu {
class AutoencoderKLCogVideoX;
class CogVideoXFunInpaintPipeline;
}  // namespace tsy::erase_cpu

namespace tsy::erasehost {

namespace fs = std::filesystem;

// A request's input that is not where it names.
TSY_DECLARE_ERROR(FileNotFoundError, Error)

// Settings fixed when the program starts.
inline constexpr const char* ALLOCATOR_OPTIONS = "expandable_segments:True,max_split_size_mb:512";
inline constexpr std::pair<int, int> QFLOAT8_MIN_BLOCKED_CC{12, 0};
inline constexpr const char* SWAP_ENV = "TESSALY_VOID_TRANSFORMER_SWAP";
inline constexpr const char* VAE_DECODE_CHUNK_ENV = "VOID_VAE_DECODE_CHUNK";
inline constexpr double WARP_FRAME = 0.5;
inline constexpr int WARP_FLOW = 8;
inline constexpr const char* NOISE_CACHE_ENV = "TESSALY_VOID_NOISE_CACHE";
inline constexpr int NOISE_CACHE_MAX_ENTRIES = 16;
inline constexpr const char* REPEATABLE_NOISE_ENV = "TESSALY_VOID_REPEATABLE_NOISE";
inline constexpr double PASS1_GUIDANCE = 1.0;
inline constexpr const char* PROMPT_CACHE_ENV = "TESSALY_VOID_PROMPT_CACHE";
inline constexpr const char* DISABLE_QFLOAT8_ENV = "VOID_DISABLE_QFLOAT8";
inline constexpr const char* DUMP_RAW_ENV = "VOID_DUMP_RAW";

// A test hook: when set to a number of milliseconds, every dispatched request first prints
// through standard output the way a library would and then waits that long, so that tests
// can show such prints never reach the protocol and can interrupt a request in hand.
inline constexpr const char* TEST_STALL_ENV = "TESSALY_ERASEHOST_TEST_STALL_MS";

// One "[void_cli] " line on standard error, flushed at once.
void debug(const std::string& msg);
inline void debug(const char* msg) { debug(std::string(msg)); }
// Any other value in its text form: a number as written in JSON (42 gives "42").
void debug(const Json& msg);

// What the program's start-up made: the protocol channel, the writer of protocol lines,
// the request stream and the two cache folders.
struct ModuleState {
    fs::path APP_ROOT;
    std::shared_ptr<emit_channel::ProtocolStream> emit_stream;
    std::shared_ptr<std::mutex> emit_lock;
    emit_channel::Emitter emit;
    int request_fd = 0;  // the private duplicate of standard input the requests come on
    fs::path NOISE_CACHE_ROOT;
    fs::path PROMPT_CACHE_ROOT;
};
ModuleState& module_state();

// The start-up steps, in order, before anything else of the server runs: the allocator
// setting, the OpenEXR switch unless present, the protocol channel, the TF32 switches with
// CUDA only, the console-input guard, the event writer and the cache folders.
void start_up();

// Sets OPENCV_IO_ENABLE_OPENEXR to "1" unless the variable is present, whatever it holds.
void enable_openexr_unless_present();

// The console-input guard: standard input is kept for the requests on a private
// descriptor and descriptor 0 points at the null device, so nothing can read a request
// line by accident. Answers the private descriptor.
int guard_console_input();

// What a library's console prompt meets: it never reads and always fails with the
// guard's text, which begins "void_cli: ".
[[noreturn]] void no_stdin_input(const std::string& prompt = "");

// Puts no_stdin_input in place of the engine's console prompt, for the life of the process.
void install_console_prompt_guard();

// The GPU memory clean-up every road of the server uses.
void cleanup_cuda();

// Writes the one event through the start-up's writer.
void emit(const Json& event);

class VoidServer {
public:
    using Handler = std::function<void(const Json&, const Json&)>;

    VoidServer(const fs::path& void_root, const fs::path& model_path, const fs::path& transformer_path,
               const std::optional<fs::path>& transformer_path_pass2 = std::nullopt,
               const std::optional<fs::path>& raft_weights = std::nullopt);

    fs::path void_root;
    fs::path model_path;
    fs::path transformer_path_pass1;
    std::optional<fs::path> transformer_path_pass2;
    std::optional<fs::path> raft_weights;

    // The request parameters whose change needs another pipeline (a rebuild or a swap),
    // those written into the resident configuration, and the modes a swap is allowed in.
    static constexpr std::array<const char*, 2> _HEAVY_PARAMS{"gpu_memory_mode", "pass"};
    static constexpr std::array<const char*, 7> _LIGHT_PARAMS{"num_inference_steps", "guidance_scale",
                                                              "temporal_window_size", "max_video_length",
                                                              "fps", "seed", "sample_size"};
    static constexpr std::array<const char*, 3> _SWAPPABLE_MODES{"model_full_load", "model_cpu_offload",
                                                                 "model_cpu_offload_and_qfloat8"};

    // The resident model state.
    std::optional<std::string> _loaded_pass;
    std::shared_ptr<erase_cpu::CogVideoXFunInpaintPipeline> _pipeline;
    std::shared_ptr<erase_cpu::AutoencoderKLCogVideoX> _vae;
    std::shared_ptr<at::Generator> _generator;
    std::shared_ptr<erase_cpu::Config> _config;
    bool _config_ok_for_reuse = false;

    // The weights of the pass being built: Pass 2's when that pass is recorded and its
    // path given, else Pass 1's.
    fs::path transformer_path() const;

    // Puts the repository's three code folders on the engine's module search list.
    void _inject_void_sys_path();

    // The loop over standard input's request lines.
    void run_loop();
    // The loop over `lines`; a non-empty table stands in for the server's own (tests).
    void run_loop(base_server::CommandLines& lines, std::vector<std::pair<std::string, Handler>> handlers = {});
    std::vector<std::pair<std::string, Handler>> handler_table();

    void _respond(const Json& req_id, bool success, const Json& data);

    void handle_ping(const Json& req_id, const Json& params);
    void handle_load_model(const Json& req_id, const Json& params);
    void handle_predict(const Json& req_id, const Json& params);
    void handle_predict_pass2(const Json& req_id, const Json& params);
    void handle_unload(const Json& req_id, const Json& params);
    void handle_shutdown(const Json& req_id, const Json& params);

    void _unload();

    // The warped noise of a Pass 1 movie as `out_dir`/noises.npy: the file already there is
    // answered at once (the folder touched, nothing computed); otherwise the movie's frames
    // are brought to num_frames and height x width and warped, with stage and progress
    // events for `req_id`, and the noise is saved.
    fs::path _generate_warped_noise(const fs::path& pass1_video_path, const fs::path& out_dir, const Json& req_id,
                                    std::int64_t num_frames = 72, std::int64_t height = 480, std::int64_t width = 720);

    // The one way a request gets its pipeline: kept (light parameters written into its
    // configuration), swapped to another pass's weights, or (re)built.
    void _ensure_pipeline(const Json& params);
    bool _heavy_params_changed(const Json& params);
    void _apply_light_params(const Json& params);

    // A fresh configuration for `params`; records the requested pass in _loaded_pass,
    // after the Pass 2 check.
    std::shared_ptr<erase_cpu::Config> _build_config(const Json& params);
    // Copies the requested pass's weights into the resident transformer; false when it
    // declined, having changed nothing.
    bool _swap_transformer(const Json& params);

private:
    std::shared_ptr<erase_cpu::Config> build_config(const Json& params, bool& pass_recorded);
};

// A copy of a request's parameters for Pass 1: "pass" set to "pass1", `guidance_scale`
// set to PASS1_GUIDANCE when absent. `params` itself is left as it is.
Json _pass1_params(const Json& params);

// The whole number in the environment variable `name`, `default_value` when it is unset
// or holds no whole number.
std::int64_t _env_int(const std::string& name, std::int64_t default_value);

namespace detail {
// A request's identifier: the given one, or 8 fresh lowercase hexadecimal digits when it
// is absent or empty (null, false, 0, "", [], {}).
Json request_id(const Json& request);
// A request's parameters: an empty object when absent or empty, else as given.
Json request_params(const Json& request);
// A copy of a request's parameters for Pass 2: "pass" set to "pass2", `guidance_scale`
// set to 6.0 when absent.
Json pass2_params(const Json& params);
// The Pass 2 sequence name: `video_name` when given, else the name of the Pass 1 movie's
// folder, else "clip"; every "/" made "_", and a name of dots alone made of "_" instead.
std::string pass2_video_name(const Json& params, const fs::path& pass1_video);
// cpu_budget::threads_in_room.
int threads_in_room(int wanted, int pools = 1);
}  // namespace detail

}  // namespace tsy::erasehost
