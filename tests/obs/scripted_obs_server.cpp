/*
 * Runs a loopback WebSocket server for tests that acts as the server side of the obs-websocket 5
 * exchange, with all network work on a single io_context thread. Impl owns the acceptor, the
 * thread and all the state that tests read, guarded by one mutex, and every recorded change
 * notifies a condition variable so the wait_* calls can block until a count or request appears.
 * Each accepted connection becomes a Session that copies the mode and password current at accept
 * time. A Session reads the HTTP upgrade, then handles Hello, Identify, Identified and
 * request/response messages. Sends started from the test thread are posted onto the io_context and
 * reach only the most recently accepted session, through a weak pointer. Outgoing frames pass
 * through a per-session queue, so at most one write is in flight at a time.
 */
#include "scripted_obs_server.h"

#include <deque>
#include <map>
#include <thread>

#include <openssl/evp.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tarvo::test {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace websocket = boost::beast::websocket;
using tcp = net::ip::tcp;
using nlohmann::json;

namespace {

// Hashes in with SHA-256 and returns the digest as Base64 without line breaks. A 32-byte digest
// encodes to 44 characters plus a terminator, well inside the 128-byte buffer.
std::string b64_sha256(const std::string& in) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    EVP_Digest(in.data(), in.size(), digest, &n, EVP_sha256(), nullptr);
    unsigned char out[128];
    int len = EVP_EncodeBlock(out, digest, static_cast<int>(n));
    return std::string(reinterpret_cast<char*>(out), static_cast<size_t>(len));
}

// Tells write_next what one outbox entry does: send a text or binary message, ping, close
// normally, close with the authentication-failure reason, or cut TCP with no frame.
enum class OutKind { Text, Binary, Ping, Close, CloseAuth, Drop };

}  // namespace

struct ScriptedObsServer::Impl {
    // One client connection. Every pending handler captures shared_from_this, which keeps the
    // session alive until no read or write is outstanding.
    struct Session : std::enable_shared_from_this<Session> {
        Session(Impl& impl, tcp::socket socket) : impl(impl), ws(std::move(socket)) {}
        Impl& impl;
        websocket::stream<tcp::socket> ws;
        beast::flat_buffer buffer;
        http::request<http::string_body> request;
        // Frames waiting to go out, in order. writing is true while a chain of writes runs; open
        // turns true only after a successful handshake and false after a read error or a drop.
        std::deque<std::pair<OutKind, std::string>> outbox;
        bool writing = false;
        bool open = false;
        // Fixed salt and challenge offered in Hello; the Identify check computes expected_auth
        // against these same values.
        std::string salt = "c2FsdC1zYWx0LXNhbHQ=", challenge = "Y2hhbGxlbmdlLWNoYWxsZW5nZQ==";
        // Copied from Impl at accept, so set_mode and set_password only affect connections
        // accepted afterwards.
        Mode mode = Mode::Normal;
        std::optional<std::string> password;
        // Held by pointer so the 403 response stays alive until its async_write completes.
        std::shared_ptr<http::response<http::string_body>> refusal;

        void start() {
            auto self = shared_from_this();
            // Reads the raw HTTP upgrade first, instead of letting async_accept read it, so the
            // headers can be recorded and the handshake refused before any WebSocket work.
            http::async_read(ws.next_layer(), buffer, request, [self](beast::error_code ec, size_t) {
                if (ec) return;
                self->on_upgrade_request();
            });
        }

