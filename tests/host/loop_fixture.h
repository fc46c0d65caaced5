// The event loop's context wired to recorders: a window that keeps every
// page message, a tray that keeps its relabels, the engine channel, the
// upload queue, banners, beeps and reveals, and the desktop recorders.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/paths.h"
#include "fakes/recording_desktop.h"
#include "fakes/recording_proxy.h"
#include "fakes/recording_tray.h"
#include "host/app_context.h"
#include "host/loop_handler.h"
#include "testkit/testkit.h"

namespace tarvo::test {

// Holds every page message, parsed back to JSON. of_type and types read the "type" field and use
// "" when it is missing.
struct PageLog {
    std::vector<nlohmann::json> messages;
    std::vector<nlohmann::json> of_type(const std::string& type) const {
        std::vector<nlohmann::json> out;
        for (const auto& m : messages) {
            if (m.value("type", "") == type) out.push_back(m);
        }
        return out;
    }
    std::vector<std::string> types() const {
        std::vector<std::string> out;
        for (const auto& m : messages) out.push_back(m.value("type", ""));
        return out;
    }
};

// Several windows can share one PageLog, so messages to a window made later land in the same log
// the test reads.
class RecordingWindow final : public PageWindow {
public:
    RecordingWindow(uint64_t id, std::shared_ptr<PageLog> log) : id_(id), log_(std::move(log)) {}
    uint64_t id() const override { return id_; }
    void present() override { ++presented; }
    void set_activation_token(const std::string& token) override { tokens.push_back(token); }
    void push_to_page(const std::string& json_text) override {
        // parse throws on text that is not JSON, so a malformed page message fails the test.
        log_->messages.push_back(nlohmann::json::parse(json_text));
    }
    int presented = 0;
    std::vector<std::string> tokens;  // activation tokens, in order

private:
    uint64_t id_;
    std::shared_ptr<PageLog> log_;
};

struct Banner {
    std::string title;
    std::string subtitle;
    BannerKind kind = BannerKind::Done;
    // Defaulted equality lets tests compare whole banner lists with EXPECT_EQ and ElementsAre.
    bool operator==(const Banner&) const = default;
};

// Builds an AppContext whose services record instead of acting: uploads, banners, beeps, reveals
// and stream-stop tokens are kept in the fields below. Every window, whether opened here or made
// later, has id kWindowId and writes to page.
class LoopTest : public TempHomeTest {
protected:
    static constexpr uint64_t kWindowId = 7;

    LoopTest() {
        // ctx.engine gets the sending end, and the test keeps the receiving end in engine to read
        // the commands the handler sends.
        auto [tx, rx] = unbounded_channel<EngineCommand>();
        ctx.engine = std::move(tx);
        engine = std::move(rx);
        ctx.proxy = proxy;
        ctx.config = config;
        ctx.stream = stream;
        ctx.tray = std::make_unique<RecordingTray>(tray);
        open_window();
        ctx.services.queue_upload = [this](UploadRequest r) {
            uploads.push_back(std::move(r));
            // The return value tells the handler whether the upload was taken; a test sets
            // upload_worker_alive to false to have it refused.
            return upload_worker_alive;
        };
        ctx.services.banner = [this](std::string_view t, std::string_view s, BannerKind k) {
            banners.push_back({std::string(t), std::string(s), k});
        };
        ctx.services.beep = [this] { ++beeps; };
        ctx.services.reveal = [this](std::string_view p) { revealed.emplace_back(p); };
        ctx.services.autostart_enabled = [] { return false; };
        ctx.services.spawn_stream_stop = [this](std::string token) { stop_tokens.push_back(std::move(token)); };
        // Counts windows made on request; each one shares the first window's id and log.
        ctx.services.create_window = [this](AppContext&) -> PageWindowPtr {
            ++windows_created;
            return std::make_unique<RecordingWindow>(kWindowId, page);
        };
    }

    void open_window() { ctx.window = std::make_unique<RecordingWindow>(kWindowId, page); }

    void handle(AppEvent event) {
        LoopEvent e{std::move(event)};
        // Passes the fixture's control, so an exit request can still be read in control after the
        // call.
        handle_loop_event(ctx, e, control);
    }
    void command(const std::string& text) { handle(ev::PagePosted{text}); }
    void command(const char* text) { command(std::string(text)); }
    void command(const nlohmann::json& value) { command(value.dump()); }
    void engine_event(EngineEvent e) { handle(ev::Engine{std::move(e)}); }

    void set_config(const std::function<void(Config&)>& change) {
        // The change is made while holding the config's mutex.
        std::lock_guard lock(config->mutex());
        change(config->locked());
    }

    // A clip file in the clips folder, listed by the clip list.
    std::string make_clip(const std::string& name) {
        auto folder = clips_folder();
        std::filesystem::create_directories(folder);
        auto path = folder / name;
        // The content is not a video; these tests need only a file in the clips folder.
        write_file(path, "not really an mp4");
        return path.string();
    }

    std::shared_ptr<RecordingProxy> proxy = std::make_shared<RecordingProxy>();
    SharedConfigPtr config = std::make_shared<SharedConfig>(default_config());
    StreamStatePtr stream = std::make_shared<StreamState>();
    std::shared_ptr<PageLog> page = std::make_shared<PageLog>();
    std::shared_ptr<TrayLog> tray = std::make_shared<TrayLog>();
    Receiver<EngineCommand> engine;
    AppContext ctx;
    LoopControl control;
    RecordingNotifier notifier;
    RecordingBrowser browser;

    std::vector<UploadRequest> uploads;
    bool upload_worker_alive = true;
    std::vector<Banner> banners;
    int beeps = 0;
    std::vector<std::string> revealed;
    std::vector<std::string> stop_tokens;
    int windows_created = 0;
};

}  // namespace tarvo::test
