// Messages from the page: the text as the event loop parses it, then the
// command dispatcher, with recorders in place of the other subsystems and the
// desktop (tests/fakes). Commands whose handlers start a site worker or
// another program of their own are only read, not run. Every message pushed
// back to the page is JSON, and no path outside the clip list reaches a
// service. In the input, "$LISTED" stands for the listed clip's path and
// "$LINK" for a link in the clips folder to a file outside it.
#include <fuzzer/FuzzedDataProvider.h>

#include <set>

#include "base/json_read.h"
#include "core/paths.h"
#include "fakes/recording_desktop.h"
#include "fakes/recording_proxy.h"
#include "host/app_context.h"
#include "host/page_commands.h"
#include "fuzz_support.h"

using namespace tarvo;
namespace fs = std::filesystem;

namespace {

class CheckingWindow final : public PageWindow {
public:
    uint64_t id() const override { return 1; }
    void present() override {}
    void push_to_page(const std::string& json_text) override {
        fuzz::check(nlohmann::json::accept(json_text), "a page message that is not JSON");
    }
};

const std::set<std::string, std::less<>> kReadOnly = {
    "trim", "link", "profile", "schedule", "schedule_add", "schedule_delete", "folder",
    "stream_toggle", "stream_request", "stream_refresh", "stream_twitch", "stream_profile", "unlink"};

const fs::path& clip() {
    static const fs::path path = [] {
        const fs::path home = fuzz::scratch() / "home";
        ::setenv("HOME", home.c_str(), 1);
        ::setenv("USERPROFILE", home.c_str(), 1);
        ::setenv("APPDATA", (fuzz::scratch() / "data").c_str(), 1);
        ::setenv("XDG_CONFIG_HOME", (home / ".config").c_str(), 1);
        ::setenv("TARVO_STUDIO_API", "http://127.0.0.1:9/api", 1);
        fs::create_directories(clips_folder());
        return clips_folder() / "Skarnel 2026-12-14 15-00-00.mp4";
    }();
    return path;
}

// A file outside the clips folder, and a link to it inside: no command may
// remove either's target.
const fs::path& outside() {
    static const fs::path path = fuzz::scratch() / "home" / "dehors.mp4";
    return path;
}

// The clip list is the MP4 files of the clips folder (the link among them).
void check_listed(const std::string& path) {
    const fs::path p(path);
    fuzz::check(p.parent_path() == clips_folder() && p.extension() == ".mp4", "a service got a path outside the clip list");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path& listed = clip();
    if (!fs::exists(listed)) fuzz::write_file(listed, "pas vraiment un mp4");
    if (!fs::exists(outside())) {
        fuzz::write_file(outside(), "hors de la liste");
        std::error_code ec;
        fs::create_symlink(outside(), clips_folder() / "lien.mp4", ec);
    }

    std::string text(fuzz::as_text(data, size));
    const std::pair<std::string, std::string> marks[] = {{"$LISTED", listed.string()},
                                                         {"$LINK", (clips_folder() / "lien.mp4").string()}};
    for (const auto& [mark, path] : marks) {
        for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), path);
    }
    auto value = jr::parse(text);
    if (!value) return 0;
    (void)seconds_field(*value, "start");
    (void)seconds_field(*value, "end");
    (void)week_offset_field(*value, "offset");
    (void)id_field(*value, "id");
    (void)chat_line(jr::text_or(*value, "text", ""));
    (void)chat_target(jr::text_or(*value, "to", ""));
    if (auto name = jr::text(*value, "cmd"); name && kReadOnly.count(*name)) return 0;

    test::RecordingNotifier notifier;
    test::RecordingBrowser browser;
    AppContext ctx;
    auto proxy = std::make_shared<test::RecordingProxy>();
    ctx.proxy = proxy;
    auto [engine, engine_rx] = unbounded_channel<EngineCommand>();
    ctx.engine = std::move(engine);
    ctx.config = std::make_shared<SharedConfig>(default_config());
    ctx.stream = std::make_shared<StreamState>();
    ctx.window = std::make_unique<CheckingWindow>();
    ctx.services.queue_upload = [](UploadRequest r) {
        check_listed(r.path);
        return true;
    };
    ctx.services.spawn_unpublish = [](SharedConfigPtr, std::string path, EventProxyPtr) { check_listed(path); };
    ctx.services.apply_setting = [](AppContext&, const std::string&, const nlohmann::json&) { return false; };
    ctx.services.reveal = [](std::string_view path) { check_listed(std::string(path)); };
    ctx.services.scene_value = [] { return std::optional<nlohmann::json>(nlohmann::json::object()); };
    ctx.services.set_scene_value = [](const nlohmann::json&) {};
    ctx.services.layers_value = [] { return std::optional<nlohmann::json>(nlohmann::json::array()); };
    ctx.services.set_layers_value = [](const nlohmann::json&) {};
    ctx.services.add_layer_image = [](const std::string&, const std::string&) {
        return std::optional<std::string>("Image illisible.");
    };
    ctx.services.spawn_webcam_list = [](EventProxyPtr) {};
    ctx.services.spawn_chat_send = [](SharedConfigPtr, std::string line, std::string target, EventProxyPtr) {
        fuzz::check(!line.empty(), "an empty chat line sent");
        fuzz::check(target == "own" || target == "tarvo" || target == "yt", "an unknown chat target");
    };
    ctx.services.save_schedule_look = [](SharedConfigPtr, std::string, std::string, bool, EventProxyPtr) {};
    ctx.services.banner = [](std::string_view, std::string_view, BannerKind) {};
    ctx.services.beep = [] {};
    ctx.services.detect_game_name = [](std::string_view) { return std::string("Skarnel"); };
    ctx.services.autostart_enabled = [] { return false; };
    ctx.services.spawn_stream_stop = [](std::string) {};
    ctx.services.relaunch = [] {};
    LoopControl control;
    handle_page_command(ctx, *value, control);
    fuzz::check(fs::exists(outside()), "a command removed a file outside the clip list");
    for (const auto& url : browser.texts()) fuzz::check(url.starts_with("https://"), "an address other than https opened");
    return 0;
}
