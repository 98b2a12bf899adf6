// The farm's request reader: whatever bytes a request file dropped in the inbox holds, its
// claim gives the request object (with the claimed file's path, the session recorded as
// its owner) or discards it in words, and never a crash; the request rewritten into its
// claimed file reads back the same.
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <filesystem>

#include "cli/renderhost/renderhost.h"
#include "fuzz/fuzz_support.h"

namespace rh = tsy::renderhost;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static const rh::detail::ClaimOwner owner = rh::detail::ClaimOwner::of_this_process();
    const std::filesystem::path scratch = tsy::fuzz::fresh_scratch("farm-request");
    // Folders a request names relative to where it is read stay in the scratch folder.
    if (::chdir(scratch.c_str()) != 0) std::abort();
    const std::filesystem::path inbox = scratch / "inbox";
    tsy::fuzz::write_input(inbox / "r1.json", data, size);
    try {
        const std::optional<tsy::Json> request = rh::detail::claim_next(inbox, &owner);
        if (!request) return 0;
        if (!request->is_object() || !request->contains("_claimed_path")) std::abort();
        tsy::fuzz::same_after_round_trip(*request);
        (void)rh::detail::refusal_of(*request, ::geteuid());
    } catch (const std::exception&) {
        // A failure of the claim is logged and counts as nothing claimed.
    }
    return 0;
}
