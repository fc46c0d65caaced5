#include "host/event_loop.h"

#include <optional>
#include <string>


namespace tarvo {

struct EventLoop::Shared {
    platform::MainLoop loop;
    LoopHandler handler;
    LoopControl control;
    bool ended = false;

    void deliver(LoopEvent& event) {
        if (ended || !handler) return;
        control.exit = false;
        handler(event, control);
        if (control.exit) {
            ended = true;
            loop.quit();
        }
    }

    bool post(LoopEvent event) {
        // The task owns the event; it runs on the loop thread.
        auto boxed = std::make_shared<LoopEvent>(std::move(event));
        return loop.post([this, boxed] { deliver(*boxed); });
    }
};

namespace {

class LoopProxy final : public EventProxy {
public:
    explicit LoopProxy(std::weak_ptr<EventLoop::Shared> shared) : shared_(std::move(shared)) {}
    bool post(AppEvent event) override {
        auto shared = shared_.lock();
        if (!shared) return false;
        return shared->post(LoopEvent{std::move(event)});
    }

private:
    std::weak_ptr<EventLoop::Shared> shared_;
};

}  // namespace

EventLoop::EventLoop() : shared_(std::make_shared<Shared>()), proxy_(std::make_shared<LoopProxy>(shared_)) {}

EventLoop::~EventLoop() = default;

bool EventLoop::post(LoopEvent event) { return shared_->post(std::move(event)); }

std::function<bool(LoopEvent)> EventLoop::poster() const {
    return [weak = std::weak_ptr<Shared>(shared_)](LoopEvent event) {
        auto shared = weak.lock();
        return shared && shared->post(std::move(event));
    };
}

int EventLoop::run(LoopHandler handler) {
    shared_->handler = std::move(handler);
    // Started goes first: nothing posted yet has been run.
    LoopEvent started{loop_ev::Started{}};
    shared_->deliver(started);
    // After an exit asked by Started, the loop ends at once and closes its queue.
    shared_->loop.run();
    return shared_->control.code;
}

}  // namespace tarvo
