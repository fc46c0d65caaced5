/*
 * Turns a failed site request into one event: Unlinked when the token was refused, otherwise a
 * failure Toast, so every worker reports errors the same way.
 */
#include "site/site_failure.h"

#include <string>

#include "bus/workers.h"

namespace tarvo {

bool post_unlinked_if_refused(EventProxy& proxy, const ApiError& error) {
    if (error.kind != ApiError::Kind::Unauthorized) return false;
    post_event(proxy, ev::Unlinked{});
    return true;
}

void report_site_failure(EventProxy& proxy, const ApiError& error, std::string_view prefix) {
    if (post_unlinked_if_refused(proxy, error)) return;
    post_event(proxy, ev::Toast{std::string(prefix) + api_error_text(error), false});
}

}  // namespace tarvo
