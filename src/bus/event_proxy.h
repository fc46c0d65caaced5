// The event loop's proxy: any thread posts an AppEvent through it. Shared by
// pointer; every thread keeps its own reference.
#pragma once

#include <memory>

#include "bus/app_event.h"

namespace tarvo {

class EventProxy {
public:
    virtual ~EventProxy() = default;
    // Never blocks. False once the event loop has ended; the event is then
    // dropped, and senders ignore it.
    virtual bool post(AppEvent event) = 0;
};

using EventProxyPtr = std::shared_ptr<EventProxy>;

}  // namespace tarvo
