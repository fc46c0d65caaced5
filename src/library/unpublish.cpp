/*
 * Unpublishes a clip in two steps: the site's copy is deleted first, and the library entry's id
 * and address are cleared only when that delete succeeded or was never needed. A site failure goes
 * through report_site_failure. A failed save is logged and shown as a failing toast. RefreshState
 * is posted last in every case.
 */
#include "library/unpublish.h"

#include "core/log.h"
#include "library/library.h"
#include "site/api_client.h"
#include "site/site_failure.h"
#include "bus/workers.h"

namespace tarvo {

void spawn_unpublish_thread(EventProxyPtr proxy, std::string path, SharedConfigPtr config) {
    spawn_detached([proxy = std::move(proxy), path = std::move(path), config = std::move(config)] {
        unpublish_clip(*proxy, path, *config);
    });
}

void unpublish_clip(EventProxy& proxy, const std::string& path, SharedConfig& config) {
    const std::string token = copy_token(config);
    const Entry entry = find_entry(path);

    // An entry with id 0 was never registered with the site, so no request is sent and the library
    // update still runs.
    bool removed = true;
    if (entry.clip_id != 0) {
        ApiResult reply = api_delete("/clipper/clips/" + std::to_string(entry.clip_id), token);
        if (!reply.ok()) {
            removed = false;
            report_site_failure(proxy, reply.error, "Impossible de retirer le clip : ");
        }
    }

    if (removed) {
        const SaveResult saved = update_entry(path, [](Entry& e) {
            e.clip_id = 0;
            e.url.clear();
        });
        if (saved.ok()) {
            post_event(proxy, ev::Toast{"Clip retiré de ta fiche.", true});
        } else {
            // The site may have dropped the clip, but the library still holds
            // its address: the user has to know the two now disagree.
            write_log(saved.error);
            post_event(proxy, ev::Toast{saved.error, false});
        }
    }
    post_event(proxy, ev::RefreshState{});
}

}  // namespace tarvo
