// A WebSocket client (RFC 6455, without TLS) on a TCP connection to this
// machine. Every wait is bounded by the caller's time-out. A read that runs
// out of time leaves the connection as it was: the message being received
// stays under way and the next read goes on with it. Failures carry the
// system's text, "message (os error N)", or the WebSocket layer's own; those
// that ran out of time are TimedOut.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tarvo::platform {

enum class WsReadKind {
    Text,      // a whole text message in `data`
    Binary,    // a whole binary message (its bytes are dropped)
    Control,   // a Ping or a Pong came in (Pings are answered by the client itself)
    Closed,    // the server sent a Close frame
    TimedOut,  // nothing complete within the time-out; the connection is unchanged
};

struct WsRead {
    WsReadKind kind = WsReadKind::TimedOut;
    std::string data;
};

class WebSocketClient {
public:
    virtual ~WebSocketClient() = default;

    // A TCP connection to 127.0.0.1:port within `timeout`; the error when it
    // is refused, times out or fails otherwise.
    static Result<std::unique_ptr<WebSocketClient>> connect_loopback(uint16_t port, std::chrono::milliseconds timeout);

    // The client's opening handshake for ws://{host}/: a GET with Host,
    // Connection, Upgrade, Sec-WebSocket-Version 13 and a fresh
    // Sec-WebSocket-Key, answered by 101 with the matching
    // Sec-WebSocket-Accept. The error when it fails or does not end within
    // `timeout`.
    virtual Result<void> handshake(const std::string& host, std::chrono::milliseconds timeout) = 0;

    // Sends one text frame and waits until every byte is handed to the
    // socket (at most 5 s).
    virtual Result<void> send_text(std::string_view text) = 0;

    // Waits at most `timeout` for the next message or control frame; the
    // error once the connection broke.
    virtual Result<WsRead> read(std::chrono::milliseconds timeout) = 0;

    // Closes the socket. Later sends and reads fail.
    virtual void close() = 0;

    // The port of this side of the connection; 0 once it is closed.
    virtual uint16_t local_port() const = 0;
};

}  // namespace tarvo::platform
