// spawn_detached(): where the site and library workers start, replaceable by
// tests.
#include "bus/workers.h"

#include <thread>

#include "base/handler_slot.h"

namespace tarvo {

namespace {
auto& slot() { return process_slot<struct WorkerStarterTag, void(std::function<void()>)>(); }
}  // namespace

void start_worker(std::function<void()> body) {
    if (auto starter = slot().get()) return starter(std::move(body));
    std::thread(std::move(body)).detach();
}

WorkerStarter set_worker_starter(WorkerStarter starter) { return slot().set(std::move(starter)); }

}  // namespace tarvo
