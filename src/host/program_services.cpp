/*
 * Fills the loop's service hooks with the program's real implementations. create_window opens the
 * main window, whose reports are posted into the loop, with the media base of a loopback listener
 * shared by every window the hook opens. The upload, unpublish, chat-send and schedule-look hooks
 * hand their work to the matching workers. add_studio_services connects the page's scene and layer
 * commands to the process-wide stores.
 */
#include "host/program_services.h"

#include <memory>
#include <string>
#include <thread>
#include <utility>

#include "core/log.h"
#include "host/clip_http_listener.h"
#include "bus/notify.h"
#include "host/page_window.h"
#include "library/unpublish.h"
#include "platform/open_url.h"
#include "site/chat_send.h"
#include "studio/layers.h"
#include "studio/scene.h"
#include "site/schedule.h"
#include "studio/webcam.h"

namespace tarvo {

namespace {


// The clips' loopback listener, started when a window first needs it.
class MediaListener {
public:
    // The players' address base, or empty (the page then uses its own
    // relative addresses) when the listener cannot start.
    std::string base() {
        // Started lazily; a failed start leaves listener_ null, so the next window tries again and
        // logs again on failure.
        if (!listener_) {
            std::string error;
            listener_ = ClipHttpListener::start(error);
            if (!listener_) {
                write_log("Lecture des clips impossible : " + error);
                return {};
            }
        }
        return listener_->media_base();
    }

private:
    std::unique_ptr<ClipHttpListener> listener_;
};

PageWindowPtr open_program_window(const LoopPoster& post, MediaListener& media) {
    MainWindowHooks hooks;
    hooks.open_url = [](const std::string& address) { open_url(address); };
    // base() runs before the window is made, so the listener may start even when the window then
    // fails.
    hooks.media_base = media.base();
    std::string error;
    auto window = MainPageWindow::open(post, std::move(hooks), error);
    if (!window) {
        // The failure reaches the user as a desktop notification and the hook yields no window.
        notify(main_window_failure_text(error));
        return nullptr;
    }
    return window;
}

}  // namespace

void add_studio_services(AppServices& services) {
    services.scene_value = [] { return std::optional<nlohmann::json>(scene_to_value(get_scene())); };
    services.set_scene_value = [](const nlohmann::json& value) {
        // A value scene_from_value rejects is dropped without any report.
        if (auto scene = scene_from_value(value)) set_scene(std::move(*scene));
    };
    services.layers_value = [] { return std::optional<nlohmann::json>(layers_to_value(get_layers().second)); };
    services.set_layers_value = [](const nlohmann::json& value) {
        if (auto layers = layers_from_value(value)) set_layers(*layers);
    };
    services.spawn_webcam_list = [](EventProxyPtr proxy) {
        // The thread is detached and owns the proxy; results come back only through it.
        std::thread([proxy = std::move(proxy)] { webcam_list_thread(proxy); }).detach();
    };
    services.add_layer_image = [](const std::string& name, const std::string& data) -> std::optional<std::string> {
        auto result = add_layer_image(name, data);
        // An empty optional means the image was added; otherwise it holds the error text.
        if (result.ok()) return std::nullopt;
        return result.error;
    };
}

void add_program_services(AppServices& services, EventLoop& loop, UploadJobSender uploads) {
    auto media = std::make_shared<MediaListener>();
    // The listener is held by a shared_ptr captured in the hook, so it lives as long as any copy
    // of create_window does.
    services.create_window = [post = loop.poster(), media](AppContext&) { return open_program_window(post, *media); };

    services.queue_upload = [uploads = std::move(uploads)](UploadRequest request) mutable {
        // mutable lets the lambda call send on its own moved-in sender.
        return uploads.send(UploadJob{std::move(request.path), std::move(request.trigger), std::move(request.kills)});
    };
    services.spawn_unpublish = [](SharedConfigPtr config, std::string path, EventProxyPtr proxy) {
        spawn_unpublish_thread(std::move(proxy), std::move(path), std::move(config));
    };

    add_studio_services(services);
    services.spawn_chat_send = [](SharedConfigPtr config, std::string line, std::string to, EventProxyPtr proxy) {
        spawn_chat_send(std::move(config), std::move(line), std::move(to), std::move(proxy));
    };
    services.save_schedule_look = spawn_save_schedule_look;
}

}  // namespace tarvo
