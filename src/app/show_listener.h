// The running instance's Show listener: a later launch of the program asks
// it to bring its window forward. The request is the line "show", followed
// by a space and the launcher's activation token when there is one.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "bus/event_proxy.h"
#include "bus/work_gate.h"
#include "platform/single_instance.h"

namespace tarvo {

struct ShowRequest {
    std::string token;  // empty without one
};

// The line a later launch sends; a token that is not 1 to 250 printable
// ASCII characters without spaces is left out.
std::string show_request_line(const std::optional<std::string>& token);

// The request a line carries; nothing for any other line.
std::optional<ShowRequest> parse_show_request(std::string_view line);

// Listens on the show socket, replacing a stale one only while `held` is
// this process's instance lock. Nothing when it cannot be made; nothing is
// reported.
std::unique_ptr<platform::ShowSocket> open_show_socket(const platform::InstanceLock* held);

// Starts show_event_thread on the socket that the instance opened when it
// took the lock; requests that came meanwhile are served first. Without a
// socket nothing is started.
void show_listener(EventProxyPtr proxy, std::unique_ptr<platform::ShowSocket> socket);

// Serves the show requests until the program's end begins.
void show_event_thread(EventProxyPtr proxy, std::shared_ptr<platform::ShowSocket> socket);

// The body of show_event_thread. Each request is posted as Show, one at a
// time, and its launch is answered once the UI thread has taken it, only
// while `gate` is not closed for good. A request that the loop drops, or
// that the end overtakes, is closed unanswered: its launch tries again, and
// becomes the instance once this one has ended. As the gate closes for good
// the socket stops taking launches, and this returns.
void serve_show_requests(std::shared_ptr<platform::ShowSocket> socket, EventProxy& proxy, WorkGate& gate);

}  // namespace tarvo
