#include "host/state_message.h"

#include <gtest/gtest.h>

#include "host/page_messages.h"

namespace tarvo {
namespace {

StateInputs fixed_state() {
    StateInputs in;
    in.config = default_config();
    in.config.token = "tok";
    in.config.name = "Kiro";
    in.config.hotkey = "F10";
    in.config.clip_seconds = 5;
    in.config.stream_delay = 999;
    in.config.engine = "obs";
    in.config.perf = "light";
    in.config.stream_quality = "1080p60";
    in.stream.login = "kiro";
    in.stream.phase = StreamPhase::Starting;
    in.stream.open = true;
    in.stream.info = {{"status", "approved"}, {"configured", true}};
    in.status_text = "Démarrage…";
    in.recording = true;
    in.clips = {{{"path", "/v/a.mp4"}, {"uploading", false}}};
    in.autostart = true;
    return in;
}

TEST(StateMessage, ByteForByte) {
    const std::string golden =
        R"({"account":{"linked":true,"name":"Kiro"},)"
        R"("clips":[{"path":"/v/a.mp4","uploading":false}],)"
        R"("hotkeys":["F8","F9","F10","F11"],)"
        R"("settings":{"auto_kill":true,"auto_upload":true,"autostart":true,"clip_seconds":10,"hotkey":"F10",)"
        R"("mic":true,"obs":true,"overlay":true,"perf":"light","reminders":true,"share_sessions":false},)"
        R"("status":{"ok":true,"text":"Démarrage…"},)"
        R"("stream":{"delay":300,"info":{"configured":true,"status":"approved"},"login":"kiro","open":true,)"
        R"("phase":"starting","quality":"1080p60"},)"
        R"("type":"state","version":"1.7.1"})";
    EXPECT_EQ(page_message_text(state_message(fixed_state())), golden);
}

TEST(StateMessage, ClampsAndFlags) {
    struct Case {
        uint32_t clip_seconds;
        uint32_t shown_seconds;
        std::string engine;
        bool obs;
        std::string token;
        bool linked;
    };
    const Case cases[] = {
        {5, 10, "obs", true, "t", true},
        {1000, 300, "OBS", false, "", false},
        {45, 45, "auto", false, "t", true},
    };
    for (const auto& c : cases) {
        StateInputs in = fixed_state();
        in.config.clip_seconds = c.clip_seconds;
        in.config.engine = c.engine;
        in.config.token = c.token;
        auto m = state_message(in);
        EXPECT_EQ(m["settings"]["clip_seconds"], c.shown_seconds);
        EXPECT_EQ(m["settings"]["obs"], c.obs) << c.engine;
        EXPECT_EQ(m["account"]["linked"], c.linked);
    }
    StateInputs never_fetched = fixed_state();
    never_fetched.stream = StreamFields{};
    auto m = state_message(never_fetched);
    EXPECT_TRUE(m["stream"]["info"].is_null());
    EXPECT_EQ(m["stream"]["phase"], "off");
}

TEST(PageMessageText, InvalidTextIsRepairedNotThrown) {
    const std::string text = page_message_text(toast_message(std::string("bad \xff byte"), false));
    EXPECT_EQ(text, "{\"ok\":false,\"text\":\"bad \xef\xbf\xbd byte\",\"type\":\"toast\"}");
}

}  // namespace
}  // namespace tarvo
