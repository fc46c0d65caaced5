// How the site workers tell the loop about a request that failed.
#pragma once

#include <string_view>

#include "bus/event_proxy.h"
#include "site/api_client.h"

namespace tarvo {

// Posts Unlinked when the site refused the account's token; true then.
// Any other error posts nothing and gives false.
bool post_unlinked_if_refused(EventProxy& proxy, const ApiError& error);

// Unlinked for a refused token, else a failure toast with the error's text
// after `prefix`.
void report_site_failure(EventProxy& proxy, const ApiError& error, std::string_view prefix = {});

}  // namespace tarvo
