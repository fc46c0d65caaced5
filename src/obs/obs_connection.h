// obs-websocket 5 messages over one WebSocket connection: sending one,
// reading one, waiting for a given op code, and requests with their
// responses. Events that arrive while a request waits are kept in order.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/sleeper.h"
#include "platform/websocket_client.h"

namespace tarvo {

// Events kept while a request waits; beyond it the oldest are dropped, so a
// flood of events cannot grow memory without bound.
inline constexpr std::size_t kObsEventQueueLimit = 256;

inline constexpr const char* kObsClosed = "OBS a été fermé";
inline constexpr const char* kObsSilent = "OBS ne répond pas";

// "Connexion à OBS perdue ({})" with the WebSocket layer's error text.
std::string obs_lost_text(std::string_view error);

struct ObsConnection {
    std::unique_ptr<platform::WebSocketClient> socket;
    uint64_t next_request_id = 1;
    std::deque<nlohmann::json> event_queue;  // op-5 messages read while a request waited, at most kObsEventQueueLimit
    // How long one read waits: 5 s until Identified, then 250 ms.
    std::chrono::milliseconds read_timeout{5000};
    Sleeper* clock = nullptr;  // the monotonic clock of the waits
};

struct ObsRead {
    enum class Kind { Message, Nothing, Error };
    Kind kind = Kind::Nothing;
    nlohmann::json message;  // Message
    std::string error;       // Error
};

// A value, or the error text ready to be shown.
struct ObsReply {
    std::optional<nlohmann::json> value;
    std::string error;
    bool ok() const { return value.has_value(); }
};

// Compact JSON, object members in ascending byte order of their keys.
std::string obs_json_text(const nlohmann::json& value);

// The member at the end of a path of object keys (e.g. {"d", "requestStatus"}),
// or null when any step is missing or not an object.
const nlohmann::json& obs_at_path(const nlohmann::json& v, std::initializer_list<std::string_view> keys);

// One text frame, flushed; the error text on failure.
std::optional<std::string> obs_send(ObsConnection& connection, const nlohmann::json& message);

// One read, at most the connection's read time-out: a text message that is
// JSON, nothing (time-out, not JSON, binary, ping, pong) or an error
// ("OBS a été fermé" for a Close frame).
ObsRead obs_read_message(ObsConnection& connection);

// The first message of that op code within 5 s (the deadline is checked
// between reads); other messages are dropped.
ObsReply obs_wait_op(ObsConnection& connection, uint64_t op);

// Sends the request with the next id and waits at most 5 s for its
// response: the response data (null when absent) or "{comment} (code {code})".
ObsReply obs_request(ObsConnection& connection, std::string_view request_type, nlohmann::json request_data);

}  // namespace tarvo
