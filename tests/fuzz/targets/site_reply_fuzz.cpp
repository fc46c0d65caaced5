// Replies of the community site as the site client reads them: the status
// and body into a result or a French error, then the fields the workers read.
#include <fuzzer/FuzzedDataProvider.h>

#include "base/json_read.h"
#include "site/api_client.h"
#include "site/hub_events.h"
#include "site/site_address.h"
#include "site/stream_control.h"
#include "fuzz_support.h"

using namespace tarvo;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzedDataProvider in(data, size);
    HttpResponse response;
    if (in.ConsumeIntegralInRange<int>(0, 9) > 0) response.status = in.ConsumeIntegralInRange<long>(100, 599);
    response.error = in.ConsumeRandomLengthString(64);
    response.body = in.ConsumeRemainingBytesAsString();
    const ApiResult result = api_result(response);
    if (!result.ok()) {
        (void)api_error_text(result.error);
        return 0;
    }
    const nlohmann::json& reply = result.reply();
    (void)streamer_ready(reply);
    const std::string address = browser_address(jr::text(reply, "url"));
    fuzz::check(address.starts_with("https://"), "a site-given address that is not https");
    if (const auto* items = jr::array(reply, "upcoming")) {
        for (const auto& item : *items) (void)upcoming_label(item, 20'000);
    }
    if (reply.is_array()) {
        for (const auto& item : reply) (void)upcoming_label(item, 20'000);
    }
    return 0;
}