        void on_upgrade_request() {
            {
                std::lock_guard lock(impl.mutex);
                // Records one header list per upgrade request, refused ones included. Names are
                // lower-cased so tests match regardless of the client's capitalization.
                std::vector<std::pair<std::string, std::string>> headers;
                for (const auto& field : request) {
                    std::string name(field.name_string());
                    for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
                    headers.emplace_back(name, std::string(field.value()));
                }
                impl.headers.push_back(std::move(headers));
            }
            auto self = shared_from_this();
            if (mode == Mode::RefuseHandshake) {
                // Answers 403 over HTTP/1.1 and then shuts the socket down in both directions
                // without starting the WebSocket. The session ends once this handler returns.
                refusal = std::make_shared<http::response<http::string_body>>(http::status::forbidden, 11);
                refusal->body() = "interdit";
                refusal->prepare_payload();
                http::async_write(ws.next_layer(), *refusal, [self](beast::error_code, size_t) {
                    beast::error_code ignored;
                    self->ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
                });
                return;
            }
            // Counts each pong the client sends, which is what wait_pongs observes after
            // send_ping. It runs on the io thread, so it takes the mutex.
            ws.control_callback([this](websocket::frame_type kind, beast::string_view) {
                if (kind == websocket::frame_type::pong) {
                    std::lock_guard lock(impl.mutex);
                    ++impl.pongs;
                    impl.changed.notify_all();
                }
            });
            // Completes the handshake with the request already read. Unless the mode is NoHello it
            // queues Hello (op 0), adding an authentication block when a password is set or the
            // mode is AnyAnswer. The read loop starts in every case.
            ws.async_accept(request, [self](beast::error_code ec) {
                if (ec) return;
                self->open = true;
                if (self->mode != Mode::NoHello) {
                    json d = {{"obsWebSocketVersion", "5.1.0"}, {"rpcVersion", 1}};
                    if (self->password || self->mode == Mode::AnyAnswer) d["authentication"] = {{"challenge", self->challenge}, {"salt", self->salt}};
                    self->queue(OutKind::Text, json{{"op", 0}, {"d", d}}.dump());
                }
                self->read();
            });
        }

        // Reads one message at a time and rearms after each. Any error, including the client's
        // close, marks the session not open, which stops queued frames from being written.
        void read() {
            auto self = shared_from_this();
            ws.async_read(buffer, [self](beast::error_code ec, size_t) {
                if (ec) {
                    self->open = false;
                    return;
                }
                std::string text = beast::buffers_to_string(self->buffer.data());
                // Empties the buffer so the next message is not appended to this one.
                self->buffer.consume(self->buffer.size());
                self->on_message(text);
                self->read();
            });
        }

        // Handles op 1 (Identify) and op 6 (Request). Malformed JSON, non-objects and any other op
        // get no reply.
        void on_message(const std::string& text) {
            json message = json::parse(text, nullptr, false);
            if (message.is_discarded() || !message.is_object()) return;
            int op = message.value("op", -1);
            const json d = message.value("d", json::object());
            if (op == 1) {
                {
                    std::lock_guard lock(impl.mutex);
                    // Stored before any check, so tests see Identify messages even when
                    // authentication fails or the mode is NoIdentified.
                    impl.identify_messages.push_back(message);
                    impl.changed.notify_all();
                }
                if (mode == Mode::NoIdentified) return;
                // With a password set and a mode other than AnyAnswer, the authentication field
                // must equal expected_auth. A missing field compares as an empty string, fails,
                // and closes the connection.
                if (password && mode != Mode::AnyAnswer) {
                    std::string given = d.value("authentication", std::string());
                    if (given != expected_auth(*password, salt, challenge)) {
                        queue(OutKind::CloseAuth, {});
                        return;
                    }
                }
                // Identified (op 2) is queued before identified_count rises, so a test woken by
                // wait_identified can run before the frame is actually written.
                queue(OutKind::Text, json{{"op", 2}, {"d", {{"negotiatedRpcVersion", 1}}}}.dump());
                std::lock_guard lock(impl.mutex);
                ++impl.identified_count;
                impl.changed.notify_all();
            } else if (op == 6) {
                std::string type = d.value("requestType", std::string());
                // A missing requestId or requestData becomes null and is echoed back as null.
                json id = d.contains("requestId") ? d["requestId"] : json();
                json data = d.contains("requestData") ? d["requestData"] : json();
                // Decided before the request is recorded, so a test's handler never finds this
                // request in seen, and wait_request for it returns only after the answer is
                // chosen.
                ObsAnswer answer = impl.answer_for(type, data);
                {
                    std::lock_guard lock(impl.mutex);
                    // String ids are stored as they are, other ids as JSON text; a numeric id 7 is
                    // stored as "7".
                    impl.seen.push_back({type, id.is_string() ? id.get<std::string>() : id.dump(), data});
                    impl.changed.notify_all();
                }
                // Texts in before go out ahead of the response through the same queue. A silent
                // answer still sends them, just with no response after.
                for (auto& text : answer.before) queue(OutKind::Text, text);
                if (answer.silent) return;
                json status = {{"result", answer.result}};
                // code defaults to 100; a null code leaves the field out of requestStatus.
                if (!answer.code.is_null()) status["code"] = answer.code;
                if (answer.comment) status["comment"] = *answer.comment;
                json rd = {{"requestType", type}, {"requestId", id}, {"requestStatus", status}};
                if (answer.data) rd["responseData"] = *answer.data;
                queue(OutKind::Text, json{{"op", 7}, {"d", rd}}.dump());
            }
        }

