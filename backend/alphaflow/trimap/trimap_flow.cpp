// The trimap brush's mark carrying asks the matting host for its heavy CPU work: batches
// of flow pairs and of guarded walks along that flow, many items at a time on the host's
// workers, never in the application's process.
#include "backend/alphaflow/mixin.h"

namespace tsy::alphaflow {

namespace {

// Whatever sequence the caller gave, as a list.
Json as_list(const Json& items) {
    if (items.is_array()) return items;
    if (items.is_null()) return Json::array();
    if (items.is_object()) {
        Json out = Json::array();
        for (const auto& [key, value] : items.items()) out.push_back(value);
        return out;
    }
    throw TypeError(std::string("expected a sequence, not ") + items.type_name());
}

}  // namespace

Json MattingPipelinesMixin::compute_trimap_flow(const Json& jobs, const Json& size,
                                                const clients::OnProgress& on_progress) {
    auto service = _get_matting_service();
    return service->trimap_flow(as_list(jobs), as_list(size), on_progress ? on_progress : clients::OnProgress{});
}

Json MattingPipelinesMixin::compute_trimap_guarded_walks(const Json& walks, const Json& frames, const Json& size,
                                                         const fs::path& cache_dir, const fs::path& out_dir) {
    auto service = _get_matting_service();
    return service->trimap_guarded_walks(as_list(walks), as_list(frames), as_list(size), fs::path(cache_dir.string()),
                                         fs::path(out_dir.string()));
}

}  // namespace tsy::alphaflow
