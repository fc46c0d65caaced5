// The media libraries' own messages (encoder banners and settings, muxer
// and decoder notes) never reach the terminal: warnings and worse go to the
// handler given here, one complete line per message; the rest is dropped.
#pragma once

#include <functional>
#include <string_view>

namespace tarvo::platform {

// Installs the handler, from any thread, in place of the previous one. It
// may be called from any thread that uses the media libraries, and is given
// the line without its line feed. Without a handler every message is dropped.
void route_media_log(std::function<void(std::string_view)> handler);

}  // namespace tarvo::platform
