// A fresh process whose first uses of the session bus meet, as at the
// program's start: the user key is looked up (its search runs on a thread of
// its own) while the main thread connects to the bus, as the tray does,
// after a pause of argv[1] microseconds. Exits 0 once both are through.
#include <chrono>
#include <cstdlib>
#include <string>

#include <gio/gio.h>

#include "platform/bus_types.h"
#include "platform/data_protection.h"

int main(int argc, char** argv) {
    tarvo::platform::prepare_bus_types();
    const auto pause = std::chrono::microseconds(argc > 1 ? std::atoi(argv[1]) : 0);
    (void)tarvo::platform::fetch_key(std::chrono::milliseconds(0));
    // A busy pause: a sleep would hand the processor to the search at once.
    for (const auto until = std::chrono::steady_clock::now() + pause; std::chrono::steady_clock::now() < until;) {}
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    const bool looked_up =
        tarvo::platform::fetch_key(std::chrono::seconds(60)) != tarvo::platform::KeyAvailability::Waiting;
    return bus && looked_up ? 0 : 2;
}
