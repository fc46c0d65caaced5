/*
 * Runs the banner on one detached thread. show_banner starts it once, then sends requests on an
 * unbounded channel whose sending end lives in a guarded static slot. The thread owns the window
 * and a BannerStage, and the window's paint callback reads the card on screen from a second
 * guarded slot that the stage replaces on each show.
 */
#include "host/banner.h"

#include <chrono>
#include <mutex>
#include <thread>

#include "base/guarded.h"
#include "host/banner_paint.h"
#include "host/banner_stage.h"
#include "platform/banner_window.h"

namespace tarvo {

namespace {

// Function-local statics are built on first use, so they exist before the banner thread or any
// caller touches them.
Guarded<std::optional<BannerRequest>>& current_slot() {
    static Guarded<std::optional<BannerRequest>> slot;
    return slot;
}

Guarded<Sender<BannerRequest>>& sender_slot() {
    static Guarded<Sender<BannerRequest>> slot;
    return slot;
}

}  // namespace

Colour banner_accent(BannerKind kind) {
    switch (kind) {
        case BannerKind::Pending: return kAmber;
        case BannerKind::Failed: return kRed;
        case BannerKind::Done: break;
    }
    // Done falls through to the cyan accent.
    return kCyan;
}

std::optional<BannerRequest> CurrentBanner::get() {
    return current_slot().snapshot();
}

void CurrentBanner::replace(BannerRequest request) {
    *current_slot().access() = std::move(request);
}

void start_banner_thread() {
    auto [tx, rx] = unbounded_channel<BannerRequest>();
    // The receiving end moves into the thread; if that thread returns early, later sends fail and
    // show_banner drops the request.
    std::thread([rx = std::move(rx)]() mutable { banner_thread(std::move(rx)); }).detach();
    *sender_slot().access() = std::move(tx);
}

void show_banner(std::string_view title, std::string_view subtitle, BannerKind kind) {
    static std::once_flag once;
    std::call_once(once, [] { start_banner_thread(); });
    BannerRequest request{std::string(title), std::string(subtitle), banner_accent(kind), 1.0f};
    (void)sender_slot().access()->send(std::move(request));
}

double banner_monotonic_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

void banner_thread(Receiver<BannerRequest> requests, BannerClock clock) {
    auto window = platform::BannerWindow::create(
        "Tarvo Studio", "TarvoStudioBanner", [](int width, int height) {
            // The slot's lock is held only while the steps are built.
            return banner_paint(CurrentBanner::get(), width, height);
        });
    if (!window) return;  // the receiving end goes with the thread
    BannerStage stage(*window);
    for (;;) {
        window->pump();
        // While a card shows, a 16 ms wait lets the fade advance about sixty times a second;
        // otherwise 250 ms keeps the window pumped without busy looping.
        auto wait = stage.showing() ? std::chrono::milliseconds(16) : std::chrono::milliseconds(250);
        BannerRequest request;
        RecvStatus got = requests.recv_timeout(wait, request);
        if (got == RecvStatus::Disconnected) return;
        // Ticking right after a show sets the new card's first alpha at once.
        if (got == RecvStatus::Ok) stage.show(std::move(request), clock());
        stage.tick(clock());
    }
}

}  // namespace tarvo
