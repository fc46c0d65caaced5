/*
 * Sends and reads obs-websocket JSON messages over the connection's socket, and builds the
 * request/response exchange on top of them. obs_read_message makes one bounded read. obs_wait_op
 * and obs_request repeat it until a 5 s deadline taken from the connection's clock. While
 * obs_request waits, op-5 messages are moved into event_queue, where the engine loop takes them
 * later, and any other message that does not answer the request is dropped. Each request gets its
 * id from next_request_id, which is incremented on every call.
 */
#include "obs/obs_connection.h"

#include <utility>

#include "base/json_input.h"
#include "base/json_read.h"

namespace tarvo {

namespace {

using nlohmann::json;
using platform::WsReadKind;

constexpr int64_t kWaitMs = 5'000;

// Matches the op whether the parser stored it as unsigned or as signed, since literals built in
// code such as {"op", 6} are signed; a non-integer op never matches.
bool has_op(const json& message, uint64_t op) {
    const json* m = jr::member(message, "op");
    if (!m) return false;
    if (m->is_number_unsigned()) return m->get<uint64_t>() == op;
    // The sign check keeps a negative op from wrapping to a huge unsigned value that could equal
    // op.
    return m->is_number_integer() && m->get<int64_t>() >= 0 && static_cast<uint64_t>(m->get<int64_t>()) == op;
}

}  // namespace

std::string obs_lost_text(std::string_view error) { return "Connexion à OBS perdue (" + std::string(error) + ")"; }

// The replace handler puts a replacement character in place of invalid UTF-8 rather than throwing,
// so announced paths with bad bytes can still be logged.
std::string obs_json_text(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

std::optional<std::string> obs_send(ObsConnection& connection, const json& message) {
    if (!connection.socket) return obs_lost_text("pas de connexion");
    if (auto sent = connection.socket->send_text(obs_json_text(message)); !sent.ok()) {
        return obs_lost_text(sent.error().text());
    }
    return std::nullopt;
}

ObsRead obs_read_message(ObsConnection& connection) {
    if (!connection.socket) return {ObsRead::Kind::Error, {}, obs_lost_text("pas de connexion")};
    auto read = connection.socket->read(connection.read_timeout);
    if (!read) return {ObsRead::Kind::Error, {}, obs_lost_text(read.error().text())};
    switch (read->kind) {
        case WsReadKind::Text: {
            auto parsed = read_json(read->data);
            // Text that is not JSON counts as Nothing, so the callers keep reading instead of
            // failing.
            if (!parsed) return {};
            return {ObsRead::Kind::Message, std::move(*parsed), {}};
        }
        case WsReadKind::Closed:
            return {ObsRead::Kind::Error, {}, kObsClosed};
        case WsReadKind::Binary:
        case WsReadKind::Control:
        case WsReadKind::TimedOut:
            return {};
    }
    return {};
}

ObsReply obs_wait_op(ObsConnection& connection, uint64_t op) {
    // The deadline is checked only between reads, so the wait can run past 5 s by up to one read
    // time-out; with the 5 s time-out used before Identified, it can last almost 10 s.
    const int64_t deadline = connection.clock->monotonic_millis() + kWaitMs;
    for (;;) {
        if (connection.clock->monotonic_millis() >= deadline) return {std::nullopt, kObsSilent};
        ObsRead read = obs_read_message(connection);
        if (read.kind == ObsRead::Kind::Error) return {std::nullopt, std::move(read.error)};
        // Messages with any other op code, events included, are discarded here.
        if (read.kind == ObsRead::Kind::Message && has_op(read.message, op)) return {std::move(read.message), {}};
    }
}

ObsReply obs_request(ObsConnection& connection, std::string_view request_type, json request_data) {
    // The counter moves on even when the send fails, so an id is never reused; the first request
    // of a connection uses "1".
    const std::string id = std::to_string(connection.next_request_id++);
    json message = {{"op", 6},
                    {"d", {{"requestType", std::string(request_type)}, {"requestId", id}, {"requestData", std::move(request_data)}}}};
    if (auto error = obs_send(connection, message)) return {std::nullopt, std::move(*error)};
    const int64_t deadline = connection.clock->monotonic_millis() + kWaitMs;
    for (;;) {
        if (connection.clock->monotonic_millis() >= deadline) return {std::nullopt, kObsSilent};
        ObsRead read = obs_read_message(connection);
        if (read.kind == ObsRead::Kind::Error) return {std::nullopt, std::move(read.error)};
        if (read.kind != ObsRead::Kind::Message) continue;
        if (has_op(read.message, 5)) {
            // When 256 events are already queued, the oldest goes first, so the newest are kept.
            if (connection.event_queue.size() >= kObsEventQueueLimit) connection.event_queue.pop_front();
            connection.event_queue.push_back(std::move(read.message));
            continue;
        }
        if (!has_op(read.message, 7)) continue;
        const json& d = obs_at_path(read.message, {"d"});
        // Responses carrying another id, such as a late answer to an earlier request that timed
        // out, are skipped.
        if (jr::text(d, "requestId") != std::optional<std::string>(id)) continue;
        const json& result = obs_at_path(d, {"requestStatus", "result"});
        // A success without responseData still counts as ok, with a null value.
        if (result.is_boolean() && result.get<bool>()) return {obs_at_path(d, {"responseData"}), {}};
        std::string comment = jr::text(obs_at_path(d, {"requestStatus"}), "comment").value_or("refusé");
        // A missing comment or code gives, for example, "refusé (code null)".
        return {std::nullopt, comment + " (code " + obs_json_text(obs_at_path(d, {"requestStatus", "code"})) + ")"};
    }
}

const json& obs_at_path(const json& v, std::initializer_list<std::string_view> keys) {
    // A static null, so the returned reference stays valid after the call.
    static const json null_value;
    const json* cur = &v;
    for (auto key : keys) {
        cur = jr::member(*cur, key);
        if (!cur) return null_value;
    }
    return *cur;
}

}  // namespace tarvo
