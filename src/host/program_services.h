// The program's own services for the event loop: the real main window, the
// upload queue, the unpublish worker, and answers for the page's commands
// whose subsystem this build does not have yet.
#pragma once

#include "host/app_context.h"
#include "host/event_loop.h"
#include "library/upload_worker.h"

namespace tarvo {

// Fills create_window, queue_upload, spawn_unpublish and the scene, studio,
// webcam, chat and schedule-look hooks; leaves the tray, the setting changes,
// the update and the desktop calls as they are. The window's reports go into
// `loop` (which may end before the services are dropped). The loopback
// listener that plays clips in the page starts at the first window opened,
// and a failed start is tried again at the next one.
void add_program_services(AppServices& services, EventLoop& loop, UploadJobSender uploads);

// The live scene's page commands over the process's scene and layer stores.
void add_studio_services(AppServices& services);

}  // namespace tarvo
