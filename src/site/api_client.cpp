/*
 * Builds each site request from one template (our user agent, the caller's time-outs, a reply cap
 * of 4 << 20 = 4,194,304 bytes) and sends it with platform::http_send. It then passes the response
 * to api_result, which all three REST calls share. The base address is looked up again on every
 * call, so a changed environment variable applies from the next request. The storage upload builds
 * its own request, so it has no user agent, no token and no reply cap, and it never reads the
 * reply body.
 */
#include "site/api_client.h"

#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "base/json_input.h"
#include "base/json_read.h"
#include "base/utf8_text.h"
#include "site/site_address.h"

namespace tarvo {

namespace {

constexpr const char* kUserAgent = "TarvoStudio/" TARVO_VERSION;
// No site reply is larger than this; a larger one is a transport failure.
constexpr uint64_t kSiteReplyLimit = 4ull << 20;

platform::HttpRequest site_request(std::string method, std::string url, const ApiTimeouts& timeouts) {
    platform::HttpRequest r;
    r.method = std::move(method);
    r.url = std::move(url);
    r.user_agent = kUserAgent;
    r.connect_timeout = timeouts.connect;
    r.total_timeout = timeouts.total;
    r.max_body_bytes = kSiteReplyLimit;
    return r;
}

// Builds the whole header line; an empty token still gives the header, with nothing after "Bearer
// ".
std::string bearer(std::string_view token) { return "Authorization: Bearer " + std::string(token); }

}  // namespace

// Unauthorized has a fixed text and Server passes the site's message through unchanged. Network
// leaves the switch and wraps its description in the connection-failure sentence.
std::string api_error_text(const ApiError& error) {
    switch (error.kind) {
        case ApiError::Kind::Unauthorized:
            return "Appli non liée. Relie ton compte Steam.";
        case ApiError::Kind::Server:
            return error.text;
        case ApiError::Kind::Network:
            break;
    }
    return "Connexion impossible à orvane (" + error.text + ")";
}

std::string api_base_url() {
    if (const char* env = std::getenv("TARVO_STUDIO_API"); env && is_valid_utf8(env)) return env;
    return kSiteApiBase;
}

ApiResult api_result(const platform::HttpResponse& response) {
    // No status means the transport failed before any reply; its error text becomes the Network
    // description.
    if (!response.status) return ApiResult::failure(ApiError::network(response.error));
    long status = *response.status;
    // 401 is checked before the general error range, so a refused token becomes Unauthorized
    // rather than a Server error.
    if (status == 401) return ApiResult::failure(ApiError::unauthorized());
    if (status >= 400) {
        // The error body is used only when it is JSON with a text "message"; anything else gives
        // the generic text, e.g. status 503 gives "Erreur 503 du site".
        if (auto v = read_json(response.body)) {
            if (auto message = jr::text(*v, "message")) return ApiResult::failure(ApiError::server(*message));
        }
        return ApiResult::failure(ApiError::server("Erreur " + std::to_string(status) + " du site"));
    }
    // Any status below 400 counts as success. A success body that does not parse becomes Network,
    // carrying the parser's fault text.
    std::string fault;
    if (auto value = read_json(response.body, &fault)) return ApiResult::success(std::move(*value));
    return ApiResult::failure(ApiError::network("réponse illisible : " + fault));
}

ApiResult api_get(std::string_view path, std::string_view token, const ApiTimeouts& timeouts) {
    std::string url = api_base_url();
    url += path;
    // The cache-buster joins with '&' when the path already has a query, e.g.
    // "/stream/hub?since=5" ends in "?since=5&nc=<millis>"; otherwise it starts the query.
    url += path.find('?') != std::string_view::npos ? '&' : '?';
    url += "nc=" + std::to_string(unix_millis());
    platform::HttpRequest r = site_request("GET", std::move(url), timeouts);
    r.headers.push_back(bearer(token));
    return api_result(platform::http_send(r));
}

ApiResult api_post_json(std::string_view path, std::string_view token, nlohmann::json body,
                        const ApiTimeouts& timeouts) {
    platform::HttpRequest r = site_request("POST", api_base_url() + std::string(path), timeouts);
    // Unlike GET and DELETE, the header is left out for an empty token.
    if (!token.empty()) r.headers.push_back(bearer(token));
    r.headers.push_back("Content-Type: application/json");
    // nlohmann's objects are ordered maps: dump() writes keys in byte order.
    r.body = body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    return api_result(platform::http_send(r));
}

ApiResult api_delete(std::string_view path, std::string_view token, const ApiTimeouts& timeouts) {
    platform::HttpRequest r = site_request("DELETE", api_base_url() + std::string(path), timeouts);
    r.headers.push_back(bearer(token));
    return api_result(platform::http_send(r));
}

std::optional<ApiError> storage_put(const std::string& upload_url, platform::HttpBodySource body,
                                    const StorageTimeouts& timeouts) {
    platform::HttpRequest r;
    r.method = "PUT";
    r.url = upload_url;
    r.headers.push_back("Content-Type: video/mp4");
    r.body_source = std::move(body);
    r.connect_timeout = timeouts.connect;
    r.total_timeout = timeouts.total;
    r.stall_timeout = timeouts.stall;
    r.read_reply_body = false;
    platform::HttpResponse response = platform::http_send(r);
    // With read_reply_body false only the status matters: no status gives Network, a status of 400
    // or more gives Server naming the number, and anything else gives nullopt.
    if (!response.status) return ApiError::network(response.error);
    if (*response.status >= 400) {
        return ApiError::server("Le stockage a refusé le clip (erreur " + std::to_string(*response.status) + ")");
    }
    return std::nullopt;
}

}  // namespace tarvo