        // Starts a write chain only when none is running; otherwise the running chain picks this
        // entry up after its current write.
        void queue(OutKind kind, std::string payload) {
            outbox.emplace_back(kind, std::move(payload));
            if (!writing) write_next();
        }

        // Takes one entry per call and continues from the completion handler until the queue is
        // empty or the session is not open. A write error stops the chain and leaves the remaining
        // entries queued.
        void write_next() {
            if (outbox.empty() || !open) {
                writing = false;
                return;
            }
            writing = true;
            auto self = shared_from_this();
            auto [kind, payload] = outbox.front();
            outbox.pop_front();
            auto done = [self](beast::error_code ec, size_t = 0) {
                if (ec) {
                    self->writing = false;
                    return;
                }
                self->write_next();
            };
            // The handler shares ownership of the payload, so the buffer stays valid until
            // async_write completes.
            auto text = std::make_shared<std::string>(std::move(payload));
            switch (kind) {
                case OutKind::Text:
                case OutKind::Binary:
                    // Sets the opcode for this message; Binary sends the same bytes with text mode
                    // off.
                    ws.text(kind == OutKind::Text);
                    ws.async_write(net::buffer(*text), [done, text](beast::error_code ec, size_t n) { done(ec, n); });
                    break;
                case OutKind::Ping:
                    ws.async_ping({}, [done](beast::error_code ec) { done(ec); });
                    break;
                case OutKind::Close:
                    ws.async_close(websocket::close_code::going_away, [done](beast::error_code ec) { done(ec); });
                    break;
                case OutKind::CloseAuth:
                    ws.async_close(websocket::close_reason(static_cast<websocket::close_code>(4009), "Authentication failed."),
                                   [done](beast::error_code ec) { done(ec); });
                    break;
                // Cuts TCP without a Close frame and ends the chain, so later entries stay unsent.
                // The pending read then fails, which releases the session.
                case OutKind::Drop: {
                    beast::error_code ignored;
                    ws.next_layer().shutdown(tcp::socket::shutdown_both, ignored);
                    ws.next_layer().close(ignored);
                    open = false;
                    writing = false;
                    break;
                }
            }
        }
    };

    // Binds to loopback; port 0 lets the system choose a free port, which port() reads back.
    // Accepting is armed before the thread begins running the io_context.
    explicit Impl(uint16_t port) : acceptor(ioc, tcp::endpoint(net::ip::address_v4::loopback(), port)) {
        accept();
        thread = std::thread([this] { ioc.run(); });
    }
    // Shuts down on the io thread so the closes do not race with handlers. It stops accepting,
    // closes the silent sockets and the latest session's socket, and stops the context before
    // join.
    ~Impl() {
        net::post(ioc, [this] {
            beast::error_code ignored;
            acceptor.close(ignored);
            for (auto& s : silent) s.close(ignored);
            if (auto s = current.lock()) s->ws.next_layer().close(ignored);
            ioc.stop();
        });
        thread.join();
    }

