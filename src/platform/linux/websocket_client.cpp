// WebSocketClient over Boost.Beast on an Asio TCP socket. Everything runs
// on the calling thread: each call drives the client's own io_context until
// its operation completes or its time-out passes. A read that runs out of
// time is left under way, so no byte of a half-received message is lost.

#include "platform/websocket_client.h"

#include <functional>
#include <optional>
#include <utility>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace tarvo::platform {

namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::chrono::seconds kWriteLimit{5};

// System errors read as "{message} (os error {n})" in the messages' language;
// the connection's ends and the WebSocket layer's own errors are said in
// French, with their library's number.
PlatformError socket_error(const beast::error_code& ec) {
    if (ec.category() == boost::system::system_category() || ec.category() == boost::system::generic_category())
        return PlatformError::from_errno(ec.value());
    std::string text;
    if (ec == net::error::eof) text = "connexion fermée par l'autre côté";
    else if (ec == websocket::error::closed) text = "connexion WebSocket fermée";
    else if (ec == beast::error::timeout) text = "délai dépassé";
    else if (ec == net::error::operation_aborted) text = "opération annulée";
    else if (ec.category() == websocket::make_error_code(websocket::error::closed).category())
        text = "échange WebSocket refusé";
    else text = "erreur de connexion";
    return PlatformError::plain(text + " (" + std::string(ec.category().name()) + " " + std::to_string(ec.value()) + ")");
}

PlatformError timeout_error() { return PlatformError::plain("délai dépassé", ErrorKind::TimedOut); }

class BeastWebSocketClient final : public WebSocketClient {
public:
    BeastWebSocketClient() : ws_(ioc_) {}
    ~BeastWebSocketClient() override { shut(); }

    Result<void> connect(uint16_t port, std::chrono::milliseconds timeout) {
        tcp::endpoint endpoint(net::ip::address_v4::loopback(), port);
        return opening_step([&](auto done) { ws_.next_layer().async_connect(endpoint, done); }, timeout);
    }

    Result<void> handshake(const std::string& host, std::chrono::milliseconds timeout) override {
        if (closed_) return socket_error(net::error::not_connected);
        ws_.set_option(websocket::stream_base::decorator(
            [](websocket::request_type& req) { req.set(beast::http::field::connection, "Upgrade"); }));
        ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
            if (kind == websocket::frame_type::close) close_seen_ = true;
            else control_seen_ = true;
        });
        return opening_step([&](auto done) { ws_.async_handshake(host, "/", done); }, timeout);
    }

    // Runs one step of the opening (connect, handshake) within `timeout`;
    // a step that fails or runs out of time closes the connection.
    template <class Start>
    Result<void> opening_step(Start start, std::chrono::milliseconds timeout) {
        bool done = false;
        beast::error_code result;
        start([&](const beast::error_code& ec) {
            result = ec;
            done = true;
        });
        if (!run_until([&] { return done; }, Clock::now() + timeout)) {
            shut();
            return timeout_error();
        }
        if (result) {
            shut();
            return socket_error(result);
        }
        return {};
    }

    Result<void> send_text(std::string_view text) override {
        if (closed_) return socket_error(net::error::not_connected);
        if (failure_) return *failure_;
        bool done = false;
        beast::error_code result;
        ws_.text(true);
        ws_.async_write(net::buffer(text.data(), text.size()), [&](const beast::error_code& ec, std::size_t) {
            result = ec;
            done = true;
        });
        if (!run_until([&] { return done; }, Clock::now() + kWriteLimit)) {
            shut();  // completes the write with an error before `text` goes away
            return timeout_error();
        }
        if (result) {
            failure_ = socket_error(result);
            return *failure_;
        }
        return {};
    }

    Result<WsRead> read(std::chrono::milliseconds timeout) override {
        if (closed_) return socket_error(net::error::not_connected);
        if (close_seen_) return WsRead{WsReadKind::Closed, {}};
        if (!reading_ && !failure_) start_read();
        if (!read_done_ && reading_) {
            control_seen_ = false;
            run_until([&] { return read_done_ || control_seen_ || close_seen_; }, Clock::now() + timeout);
        }
        if (read_done_) {
            read_done_ = false;
            reading_ = false;
            if (!read_error_) {
                WsRead out{ws_.got_text() ? WsReadKind::Text : WsReadKind::Binary, {}};
                if (out.kind == WsReadKind::Text) out.data = beast::buffers_to_string(buffer_.data());
                buffer_.consume(buffer_.size());
                return out;
            }
            if (read_error_ == websocket::error::closed) {
                close_seen_ = true;
                return WsRead{WsReadKind::Closed, {}};
            }
            failure_ = socket_error(read_error_);
        }
        if (close_seen_) return WsRead{WsReadKind::Closed, {}};
        if (failure_) return *failure_;
        if (control_seen_) {
            control_seen_ = false;
            return WsRead{WsReadKind::Control, {}};
        }
        return WsRead{WsReadKind::TimedOut, {}};
    }

    void close() override { shut(); }

    uint16_t local_port() const override {
        if (closed_) return 0;
        beast::error_code ec;
        const tcp::endpoint local = ws_.next_layer().local_endpoint(ec);
        return ec ? 0 : local.port();
    }

private:
    void start_read() {
        reading_ = true;
        ws_.async_read(buffer_, [this](const beast::error_code& ec, std::size_t) {
            read_error_ = ec;
            read_done_ = true;
        });
    }

    // Runs handlers until `done` holds or the deadline passes; false when
    // the deadline came first.
    bool run_until(const std::function<bool()>& done, Clock::time_point deadline) {
        while (!done()) {
            if (ioc_.stopped()) ioc_.restart();
            if (ioc_.run_one_until(deadline) == 0) {
                // Out of time, or nothing left that could change `done`.
                return done();
            }
        }
        return true;
    }

    // Closes the socket and lets every operation under way complete (with
    // an error), so that no handler outlives what it refers to.
    void shut() {
        if (closed_) return;
        closed_ = true;
        beast::error_code ignored;
        ws_.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
        ws_.next_layer().close(ignored);
        ioc_.restart();
        ioc_.run();
    }

    net::io_context ioc_;
    websocket::stream<tcp::socket> ws_;
    beast::flat_buffer buffer_;
    bool reading_ = false;
    bool read_done_ = false;
    beast::error_code read_error_;
    bool control_seen_ = false;
    bool close_seen_ = false;
    bool closed_ = false;
    std::optional<PlatformError> failure_;
};

}  // namespace

Result<std::unique_ptr<WebSocketClient>> WebSocketClient::connect_loopback(uint16_t port,
                                                                           std::chrono::milliseconds timeout) {
    auto client = std::make_unique<BeastWebSocketClient>();
    if (auto connected = client->connect(port, timeout); !connected.ok()) return connected.error();
    return std::unique_ptr<WebSocketClient>(std::move(client));
}

}  // namespace tarvo::platform
