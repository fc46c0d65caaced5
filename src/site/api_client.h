// The site's REST client: one GET, one POST with a JSON body, one DELETE,
// each a fresh HTTP request that ends in parsed JSON or an ApiError, and the
// storage upload of a clip file to an address the site hands out. The client
// keeps no state and never reads the settings: callers pass the token.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "platform/http_client.h"

namespace tarvo {

struct ApiError {
    enum class Kind { Unauthorized, Server, Network };
    Kind kind = Kind::Network;
    // The site's message (Server) or the failure's description (Network).
    std::string text;

    static ApiError unauthorized() { return {Kind::Unauthorized, {}}; }
    static ApiError server(std::string text) { return {Kind::Server, std::move(text)}; }
    static ApiError network(std::string text) { return {Kind::Network, std::move(text)}; }
    bool operator==(const ApiError&) const = default;
};

// The French text shown for an error.
std::string api_error_text(const ApiError& error);

// A parsed reply (any JSON value, null included) or the error.
struct ApiResult {
    std::optional<nlohmann::json> value;
    ApiError error;

    bool ok() const { return value.has_value(); }
    const nlohmann::json& reply() const { return *value; }
    static ApiResult success(nlohmann::json v) { return {std::move(v), {}}; }
    static ApiResult failure(ApiError e) { return {std::nullopt, std::move(e)}; }
};

struct ApiTimeouts {
    std::chrono::milliseconds connect{10'000};
    std::chrono::milliseconds total{20'000};
};

// $TARVO_STUDIO_API exactly as set (when it is valid UTF-8), else the
// site's own API address. Read on every request.
std::string api_base_url();

// Every GET carries Authorization "Bearer {token}" (also for an empty token)
// and the cache-buster "nc" with the Unix time in milliseconds.
ApiResult api_get(std::string_view path, std::string_view token, const ApiTimeouts& timeouts = {});
// The body goes as compact JSON with object keys in ascending byte order;
// Authorization only with a token that is not empty.
ApiResult api_post_json(std::string_view path, std::string_view token, nlohmann::json body,
                        const ApiTimeouts& timeouts = {});
// No body, no cache-buster, Authorization always.
ApiResult api_delete(std::string_view path, std::string_view token, const ApiTimeouts& timeouts = {});

// Maps one request's outcome: transport failure → Network, 401 →
// Unauthorized, other status ≥ 400 → Server (its "message" or "Erreur {} du
// site"), success → the parsed body, or Network for a body that is not JSON.
ApiResult api_result(const platform::HttpResponse& response);

struct StorageTimeouts {
    std::chrono::milliseconds connect{15'000};
    std::chrono::milliseconds total{3'600'000};
    // A storage server that stops reading or answering ends the transfer
    // after this long, instead of holding the upload queue for the hour.
    std::chrono::milliseconds stall{60'000};
};

// Sends the clip by PUT to the address the site gave (taken exactly, http or
// https only), streamed from its source with the source's size as
// Content-Length, with Content-Type "video/mp4", no token and no User-Agent
// of ours. Nothing on success.
std::optional<ApiError> storage_put(const std::string& upload_url, platform::HttpBodySource body,
                                    const StorageTimeouts& timeouts = {});

}  // namespace tarvo
