// Messages from the page: the text as the event loop parses it, then the
// command dispatcher, with recorders in place of the other subsystems and the
// desktop (tests/fakes). Every command runs, those that start a worker too:
// the worker starter is a recorder, so no thread starts and no site request
// leaves; the trim worker (local files only) then runs in place on a real
// clip. Every message pushed back to the page is JSON, no path outside the
// clip list reaches a service or a worker, no file outside the clip list is
// removed, a trim leaves its clip as it was and either a whole excerpt or no
// new file at all.
//
// In the input, "$LISTED" stands for the listed clip's path and "$LINK" for a
// link in the clips folder to a file outside it. An optional "fixture" member
// (ignored by the dispatcher) sets the state the command meets: "clip" picks
// the listed clip's content (0 video and sound, 1 video only, 2 sound only,
// 3 not an MP4), "token" the account token, "info" the site's stream answer,
// "phase" the stream phase (0 off, 1 starting, 2 live), "recording", "obs".
#include <algorithm>
#include <functional>
#include <mutex>
#include <set>
#include <vector>

#include "base/json_input.h"
#include "base/json_read.h"
#include "bus/workers.h"
#include "core/paths.h"
#include "fakes/recording_desktop.h"
#include "fakes/recording_proxy.h"
#include "host/app_context.h"
#include "host/open_folder.h"
#include "host/page_commands.h"
#include "platform/mp4_source.h"
#include "fuzz_support.h"

#ifndef TARVO_FUZZ_CLIPS
#error "TARVO_FUZZ_CLIPS names the folder of the seed clips"
#endif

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

// The commands that may start a worker; the others reach the subsystems only
// through the services below.
const std::set<std::string, std::less<>> kStartWorkers = {
    "trim", "link", "profile", "schedule", "schedule_add", "schedule_delete",
    "stream_toggle", "stream_request", "stream_refresh", "stream_twitch", "stream_profile"};

// Worker bodies handed to the starter, kept instead of run.
class WorkerRecorder {
public:
    WorkerRecorder() {
        previous_ = set_worker_starter([this](std::function<void()> body) { bodies_.push_back(std::move(body)); });
    }
    ~WorkerRecorder() { set_worker_starter(std::move(previous_)); }
    std::vector<std::function<void()>>& bodies() { return bodies_; }

private:
    WorkerStarter previous_;
    std::vector<std::function<void()>> bodies_;
};

const fs::path& clip() {
    static const fs::path path = [] {
        fs::create_directories(clips_folder());
        return clips_folder() / "Skarnel 2026-12-14 15-00-00.mp4";
    }();
    return path;
}

// The seed clips made by ffmpeg, and a file that is no MP4.
const std::vector<std::string>& clip_contents() {
    static const std::vector<std::string> contents = [] {
        const fs::path dir = TARVO_FUZZ_CLIPS;
        std::vector<std::string> out;
        for (const char* name : {"video_audio_index_last.mp4", "video_index_last.mp4", "audio_index_first.mp4"}) {
            out.push_back(fuzz::read_file(dir / name));
            fuzz::check(!out.back().empty(), "a seed clip is missing");
        }
        out.push_back("pas vraiment un mp4");
        return out;
    }();
    return contents;
}

// A file outside the clips folder, and a link to it inside: no command may
// remove either's target.
const fs::path& outside() {
    static const fs::path path = fuzz::scratch() / "home" / "dehors.mp4";
    return path;
}

// The clip list is the MP4 files of the clips folder (links left out).
void check_listed(const std::string& path) {
    const fs::path p(path);
    fuzz::check(p == clip(), "a service got a path outside the clip list");
}

std::set<fs::path> folder_files() {
    std::set<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(clips_folder(), ec)) out.insert(e.path());
    return out;
}

// Leaves the clips folder with the listed clip (of the chosen content), the
// link and nothing else.
void reset_folder(const std::string& content) {
    const std::set<fs::path> keep = {clip(), clips_folder() / "lien.mp4"};
    for (const auto& p : folder_files()) {
        std::error_code ec;
        if (!keep.count(p)) fs::remove_all(p, ec);
    }
    if (fuzz::read_file(clip()) != content) fuzz::write_file(clip(), content);
    if (!fs::exists(outside())) fuzz::write_file(outside(), "hors de la liste");
    std::error_code ec;
    if (!fs::is_symlink(clips_folder() / "lien.mp4")) fs::create_symlink(outside(), clips_folder() / "lien.mp4", ec);
}

