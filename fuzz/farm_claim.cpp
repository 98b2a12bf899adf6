// The farm's claim readers: whatever bytes a claimed request, a session's heartbeat or a
// project lease holds, a session's keeping passes settle the claim, a job's hold is
// checked against it and the project's lease is judged, and never a crash.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <string>

#include "cli/renderhost/renderhost.h"
#include "fuzz/fuzz_support.h"

namespace fs = std::filesystem;
namespace rh = tsy::renderhost;

namespace {

// Whether every job folder `claim` names lies in the scratch folder (none, or a relative
// path that does not climb): only then may a pass answer it there.
bool answers_stay_here(const std::uint8_t* data, std::size_t size) {
    tsy::Json doc;
    try {
        doc = tsy::json::loads(std::string_view(reinterpret_cast<const char*>(data), size));
    } catch (const std::exception&) {
        return true;
    }
    if (!doc.is_object()) return true;
    const auto dir = doc.find("job_dir");
    if (dir == doc.end() || !dir->is_string()) return true;
    const fs::path p = fs::path(dir->get<std::string>()).lexically_normal();
    return p.is_relative() && (p.empty() || *p.begin() != "..");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const fs::path scratch = tsy::fuzz::fresh_scratch("farm-claim");
    if (::chdir(scratch.c_str()) != 0) std::abort();
    const fs::path inbox = scratch / "inbox";
    const fs::path claimed = inbox / "r1.json.claimed";
    tsy::fuzz::write_input(claimed, data, size);
    tsy::fuzz::write_input(inbox / ".renderhost.0123456789abcdef.alive", data, size);
    tsy::fuzz::write_input(scratch / "project" / std::string(rh::detail::PROJECT_LEASE), data, size);
    try {
        // No lease to wait out: a claim is judged stale at the second look.
        rh::detail::InboxLease lease(inbox, answers_stay_here(data, size), 0.0);
        (void)lease.start_up();
        rh::detail::JobHold hold(claimed, lease.owner().session);
        (void)hold.held(true, true);
        (void)rh::detail::project_busy(scratch / "project", lease);
        lease.keep();
        lease.keep();
        (void)lease.others_alive();
        lease.end();
    } catch (const std::exception&) {
        // A failure of a pass is logged and the next pass tries again.
    }
    return 0;
}
