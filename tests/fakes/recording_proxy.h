// An event-loop proxy that records every posted AppEvent, for tests of the
// threads that report to the UI thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "bus/event_proxy.h"

namespace tarvo::test {

class RecordingProxy final : public EventProxy {
public:
    bool post(AppEvent event) override;
    // Later posts fail, as after the event loop has ended.
    void close();

    std::vector<AppEvent> events() const;
    // Waits until at least n events were posted.
    bool wait_for(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

    // The events of one kind, in posting order.
    template <class T>
    std::vector<T> of() const {
        std::vector<T> out;
        for (const auto& e : events()) {
            if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
        }
        return out;
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable posted_;
    std::vector<AppEvent> events_;
    bool closed_ = false;
};

}  // namespace tarvo::test
