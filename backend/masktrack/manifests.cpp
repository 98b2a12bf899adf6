// Support manifests: each layer's sidecars certified against the masks on disk now.
#include <fnmatch.h>

#include <chrono>
#include <utility>

#include "backend/base/clip/names.h"
#include "backend/base/clip/support_io.h"
#include "backend/base/core/logging.h"
#include "backend/base/core/worker_pool.h"
#include "backend/base/gpu/cpu_budget.h"
#include "backend/base/mattes/mask_publish.h"
#include "backend/masktrack/masktrack.h"

namespace tsy::masktrack {

using detail::log;

namespace {

// One certified sidecar.
struct Certified {
    std::int64_t frame = 0;
    std::int64_t obj_id = 0;
    std::string name{};
    // Taken from the sidecar itself, but only after certify has found it equal to the digest of
    // the mask on disk.
    Json digest{};
    Json run_id{};
};

// Label for log lines: a layer with id 3 named Car reads <Layer 3 'Car'>.
std::string layer_text(const promptbench::Layer& layer) {
    return "<Layer " + std::to_string(layer.object_id) + " '" + layer.name + "'>";
}

// Checks one sidecar on a worker thread. The file name, the object id inside the record and the
// digest of the mask as it is now must all agree; a disagreement or an unreadable file gives an
// empty result rather than an error, so one stale sidecar does not fail its layer.
std::optional<Certified> certify(const fs::path& masks_base_dir, const fs::path& sidecar,
                                 support_io::DigestCache& decoded) {
    const std::string name = sidecar.filename().string();
    const auto obj_id = names::parse_tag(name, "obj");
    const auto frame = names::parse_trailing(name);
    if (!obj_id || !frame) return std::nullopt;
    const std::optional<Json> record = support_io::read_obj_frame(sidecar);
    if (!record) return std::nullopt;
    // Guards against a sidecar whose name and content speak of different objects. The comparison
    // is between JSON values, so the text "5" does not match the number 5.
    if (record->at("obj_id") != Json(*obj_id)) return std::nullopt;
    // Sidecar names carry disk numbers already.
    const fs::path mask = mask_publish::raw_member_path(masks_base_dir, *obj_id, *frame, 0);
    const std::optional<std::string> digest = support_io::mask_file_digest(mask, decoded);
    if (!digest) return std::nullopt;
    const Json& stamped = record->at("digest");
    // A mask rewritten since the sidecar was stamped has another digest, and the sidecar is left
    // out.
    if (stamped != Json(*digest)) return std::nullopt;
    return Certified{*frame, *obj_id, name, stamped, record->at("run_id")};
}

// Takes the futures' results in order; a failure cancels what has not started and
// surfaces once the pool is shut.
template <class T>
std::vector<T> gather(worker_pool::WorkerPool& pool, std::vector<worker_pool::Future<T>>& futures) {
    std::vector<T> out;
    out.reserve(futures.size());
    for (std::size_t i = 0; i < futures.size(); ++i) {
        try {
            // Waits in submission order, so result i belongs to future i, and a failure further
            // down the list is noticed only when its turn comes.
            out.push_back(futures[i].wait());
        } catch (...) {
            for (std::size_t j = i + 1; j < futures.size(); ++j) futures[j].cancel();
            pool.shutdown();
            throw;
        }
    }
    return out;
}

}  // namespace

// Builds and writes one manifest per layer and returns the layers that threw. Layers skipped for a
// missing logits folder or a dirty mark are not in that list, so an empty result does not mean
// that each layer got a manifest.
std::vector<promptbench::LayerPtr> _write_support_manifests(const fs::path& masks_base_dir,
                                                            const std::vector<promptbench::LayerPtr>& layers,
                                                            const std::string& run_id, bool complete) {
    const std::vector<promptbench::LayerPtr> todo = layers;
    std::vector<promptbench::LayerPtr> failed;
    // Shared by reference between all layers and all worker tasks, so it has to outlive each pool
    // and bear concurrent use.
    support_io::DigestCache decoded;
    const auto started = std::chrono::steady_clock::now();
    std::int64_t certified_total = 0;
    const std::string pattern = names::tag_glob("obj", support_io::SIDECAR_EXT);
    for (const promptbench::LayerPtr& layer : todo) {
        try {
            const std::int64_t layer_id = layer->object_id;
            const fs::path support_dir = support_io::support_dir_for_layer(masks_base_dir, layer_id);
            const fs::path logits = support_io::logits_dir(support_dir);
            std::error_code ec;
            // The error_code form makes an absent or unreadable folder a quiet skip instead of an
            // exception that would list the layer as failed.
            if (!fs::is_directory(logits, ec)) continue;
            if (support_io::is_dirty(support_dir)) {
                log().warning("support layer %d is dirty; certification refused", layer_id);
                continue;
            }
            Json manifest = support_io::manifest_new(layer_id, run_id);
            // The caller's word, copied as given; sidecars that fail certification do not change
            // it.
            manifest["complete"] = complete;
            std::vector<fs::path> sidecars;
            for (const auto& entry : fs::directory_iterator(logits)) {
                const std::string name = entry.path().filename().string();
                // fnmatch returns 0 on a match.
                if (::fnmatch(pattern.c_str(), name.c_str(), 0) == 0) sidecars.push_back(entry.path());
            }
            // One pool serves both rounds for the layer, first the sidecars and then the composite
            // masks, so it may be shut only after the second gather. Its size follows the number
            // of sidecars.
            worker_pool::WorkerPool pool(
                static_cast<std::size_t>(cpu_budget::workers(cpu_budget::Kind::SUPPORT_CERTIFY,
                                                             static_cast<std::int64_t>(sidecars.size()))),
                "sup-certify", cpu_budget::pool_initializer(cpu_budget::Kind::SUPPORT_CERTIFY));
            // Each task copies its sidecar path but borrows the masks folder and the digest cache,
            // which live outside the pool.
            std::vector<worker_pool::Future<std::optional<Certified>>> checks;
            for (const fs::path& sidecar : sidecars)
                checks.push_back(pool.submit([&masks_base_dir, sidecar, &decoded] {
                    return certify(masks_base_dir, sidecar, decoded);
                }));
            std::int64_t counted = 0;
            for (const std::optional<Certified>& entry : gather(pool, checks)) {
                // Refused sidecars are passed over without a log line, and the manifest is built
                // from the rest.
                if (!entry) continue;
                support_io::manifest_set_entry(manifest, entry->frame, entry->obj_id,
                                               {.name = entry->name, .digest = entry->digest, .run_id = entry->run_id});
                ++counted;
            }
            // The frames are read back from the manifest instead of from the sidecars, so a frame
            // with several certified objects has its composite mask digested once.
            std::vector<std::int64_t> keys;
            if (manifest.contains("entries") && manifest["entries"].is_object())
                for (auto it = manifest["entries"].begin(); it != manifest["entries"].end(); ++it)
                    keys.push_back(std::stoll(it.key()));
            std::vector<worker_pool::Future<std::optional<std::string>>> digests;
            for (std::int64_t key : keys)
                digests.push_back(pool.submit([&masks_base_dir, layer_id, key, &decoded] {
                    return support_io::mask_file_digest(mask_publish::layer_frame_path(masks_base_dir, layer_id, key, 0),
                                                        decoded);
                }));
            const std::vector<std::optional<std::string>> composite = gather(pool, digests);
            // Pairs by index, which relies on gather keeping the order. A frame whose composite
            // gives no digest keeps its entries and just gets no mask digest.
            for (std::size_t i = 0; i < keys.size(); ++i)
                if (composite[i]) support_io::manifest_set_mask_digest(manifest, keys[i], *composite[i]);
            pool.shutdown();
            // With nothing certified no manifest is written, and the layer is not reported as
            // failed either.
            if (counted > 0) {
                support_io::write_support_json(support_dir, manifest);
                certified_total += counted;
            }
        } catch (const std::exception& e) {
            log().warning("support manifest write failed for layer %s: %s", layer_text(*layer), e.what());
            // The failure stays with this layer, and the loop goes on to the next.
            failed.push_back(layer);
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    // The layer count is the number asked for, skipped and failed ones included, while the sidecar
    // count covers only written manifests.
    log().info("Support certified: %d sidecar(s) over %d layer(s) in %.1f s", certified_total, todo.size(), seconds);
    // Runs after the last layer, since the digests are of use only while masks are still being
    // certified.
    support_io::forget_mask_file_digests(masks_base_dir);
    return failed;
}

}  // namespace tsy::masktrack