    void accept() {
        acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
            if (ec) return;
            // Read under the mutex at accept time, so a connection keeps the settings it started
            // with.
            Mode m;
            std::optional<std::string> pw;
            {
                std::lock_guard lock(mutex);
                ++connection_count;
                changed.notify_all();
                m = mode;
                pw = password;
            }
            if (m == Mode::Silent) {
                // Silent connections stay open, never read or written, until the server is
                // destroyed.
                silent.push_back(std::move(socket));
            } else {
                auto session = std::make_shared<Session>(*this, std::move(socket));
                session->mode = m;
                session->password = pw;
                current = session;
                session->start();
            }
            // Rearms for the next connection; an accept error ends accepting for good.
            accept();
        });
    }

    // A test's own handler takes precedence and runs outside the mutex, so it can call back into
    // the server. Otherwise the model answers under the mutex and may change: StartReplayBuffer
    // activates the replay buffer only when it is startable, and SetStreamServiceSettings replaces
    // the service.
    ObsAnswer answer_for(const std::string& type, const json& data) {
        std::function<ObsAnswer(const json&)> own;
        {
            std::lock_guard lock(mutex);
            if (auto it = answers.find(type); it != answers.end()) own = it->second;
        }
        if (own) return own(data);
        std::lock_guard lock(mutex);
        // The default answer is success with code 100 and no data, which StopStream returns
        // unchanged and unknown types replace with a failure.
        ObsAnswer a;
        if (type == "GetReplayBufferStatus") {
            a.data = json{{"outputActive", model.replay_active}};
        } else if (type == "StartReplayBuffer") {
            if (model.replay_startable) model.replay_active = true;
            else a = ObsAnswer{false, 500, "Replay buffer is not configured", std::nullopt, false, {}};
        } else if (type == "SaveReplayBuffer") {
            if (!model.replay_active) a = ObsAnswer{false, 501, "Replay buffer is not active", std::nullopt, false, {}};
        } else if (type == "GetStreamServiceSettings") {
            a.data = model.service;
        } else if (type == "SetStreamServiceSettings") {
            // Fields missing from the request become null in the stored service.
            model.service = {{"streamServiceType", data.value("streamServiceType", json())},
                             {"streamServiceSettings", data.value("streamServiceSettings", json())}};
        } else if (type == "StartStream") {
            if (!model.stream_starts) a = ObsAnswer{false, 500, "Stream output failed to start", std::nullopt, false, {}};
        } else if (type == "GetRecordDirectory") {
            a.data = json{{"recordDirectory", model.record_directory}};
        } else if (type == "StopStream") {
        } else {
            a = ObsAnswer{false, 204, "Unknown request type", std::nullopt, false, {}};
        }
        return a;
    }

    void post(OutKind kind, std::string payload) {
        // Moves onto the io thread so a session's queue is touched only there. With no live
        // session the entry is discarded.
        net::post(ioc, [this, kind, payload = std::move(payload)]() mutable {
            if (auto s = current.lock()) s->queue(kind, std::move(payload));
        });
    }

    template <class Pred>
    bool wait(std::chrono::milliseconds limit, Pred pred) const {
        std::unique_lock lock(mutex);
        return changed.wait_for(lock, limit, pred);
    }

    net::io_context ioc;
    tcp::acceptor acceptor;
    std::thread thread;
    std::vector<tcp::socket> silent;
    std::weak_ptr<Session> current;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;
    Mode mode = Mode::Normal;
    std::optional<std::string> password;
    Model model;
    std::map<std::string, std::function<ObsAnswer(const json&)>> answers;
    std::vector<ObsRequestSeen> seen;
    std::vector<json> identify_messages;
    std::vector<std::vector<std::pair<std::string, std::string>>> headers;
    int connection_count = 0;
    int identified_count = 0;
    int pongs = 0;
};

