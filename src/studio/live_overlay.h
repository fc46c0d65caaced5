// The live scene's alerts and kill feed, shared between the threads that
// report live events (site poller, chat client, game watcher) and the
// compositor that draws them. Every operation copies in or out under the
// block's one lock and never waits for anything else.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace tarvo {

struct Alert {
    std::string title;  // e.g. "NOUVEAU FOLLOWER", "RAID"
    std::string text;   // a name or a detail line; may be empty
};

struct FeedEntry {
    std::string victim;
    std::chrono::nanoseconds added{0};  // monotonic instant of push_feed
    std::string weapon;                 // may be empty
};

// The alert to draw now and how long it has been on screen.
struct ShownAlert {
    std::string title;
    std::string text;
    float age = 0;  // seconds
};

// One kill-feed line to draw, with its age.
struct FeedLine {
    std::string victim;
    std::string weapon;
    float age = 0;  // seconds
};

class LiveOverlay {
public:
    // Monotonic time; only differences matter.
    using Clock = std::function<std::chrono::nanoseconds()>;

    static constexpr std::size_t kMaxWaitingAlerts = 12;
    static constexpr float kAlertSeconds = 7.0f;
    static constexpr std::size_t kFeedLength = 4;
    static constexpr std::chrono::seconds kFeedLifetime{8};

    LiveOverlay();
    explicit LiveOverlay(Clock clock);

    // Queues an alert while fewer than 12 wait (the one on screen does not
    // count); otherwise the alert is dropped.
    void push_alert(std::string title, std::string text);

    // The alert on screen. Once it has shown for 7 s it gives way to the next
    // waiting one, whose 7 s start now; with none waiting the screen clears.
    std::optional<ShownAlert> current_alert();

    // Adds a kill-feed line stamped now; only the newest 4 stay.
    void push_feed(std::string victim, std::string weapon);

    // Drops the lines older than 8 s, then copies the rest, oldest first.
    std::vector<FeedLine> feed_snapshot();

private:
    Clock clock_;
    std::mutex mutex_;
    std::deque<Alert> waiting_;
    std::optional<Alert> on_screen_;
    std::chrono::nanoseconds on_screen_since_{0};
    std::deque<FeedEntry> feed_;
};

// The process's overlay, and its operations.
LiveOverlay& live_overlay();
void push_alert(std::string title, std::string text);
std::optional<ShownAlert> current_alert();
void push_feed(std::string victim, std::string weapon);
std::vector<FeedLine> feed_snapshot();

}  // namespace tarvo