// An excerpt the trim reports as made opens as an MP4 with a video track.
void check_excerpt(const fs::path& path) {
    auto source = platform::open_mp4_source(path);
    fuzz::check(source.ok() && source.value(), "a reported excerpt does not open");
    fuzz::check(source.value()->track(platform::MediaTrack::Kind::Video).has_value(), "a reported excerpt has no video");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const fs::path& listed = clip();
    const fs::path link = clips_folder() / "lien.mp4";

    std::string text(fuzz::as_text(data, size));
    const std::pair<std::string, std::string> marks[] = {{"$LISTED", listed.string()}, {"$LINK", link.string()}};
    for (const auto& [mark, path] : marks) {
        for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), path);
    }
    auto value = read_json(text);
    if (!value) return 0;
    const nlohmann::json* fixture = jr::object(*value, "fixture");
    const nlohmann::json none = nlohmann::json::object();
    if (!fixture) fixture = &none;

    const auto& contents = clip_contents();
    const std::string& content =
        contents[static_cast<size_t>(std::clamp<int64_t>(jr::integer_or(*fixture, "clip", 0), 0, 3))];
    reset_folder(content);
    const std::set<fs::path> before = folder_files();

    test::RecordingNotifier notifier;
    test::RecordingBrowser browser;
    WorkerRecorder workers;
    AppContext ctx;
    auto proxy = std::make_shared<test::RecordingProxy>();
    ctx.proxy = proxy;
    auto [engine, engine_rx] = unbounded_channel<EngineCommand>();
    ctx.engine = std::move(engine);
    Config config = default_config();
    config.token = jr::text_or(*fixture, "token", "");
    if (jr::bool_or(*fixture, "obs", false)) config.engine = "obs";
    ctx.config = std::make_shared<SharedConfig>(config);
    ctx.stream = std::make_shared<StreamState>();
    {
        std::lock_guard lock(ctx.stream->mutex());
        if (const nlohmann::json* info = jr::member(*fixture, "info")) ctx.stream->locked().info = *info;
        const int64_t phase = jr::integer_or(*fixture, "phase", 0);
        ctx.stream->locked().phase =
            phase == 1 ? StreamPhase::Starting : phase == 2 ? StreamPhase::Live : StreamPhase::Off;
    }
    ctx.recording = jr::bool_or(*fixture, "recording", false);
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
    ctx.services.relaunch = [](bool) {};
    LoopControl control;
    handle_page_command(ctx, *value, control);

    const std::string name = jr::text_or(*value, "cmd", "");
    if (!workers.bodies().empty()) fuzz::check(kStartWorkers.count(name) > 0, "a worker started by a command that starts none");
    if (name == "trim" && !workers.bodies().empty()) {
        fuzz::check(jr::text(*value, "path") == listed.string(), "a trim worker for a path outside the clip list");
        fuzz::check(workers.bodies().size() == 1, "one trim started more than one worker");
        // The trim worker reads and writes only the clips folder: run it here.
        auto body = std::move(workers.bodies().front());
        workers.bodies().clear();
        body();
        fuzz::check(workers.bodies().empty(), "the trim worker started another");
        fuzz::check(fuzz::read_file(listed) == content, "a trim changed its clip");
        const auto selected = proxy->of<ev::Select>();
        const auto toasts = proxy->of<ev::Toast>();
        fuzz::check(toasts.size() == 1, "a trim without exactly one toast");
        std::set<fs::path> added;
        for (const auto& p : folder_files()) {
            if (!before.count(p)) added.insert(p);
        }
        if (selected.empty()) {
            fuzz::check(added.empty(), "a failed trim left a file in the clips folder");
        } else {
            fuzz::check(selected.size() == 1 && added == std::set<fs::path>{selected.front().path},
                        "a trim reported an excerpt other than the file it added");
            check_excerpt(selected.front().path);
        }
    }
    fuzz::check(fs::exists(outside()), "a command removed a file outside the clip list");
    const std::string folder_uri = file_uri(clips_folder());
    for (const auto& url : browser.texts()) {
        fuzz::check(url.starts_with("https://") || url == folder_uri, "an address other than https or the clips folder opened");
    }
    return 0;
}
