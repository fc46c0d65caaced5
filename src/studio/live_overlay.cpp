/*
 * Keeps the live scene's alert queue and kill feed behind one mutex, timed by an injectable
 * monotonic clock whose readings are only ever subtracted. Reporting threads call push_alert and
 * push_feed. The compositor polls current_alert and feed_snapshot, and those polls are what move
 * the next alert on screen and drop expired feed lines, so nothing changes between polls. One
 * function-local LiveOverlay backs the free functions at the end.
 */
#include "studio/live_overlay.h"

namespace tarvo {

namespace {

// The steady clock's reading since its own epoch; that epoch is arbitrary, so the value is useful
// only in differences.
std::chrono::nanoseconds steady_now() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch());
}

// Whole seconds and the nanoseconds beyond them, each in single precision,
// so that long ages keep their fraction.
float age_seconds(std::chrono::nanoseconds elapsed) {
    // A negative difference, possible with an injected clock, counts as age 0 instead of giving
    // the fade a negative age.
    if (elapsed.count() < 0) return 0.0f;
    auto whole = std::chrono::duration_cast<std::chrono::seconds>(elapsed);
    auto rest = elapsed - whole;
    // Example: 100000.25 s elapsed splits into 100000 whole seconds and 250000000 ns, giving
    // 100000 + 0.25. A single float of all 1e14 nanoseconds would lose that quarter second.
    return static_cast<float>(whole.count()) + static_cast<float>(rest.count()) / 1e9f;
}

}  // namespace

// Delegates to the clock-taking constructor with the steady clock; any other monotonic source can
// be passed there instead.
LiveOverlay::LiveOverlay() : LiveOverlay(steady_now) {}

LiveOverlay::LiveOverlay(Clock clock) : clock_(std::move(clock)) {}

void LiveOverlay::push_alert(std::string title, std::string text) {
    std::lock_guard lock(mutex_);
    // The drop happens before anything is copied into the queue, so a flood of alerts cannot grow
    // memory past 12 waiting entries.
    if (waiting_.size() >= kMaxWaitingAlerts) return;
    waiting_.push_back({std::move(title), std::move(text)});
}

std::optional<ShownAlert> LiveOverlay::current_alert() {
    std::lock_guard lock(mutex_);
    auto now = clock_();
    // Example: an alert shown at t = 10 s and polled at 16.9 s is returned again with age 6.9;
    // polled at 17 s it falls through and gives way.
    if (on_screen_) {
        float age = age_seconds(now - on_screen_since_);
        if (age < kAlertSeconds) return ShownAlert{on_screen_->title, on_screen_->text, age};
    }
    // The shown alert has expired, or none is shown. With nothing queued the screen clears, and
    // the next push appears on the poll after it.
    if (waiting_.empty()) {
        on_screen_.reset();
        return std::nullopt;
    }
    // The next alert's 7 s start at this poll, not at its push, so alerts that waited still get
    // their full display time.
    on_screen_ = std::move(waiting_.front());
    waiting_.pop_front();
    on_screen_since_ = now;
    // The age uses a fresh clock reading, so it is only the moment since `now` and close to 0.
    return ShownAlert{on_screen_->title, on_screen_->text, age_seconds(clock_() - on_screen_since_)};
}

void LiveOverlay::push_feed(std::string victim, std::string weapon) {
    std::lock_guard lock(mutex_);
    // Feed lines are stamped at push time, so their 8 s lifetime counts from the push, unlike
    // alerts, which count from being shown.
    feed_.push_back({std::move(victim), clock_(), std::move(weapon)});
    while (feed_.size() > kFeedLength) feed_.pop_front();
}

std::vector<FeedLine> LiveOverlay::feed_snapshot() {
    std::lock_guard lock(mutex_);
    // Lines sit in push order, so expired ones are all at the front and removal stops at the first
    // live one. The comparison is strict, so a line exactly 8 s old survives this poll.
    auto now = clock_();
    while (!feed_.empty() && now - feed_.front().added > kFeedLifetime) feed_.pop_front();
    std::vector<FeedLine> out;
    out.reserve(feed_.size());
    // The ages come from the same `now` as the expiry check, so no returned age exceeds 8 s.
    for (const auto& e : feed_) out.push_back({e.victim, e.weapon, age_seconds(now - e.added)});
    return out;
}

LiveOverlay& live_overlay() {
    // A function-local static, built on first use; C++ makes that initialisation thread-safe.
    static LiveOverlay overlay;
    return overlay;
}

void push_alert(std::string title, std::string text) { live_overlay().push_alert(std::move(title), std::move(text)); }

std::optional<ShownAlert> current_alert() { return live_overlay().current_alert(); }

void push_feed(std::string victim, std::string weapon) {
    live_overlay().push_feed(std::move(victim), std::move(weapon));
}

std::vector<FeedLine> feed_snapshot() { return live_overlay().feed_snapshot(); }

}  // namespace tarvo
