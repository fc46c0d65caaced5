// Desktop notifications titled "Tarvo Studio". notify() returns at once from
// any thread; a notification that cannot be shown is not reported.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tarvo {

void notify(std::string_view text);

// What notify() hands each text to: the program installs the desktop toast
// at start-up, tests install a recorder; with none a notice is dropped.
// Gives back the handler it replaces.
using NotifyHandler = std::function<void(const std::string& text)>;
NotifyHandler set_notify_handler(NotifyHandler handler);

}  // namespace tarvo
