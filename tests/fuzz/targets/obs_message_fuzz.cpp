// Messages from obs-websocket, one per line of the input, through the Hello
// and Identify exchange, requests and the bridge's event loop, with the
// recording proxy and the simulated clock of tests/fakes. In a line "$ID"
// stands for the id of the last request sent, so replies can match it; the
// lines "~closed", "~failed", "~binary" and "~wait" stand for the other reads.
#include <deque>

#include "base/json_read.h"
#include "fakes/fake_sleeper.h"
#include "fakes/recording_proxy.h"
#include "obs/obs_auth.h"
#include "obs/obs_loop.h"
#include "fuzz_support.h"

using namespace tarvo;
using nlohmann::json;

namespace {

// Plays the fuzzer's input back as what OBS sends, one line per read, and checks that every
// message sent to OBS is JSON.
class ScriptedObs final : public platform::WebSocketClient {
public:
    // Splits the script on newlines; a last line without a newline is kept, and an empty script
    // gives no lines, so the first read reports Closed.
    ScriptedObs(std::string_view script, test::FakeSleeper& clock) : clock_(clock) {
        while (!script.empty()) {
            const size_t lf = script.find('\n');
            lines_.emplace_back(script.substr(0, lf));
            script = lf == std::string_view::npos ? std::string_view{} : script.substr(lf + 1);
        }
    }
    platform::Result<void> handshake(const std::string&, std::chrono::milliseconds) override { return {}; }
    platform::Result<void> send_text(std::string_view text) override {
        fuzz::check(json::accept(text), "a message to OBS that is not JSON");
        auto sent = json::parse(text);
        // Keeps the requestId of the latest sent message whose "d" carries one; it starts as "0",
        // so a "$ID" read before any request becomes "0".
        if (auto id = jr::text(jr::member(sent, "d") ? sent["d"] : json(), "requestId")) last_id_ = *id;
        return {};
    }
    platform::Result<platform::WsRead> read(std::chrono::milliseconds) override {
        using platform::WsRead;
        using platform::WsReadKind;
        // Running out of lines reads as a closed socket, so every loop over reads ends with the
        // input.
        if (lines_.empty()) return WsRead{WsReadKind::Closed, {}};
        std::string line = std::move(lines_.front());
        lines_.pop_front();
        if (line == "~closed") return WsRead{WsReadKind::Closed, {}};
        if (line == "~failed") return platform::PlatformError::plain("connexion coupée");
        if (line == "~binary") return WsRead{WsReadKind::Binary, {}};
        if (line == "~wait") {
            // Moves the fake clock one second before reporting the timeout, so steps that wait on
            // time move on without real sleeping.
            clock_.advance(std::chrono::seconds(1));
            return WsRead{WsReadKind::TimedOut, {}};
        }
        // Replaces each "$ID" in the line with the remembered id, so a scripted reply can answer
        // the request just sent.
        for (size_t at; (at = line.find("$ID")) != std::string::npos;) line.replace(at, 3, last_id_);
        return WsRead{WsReadKind::Text, std::move(line)};
    }
    // Dropping the remaining lines makes every later read report Closed.
    void close() override { lines_.clear(); }
    uint16_t local_port() const override { return 0; }

private:
    test::FakeSleeper& clock_;
    std::deque<std::string> lines_;
    std::string last_id_ = "0";
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    test::FakeSleeper clock;
    ObsConnection c;
    c.socket = std::make_unique<ScriptedObs>(fuzz::as_text(data, size), clock);
    c.clock = &clock;

    // The exchange must begin with Hello (op 0); if it fails, the input stops here.
    ObsReply hello = obs_wait_op(c, 0);
    if (!hello.ok()) return 0;
    const json* d = jr::member(*hello.value, "d");
    if (const json* auth = d ? jr::object(*d, "authentication") : nullptr)
        (void)obs_auth_string("motdepasse", jr::text_or(*auth, "salt", ""), jr::text_or(*auth, "challenge", ""));
    // Identify (op 1) goes out, then Identified (op 2) must come back; either step failing ends
    // the input.
    if (obs_send(c, {{"op", 1}, {"d", {{"rpcVersion", 1}}}})) return 0;
    if (!obs_wait_op(c, 2).ok()) return 0;

    SharedConfig config;
    // Three commands are queued before the loop starts, so it handles a clip save, a stream start
    // and a stream stop alongside the scripted messages.
    auto [sender, commands] = unbounded_channel<EngineCommand>();
    (void)sender.send(engine_cmd::SaveClip{"hotkey", {}});
    (void)sender.send(engine_cmd::StartStream{"rtmp://127.0.0.1/live", "cle", "720p60", 0});
    (void)sender.send(engine_cmd::StopStream{});
    test::RecordingProxy events;
    ObsLinks links{config, commands, make_recording_flag(), events, clock,
                   [](std::string_view) { return std::string("Skarnel"); }};
    ObsBridgeState state;
    state.status.recording = links.recording;
    state.status.events = &events;
    (void)obs_engine_loop(c, state, links);
    obs_restore_stream_service(c, state.saved_service);
    // Expires pending clips one hour past the fake clock, so nothing the loop left waiting
    // outlives the run.
    obs_expire_pending_clips(state, events, clock.monotonic_millis() + 3'600'000);
    return 0;
}
