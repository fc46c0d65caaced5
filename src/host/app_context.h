// The state the event-loop handler keeps between events, and the ways it
// reaches the subsystems and desktop services it drives.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "core/config.h"
#include "bus/engine_event.h"
#include "bus/event_proxy.h"
#include "host/banner_kind.h"
#include "host/tray_menu.h"
#include "host/window_slot.h"
#include "library/clip_path.h"
#include "platform/global_hotkey.h"
#include "site/stream_state.h"

namespace tarvo {

struct AppContext;

// One clip handed to the upload worker.
struct UploadRequest {
    std::string path;
    std::string trigger;
    std::vector<KillEvent> kills;
};

// The operations of other subsystems and of the desktop that the handler
// calls. Start-up fills them; an empty one does nothing (or answers "no").
struct AppServices {
    // Queues an upload; false when the upload worker has ended.
    std::function<bool(UploadRequest)> queue_upload;
    // Starts the unpublish worker for a listed clip.
    std::function<void(SharedConfigPtr, std::string path, EventProxyPtr)> spawn_unpublish;
    // Applies one setting; true when the program must end (engine switch).
    std::function<bool(AppContext&, const std::string& key, const nlohmann::json& value)> apply_setting;

    // The loop's first event: builds the tray menu (sets AppContext::tray)
    // and registers the hot key.
    std::function<void(AppContext&)> start_tray;
    // Menu, Tray and HotKey events; true when the program must end.
    std::function<bool(AppContext&, const AppEvent&)> tray_event;
    // Creates the main window with its page.
    std::function<PageWindowPtr(AppContext&)> create_window;
    // Applies a downloaded update and restarts; returns only on failure,
    // with the framework's error text.
    std::function<std::string(const ev::UpdateReady&)> apply_update;

    // The live scene and its image layers.
    std::function<std::optional<nlohmann::json>()> scene_value;
    // Stores a scene read from the value; an unreadable value is ignored.
    std::function<void(const nlohmann::json&)> set_scene_value;
    std::function<std::optional<nlohmann::json>()> layers_value;
    std::function<void(const nlohmann::json&)> set_layers_value;
    // Adds an image layer; an error text for the user when refused.
    std::function<std::optional<std::string>(const std::string& name, const std::string& data_url)> add_layer_image;
    std::function<void(EventProxyPtr)> spawn_webcam_list;
    std::function<void(SharedConfigPtr, std::string line, std::string target, EventProxyPtr)> spawn_chat_send;
    // The public schedule page's colours (accent, background, brand hidden).
    std::function<void(SharedConfigPtr, std::string accent, std::string bg, bool hide_brand, EventProxyPtr)>
        save_schedule_look;

    // Desktop calls, replaceable for tests.
    std::function<void(std::string_view title, std::string_view subtitle, BannerKind kind)> banner;
    std::function<void()> beep;
    std::function<void(std::string_view path)> reveal;
    std::function<std::string(std::string_view game_process)> detect_game_name;
    std::function<bool()> autostart_enabled;
    std::function<void(std::string token)> spawn_stream_stop;
    // Starts a new instance of the program with "--restart", without waiting;
    // with show_window, also "--show": the new instance opens its window.
    std::function<void(bool show_window)> relaunch;
};

// The services that exist in every build: banner, beep, reveal, game
// detection, the autostart read, the stream stop request and the relaunch.
AppServices default_services();

struct AppContext {
    EventProxyPtr proxy;
    Sender<EngineCommand> engine;
    std::string status_text = "Démarrage…";
    std::unique_ptr<TrayMenu> tray;  // absent until the first event
    PageWindowPtr window;            // absent while the main window is closed
    SharedConfigPtr config;
    StreamStatePtr stream;
    // The global hot-key manager, the clip key and its id while registered.
    std::unique_ptr<platform::HotKeyManager> hotkeys;
    platform::FunctionKey hotkey = platform::FunctionKey::F9;
    std::optional<uint32_t> hotkey_id;
    PathSet uploading;
    bool show_at_start = false;
    bool recording = false;
    // The user was told that new clips no longer reach library.json; told
    // again only after a save that worked.
    bool library_failure_told = false;
    AppServices services = default_services();
};

}  // namespace tarvo