ScriptedObsServer::ScriptedObsServer() : impl_(std::make_unique<Impl>(0)) {}
ScriptedObsServer::ScriptedObsServer(uint16_t port) : impl_(std::make_unique<Impl>(port)) {}
ScriptedObsServer::~ScriptedObsServer() = default;

// Reads the bound endpoint, so the default constructor reports the port the system chose.
uint16_t ScriptedObsServer::port() const { return impl_->acceptor.local_endpoint().port(); }

void ScriptedObsServer::set_mode(Mode mode) {
    std::lock_guard lock(impl_->mutex);
    impl_->mode = mode;
}
void ScriptedObsServer::set_password(std::optional<std::string> password) {
    std::lock_guard lock(impl_->mutex);
    impl_->password = std::move(password);
}
void ScriptedObsServer::set_model(Model model) {
    std::lock_guard lock(impl_->mutex);
    impl_->model = std::move(model);
}
ScriptedObsServer::Model ScriptedObsServer::model() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->model;
}
void ScriptedObsServer::answer(const std::string& type, std::function<ObsAnswer(const json&)> handler) {
    std::lock_guard lock(impl_->mutex);
    impl_->answers[type] = std::move(handler);
}

// Wraps the data as an op 5 event with a fixed eventIntent of 64.
void ScriptedObsServer::send_event(const std::string& type, json data) {
    impl_->post(OutKind::Text,
                json{{"op", 5}, {"d", {{"eventType", type}, {"eventIntent", 64}, {"eventData", std::move(data)}}}}.dump());
}
void ScriptedObsServer::send_text(const std::string& text) { impl_->post(OutKind::Text, text); }
void ScriptedObsServer::send_binary(const std::string& bytes) { impl_->post(OutKind::Binary, bytes); }
void ScriptedObsServer::send_ping() { impl_->post(OutKind::Ping, {}); }
void ScriptedObsServer::send_close() { impl_->post(OutKind::Close, {}); }
void ScriptedObsServer::drop() { impl_->post(OutKind::Drop, {}); }

std::vector<ObsRequestSeen> ScriptedObsServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->seen;
}

// Counts matching requests in arrival order and returns the nth. With n = 2 it returns the second
// request of that type even if more arrived; on timeout it returns nullopt.
std::optional<ObsRequestSeen> ScriptedObsServer::wait_request(const std::string& type, size_t n,
                                                               std::chrono::milliseconds limit) const {
    std::optional<ObsRequestSeen> found;
    impl_->wait(limit, [&] {
        size_t count = 0;
        for (const auto& r : impl_->seen) {
            if (r.type == type && ++count == n) {
                found = r;
                return true;
            }
        }
        return false;
    });
    return found;
}

std::vector<json> ScriptedObsServer::identifies() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->identify_messages;
}
std::vector<std::vector<std::pair<std::string, std::string>>> ScriptedObsServer::upgrade_headers() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->headers;
}
int ScriptedObsServer::connections() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->connection_count;
}
bool ScriptedObsServer::wait_connections(int n, std::chrono::milliseconds limit) const {
    return impl_->wait(limit, [&] { return impl_->connection_count >= n; });
}
int ScriptedObsServer::identified() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->identified_count;
}
bool ScriptedObsServer::wait_identified(int n, std::chrono::milliseconds limit) const {
    return impl_->wait(limit, [&] { return impl_->identified_count >= n; });
}
int ScriptedObsServer::pongs() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->pongs;
}
bool ScriptedObsServer::wait_pongs(int n, std::chrono::milliseconds limit) const {
    return impl_->wait(limit, [&] { return impl_->pongs >= n; });
}

// Base64 of SHA-256 over password plus salt, then Base64 of SHA-256 over that text plus the
// challenge.
std::string ScriptedObsServer::expected_auth(const std::string& password, const std::string& salt,
                                             const std::string& challenge) {
    return b64_sha256(b64_sha256(password + salt) + challenge);
}

}  // namespace tarvo::test
