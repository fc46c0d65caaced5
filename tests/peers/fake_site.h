// A fake of the community site on 127.0.0.1 (http, or https with a given
// certificate), for tests in the same process and for the standalone
// tarvo-fake-site program. It answers every REST endpoint the program calls
// under "/wp-json/tarvo-skarnel/v1" with a plausible default reply, and the
// storage upload (PUT "/storage/{name}"). Each test can script replies per
// route (status, body, delay, redirects, bodies that are not JSON), and
// every request is recorded.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace httplib {
class Server;
}

namespace tarvo::test {

class IrcRelay;

inline constexpr const char* kApiNamespace = "/wp-json/tarvo-skarnel/v1";

struct RecordedRequest {
    std::string method;
    std::string path;   // as received, e.g. "/wp-json/tarvo-skarnel/v1/stream/state"
    std::string route;  // the path under the API namespace ("/stream/state"), else the whole path
    std::string query;  // the raw text after '?', empty without one
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;  // empty for uploads written to disk
    uint64_t body_size = 0;
    std::string body_sha256;  // lower-case hex

    // The first header of that name (case-insensitive), if any.
    std::optional<std::string> header(std::string_view name) const;
    size_t header_count(std::string_view name) const;
    // A query parameter, if present (decoded).
    std::optional<std::string> param(std::string_view name) const;
    nlohmann::json json_body() const;  // null when the body is not JSON
};

struct FakeReply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";
    std::vector<std::pair<std::string, std::string>> headers;
    std::chrono::milliseconds delay{0};
    // When above 0: a body of that many bytes made as it is sent (with its
    // Content-Length, or in chunks without one) in place of body; each byte
    // that the connection takes is counted in *sent.
    uint64_t generated_size = 0;
    bool chunked = false;
    std::shared_ptr<std::atomic<uint64_t>> sent;

    static FakeReply json(const nlohmann::json& value, int status = 200);
    static FakeReply raw(int status, std::string body, std::string content_type = "text/html");
    static FakeReply redirect(std::string location, int status = 302);
    static FakeReply generated(uint64_t size, bool chunked, std::shared_ptr<std::atomic<uint64_t>> sent,
                               std::string content_type = "application/octet-stream");
    FakeReply& after(std::chrono::milliseconds d) {
        delay = d;
        return *this;
    }
};

using FakeHandler = std::function<FakeReply(const RecordedRequest&)>;

class FakeSite {
public:
    struct Options {
        // https with this certificate and key (PEM files) when both are set.
        std::filesystem::path cert_file;
        std::filesystem::path key_file;
        // Upload bodies go to files in this folder (named after the route's
        // last segment) instead of memory when set.
        std::filesystem::path upload_dir;
        int port = 0;  // 0: any free port
        // What "/stream/start" hands out: the RTMP ingest address and stream key.
        std::string rtmp = "rtmp://127.0.0.1/live";
        std::string stream_key = "fake-key";
        // The chat server ("host:port") into which "/stream/chat" says the
        // lines for the streamer's own channel, as the streamer, and its
        // password; without one the lines are only recorded.
        std::string irc;
        std::string irc_password;
        // When set, "GET /run-token" answers it (and a newline): whoever
        // started this server learns that the one answering on its port is
        // this one.
        std::string run_token;
    };

    FakeSite();
    explicit FakeSite(Options options);
    ~FakeSite();
    FakeSite(const FakeSite&) = delete;
    FakeSite& operator=(const FakeSite&) = delete;

    bool running() const { return port_ > 0; }
    int port() const { return port_; }
    std::string origin() const;    // "http://127.0.0.1:{port}"
    std::string api_base() const;  // origin + kApiNamespace
    std::string storage_url(std::string_view name) const;

    // Replies for a route "METHOD /path" ("{}" in the path matches a decimal
    // integer; the query is not part of the route), used in order; the last
    // one repeats. Replaces earlier scripts of the route.
    void script(std::string route, std::vector<FakeReply> replies);
    void reply(std::string route, FakeReply reply) { script(std::move(route), {std::move(reply)}); }
    void handle(std::string route, FakeHandler handler);
    // Called on the server's thread after each piece of an upload body that
    // the storage reads, with the bytes received so far.
    void on_upload_progress(std::function<void(uint64_t received)> hook);

    std::vector<RecordedRequest> requests() const;
    std::vector<RecordedRequest> requests(std::string_view route) const;
    // Waits until at least n requests of the route were answered.
    bool wait_for(std::string_view route, size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;
    void clear_requests();

    // Stops answering; later connections are refused.
    void stop();

private:
    FakeReply answer(const RecordedRequest& request);
    FakeReply default_reply(const RecordedRequest& request);
    nlohmann::json fake_week(int64_t offset) const;
    void record(RecordedRequest request);

    Options options_;
    std::unique_ptr<IrcRelay> relay_;
    std::unique_ptr<httplib::Server> server_;
    std::thread thread_;
    int port_ = 0;
    std::string scheme_ = "http";

    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    bool stopping_ = false;
    struct Script {
        std::string route;
        std::vector<FakeReply> replies;
        size_t next = 0;
        FakeHandler handler;
    };
    std::vector<Script> scripts_;
    std::function<void(uint64_t)> upload_progress_;
    std::vector<RecordedRequest> requests_;
    int64_t next_clip_id_ = 1001;
    // The public schedule page's look, as "POST /schedule/look" last set it.
    nlohmann::json schedule_look_;
    // The user's slots added and not deleted, as the week lists them.
    std::vector<nlohmann::json> added_slots_;
    // Pairing codes whose login page ("/connexion?code=…") was opened.
    std::set<std::string> signed_in_codes_;
    int64_t next_slot_id_ = 100;
};

// True when the route "METHOD /path" (with "{}" for integers) matches.
bool route_matches(std::string_view pattern, std::string_view method, std::string_view route);

// Runs the loop of a server already bound to its port on a thread of its
// own, and returns once the server runs (its stop() ends only a running
// server).
std::thread serve_after_bind(httplib::Server& server);

// Writes a self-signed certificate for 127.0.0.1 and its private key (PEM)
// with the openssl program; false when that fails.
bool make_self_signed_certificate(const std::filesystem::path& cert_file, const std::filesystem::path& key_file);

}  // namespace tarvo::test
