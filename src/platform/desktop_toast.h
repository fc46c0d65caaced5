// Desktop notifications: one silent notification with a title and a body,
// shown for the desktop's default time.
#pragma once

#include <string>
#include <string_view>

namespace tarvo::platform {

// Hands the notification to the desktop's notification server and returns
// once the server took it. False when no server took it. The body is shown
// as given, also by servers that read markup in it.
bool show_desktop_toast(std::string_view title, std::string_view body);

// The body as a server that reads markup must receive it to show the text
// as given: "&", "<" and ">" written as entities; invalid UTF-8 sequences
// replaced by U+FFFD.
std::string toast_body_for_markup(std::string_view body);

}  // namespace tarvo::platform
