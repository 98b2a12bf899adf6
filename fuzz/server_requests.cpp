// Each model server's request decoding: request lines to their parsed requests, under the
// reading rules of the segmentation server, of the image servers' loop the matting host
// serves, and through the object-removal server's own reader.
#include <cstdint>

#include "cli/erasehost/request_rules.h"
#include "cli/maskserver/request_rules.h"
#include "cli/server_base/image_server.h"
#include "fuzz/request_lines.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    for (void (*rules_of)(tsy::base_server::ServeHooks&) :
         {&tsy::maskserver::request_rules, &tsy::base_server::image_request_rules, &tsy::erasehost::request_rules}) {
        tsy::base_server::ServeHooks rules;
        rules_of(rules);
        tsy::fuzz::decode_request_lines(data, size, rules);
    }
    return 0;
}
