// A scripted obs-websocket 5 server on 127.0.0.1 for the bridge's tests. It
// speaks the real protocol over a real WebSocket (Boost.Beast): Hello (with
// an authentication challenge when it has a password), Identify checked
// against the published scheme, Identified, requests answered from a small
// model of OBS's outputs, and events, pings, Close frames and dropped
// connections on the test's demand. Runs on its own thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarvo::test {

struct ObsRequestSeen {
    std::string type;
    std::string id;
    nlohmann::json data;
};

// What the server answers to one request.
struct ObsAnswer {
    bool result = true;
    nlohmann::json code = 100;               // the status code; null leaves it out
    std::optional<std::string> comment;
    std::optional<nlohmann::json> data;      // responseData
    bool silent = false;                     // no answer at all
    std::vector<std::string> before;         // raw texts sent just before the answer
};

class ScriptedObsServer {
public:
    enum class Mode {
        Normal,
        RefuseHandshake,  // answers the upgrade request with 403
        Silent,           // accepts the TCP connection and never says a word
        NoHello,          // completes the WebSocket handshake, then says nothing
        NoIdentified,     // never answers Identify
        AnyAnswer,        // asks for a password and takes any answer as right
    };

    ScriptedObsServer();
    // On that port of 127.0.0.1 (taken with SO_REUSEADDR).
    explicit ScriptedObsServer(uint16_t port);
    ~ScriptedObsServer();
    ScriptedObsServer(const ScriptedObsServer&) = delete;
    ScriptedObsServer& operator=(const ScriptedObsServer&) = delete;

    uint16_t port() const;

    // Settings for the connections accepted from now on.
    void set_mode(Mode mode);
    void set_password(std::optional<std::string> password);

    // The model of OBS behind the default answers.
    struct Model {
        bool replay_active = true;
        bool replay_startable = true;
        nlohmann::json service = {{"streamServiceType", "rtmp_common"},
                                  {"streamServiceSettings", {{"service", "Twitch"}, {"server", "auto"}, {"key", "own-key"}}}};
        bool stream_starts = true;
        std::string record_directory;  // GetRecordDirectory's answer
    };
    void set_model(Model model);
    Model model() const;
    // An answer of the test's own for one request type, in place of the model's.
    void answer(const std::string& type, std::function<ObsAnswer(const nlohmann::json& data)> handler);

    // To the current client.
    void send_event(const std::string& type, nlohmann::json data);
    void send_text(const std::string& text);
    void send_binary(const std::string& bytes);
    void send_ping();
    void send_close();
    // Cuts the TCP connection without a Close frame.
    void drop();

    // Observations.
    std::vector<ObsRequestSeen> requests() const;
    // Waits until n requests of that type came in; the last of them.
    std::optional<ObsRequestSeen> wait_request(const std::string& type, size_t n = 1,
                                               std::chrono::milliseconds limit = std::chrono::seconds(15)) const;
    std::vector<nlohmann::json> identifies() const;
    // Header lines of the upgrade requests, lower-case names, one map per connection.
    std::vector<std::vector<std::pair<std::string, std::string>>> upgrade_headers() const;
    int connections() const;
    bool wait_connections(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    int identified() const;
    bool wait_identified(int n, std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
    int pongs() const;
    bool wait_pongs(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

    // The authentication string of the published scheme, computed here on its own.
    static std::string expected_auth(const std::string& password, const std::string& salt, const std::string& challenge);

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace tarvo::test
