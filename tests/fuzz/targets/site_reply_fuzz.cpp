// Replies of the community site as the site client reads them: the status
// and body into a result or a French error, then the fields the workers read.
// Input: the status on the first line ("-" for a failed transfer), the body.
#include <charconv>

#include "base/json_input.h"
#include "base/json_read.h"
#include "site/api_client.h"
#include "site/hub_events.h"
#include "site/site_address.h"
#include "site/stream_control.h"
#include "fuzz_support.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view rest = fuzz::as_text(data, size);
    const std::string_view status = fuzz::take_line(rest);
    platform::HttpResponse response;
    long code = 0;
    if (std::from_chars(status.data(), status.data() + status.size(), code).ec == std::errc{}) response.status = code;
    else response.error = "Connexion impossible";
    response.body = std::string(rest);
    const ApiResult result = api_result(response);
    if (!result.ok()) {
        (void)api_error_text(result.error);
        return 0;
    }
    const nlohmann::json& reply = result.reply();
    fuzz::check(fuzz::json_depth(reply) <= kJsonDepthLimit, "a reply nested past the limit was read");
    (void)streamer_ready(reply);
    const std::string address = browser_address(jr::text(reply, "url"));
    fuzz::check(address.starts_with("https://"), "a site-given address that is not https");
    const nlohmann::json* lists[] = {jr::array(reply, "upcoming"), reply.is_array() ? &reply : nullptr};
    for (const auto* list : lists) {
        if (!list) continue;
        for (const auto& item : *list) (void)upcoming_label(item, 20'000);
    }
    return 0;
}
