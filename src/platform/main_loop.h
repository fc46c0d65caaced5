// The UI thread's main loop: runs tasks posted from any thread, one at a
// time, in posting order, until it is asked to quit.
#pragma once

#include <functional>
#include <memory>

namespace tarvo::platform {

class MainLoop {
public:
    MainLoop();
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    // Queues the task for the loop thread. Never blocks, from any thread.
    // False once run() has returned: the task is then dropped.
    bool post(std::function<void()> task);

    // Runs the loop on the calling thread until quit(); tasks still queued
    // then are dropped. Once only.
    void run();

    // Makes run() return after the task being run, from any thread; a quit
    // asked before run() ends it as soon as it starts.
    void quit();

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

}  // namespace tarvo::platform
