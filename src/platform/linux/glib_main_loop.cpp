// The main loop on GLib's default main context: posted tasks wait in one
// locked queue, and a single idle source wakes the context to run them.
#include <deque>
#include <mutex>

#include <glib.h>

#include "platform/main_loop.h"

namespace tarvo::platform {

struct MainLoop::Core {
    std::mutex mutex;
    std::deque<std::function<void()>> queue;
    bool wake_pending = false;
    bool ended = false;
    bool quit_requested = false;
    GMainContext* context = nullptr;
    GMainLoop* loop = nullptr;
};

namespace {

using CorePtr = std::shared_ptr<MainLoop::Core>;

void attach_idle(const CorePtr& core, GSourceFunc run) {
    GSource* source = g_idle_source_new();
    g_source_set_callback(source, run, new CorePtr(core), [](gpointer data) { delete static_cast<CorePtr*>(data); });
    g_source_attach(source, core->context);
    g_source_unref(source);
}

gboolean drain(gpointer data) {
    auto& core = *static_cast<CorePtr*>(data);
    std::deque<std::function<void()>> tasks;
    {
        std::lock_guard lock(core->mutex);
        tasks.swap(core->queue);
        core->wake_pending = false;
    }
    for (auto& task : tasks) {
        {
            // A quit asked by an earlier task drops the rest.
            std::lock_guard lock(core->mutex);
            if (core->quit_requested || core->ended) break;
        }
        task();
    }
    return G_SOURCE_REMOVE;
}

gboolean stop(gpointer data) {
    auto& core = *static_cast<CorePtr*>(data);
    if (core->loop != nullptr) g_main_loop_quit(core->loop);
    return G_SOURCE_REMOVE;
}

}  // namespace

MainLoop::MainLoop() : core_(std::make_shared<Core>()) {
    core_->context = g_main_context_ref(g_main_context_default());
    core_->loop = g_main_loop_new(core_->context, FALSE);
}

MainLoop::~MainLoop() {
    {
        std::lock_guard lock(core_->mutex);
        core_->ended = true;
        core_->queue.clear();
    }
    // Idle sources still attached keep the core alive until the context drops them.
    GMainLoop* loop = core_->loop;
    core_->loop = nullptr;
    g_main_loop_unref(loop);
    g_main_context_unref(core_->context);
}

bool MainLoop::post(std::function<void()> task) {
    bool wake = false;
    {
        std::lock_guard lock(core_->mutex);
        if (core_->ended) return false;
        core_->queue.push_back(std::move(task));
        wake = !core_->wake_pending;
        core_->wake_pending = true;
    }
    if (wake) attach_idle(core_, drain);
    return true;
}

void MainLoop::run() {
    {
        std::lock_guard lock(core_->mutex);
        if (core_->ended) return;
        if (core_->quit_requested) {
            core_->ended = true;
            core_->queue.clear();
            return;
        }
    }
    g_main_loop_run(core_->loop);
    std::deque<std::function<void()>> dropped;
    {
        std::lock_guard lock(core_->mutex);
        core_->ended = true;
        dropped.swap(core_->queue);
    }
}

void MainLoop::quit() {
    {
        std::lock_guard lock(core_->mutex);
        if (core_->ended) return;
        core_->quit_requested = true;
    }
    g_main_loop_quit(core_->loop);
    // Also covers a quit asked just before run() started the loop.
    attach_idle(core_, stop);
}

}  // namespace tarvo::platform
