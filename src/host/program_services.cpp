#include "host/program_services.h"

#include <memory>
#include <string>
#include <utility>

#include "core/log.h"
#include "host/clip_http_listener.h"
#include "host/notify.h"
#include "host/page_window.h"
#include "library/unpublish.h"
#include "platform/open_url.h"
#include "site/schedule.h"

namespace tarvo {

namespace {

// Answers for the page while the live scene, the studio images, the chat and
// the planning colours have no subsystem in this build.
constexpr const char* kStudioImagesLater = "Les images du studio ne sont pas encore disponibles.";
constexpr const char* kChatLater = "Le chat n'est pas encore disponible : message non envoyé.";

// The clips' loopback listener, started when a window first needs it.
class MediaListener {
public:
    // The players' address base, or empty (the page then uses its own
    // relative addresses) when the listener cannot start.
    std::string base() {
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
    hooks.media_base = media.base();
    std::string error;
    auto window = MainPageWindow::open(post, std::move(hooks), error);
    if (!window) {
        notify(main_window_failure_text(error));
        return nullptr;
    }
    return window;
}

}  // namespace

void add_program_services(AppServices& services, EventLoop& loop, UploadJobSender uploads) {
    auto media = std::make_shared<MediaListener>();
    services.create_window = [post = loop.poster(), media](AppContext&) { return open_program_window(post, *media); };

    services.queue_upload = [uploads = std::move(uploads)](UploadRequest request) mutable {
        return uploads.send(UploadJob{std::move(request.path), std::move(request.trigger), std::move(request.kills)});
    };
    services.spawn_unpublish = [](SharedConfigPtr config, std::string path, EventProxyPtr proxy) {
        spawn_unpublish_thread(std::move(proxy), std::move(path), std::move(config));
    };

    // No scene, layers or webcam list yet: those commands stay without answer.
    services.add_layer_image = [](const std::string&, const std::string&) -> std::optional<std::string> {
        return std::string(kStudioImagesLater);
    };
    services.spawn_chat_send = [](SharedConfigPtr, std::string, std::string, EventProxyPtr proxy) {
        (void)proxy->post(ev::Toast{kChatLater, false});
    };
    services.save_schedule_look = spawn_save_schedule_look;
}

}  // namespace tarvo
