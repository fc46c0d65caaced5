/*
 * Drives EventLoop directly. Threads post ev:: events through proxies taken from the loop, and
 * run() hands each queued event to the handler on the thread that called it, with a
 * loop_ev::Started event first. exit_with ends run() with its code. The tests check order per
 * sender, that posting does not wait for the loop, and that posts are refused once run() has ended
 * or the loop is gone.
 */
#include "host/event_loop.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(EventLoop, PostsFromManyThreadsArriveInOrderPerSender) {
    constexpr int kSenders = 8;
    constexpr int kEach = 2000;
    EventLoop loop;
    const auto loop_thread = std::this_thread::get_id();

    std::vector<std::thread> senders;
    std::atomic<int> refused{0};
    for (int s = 0; s < kSenders; ++s) {
        // Each thread takes its own proxy; post returns false when the event is refused, and each
        // refusal is counted in refused.
        senders.emplace_back([&, s] {
            auto proxy = loop.proxy();
            for (int i = 0; i < kEach; ++i) {
                if (!proxy->post(ev::Notice{std::to_string(s) + ":" + std::to_string(i)})) ++refused;
            }
        });
    }
    // Every sender posts its whole share before the loop runs: posting never waits for it.
    for (auto& t : senders) t.join();
    EXPECT_EQ(refused, 0);

    std::vector<int> next(kSenders, 0);
    bool in_order = true;
    bool on_loop_thread = true;
    bool started_first = false;
    int seen = 0;
    // loop_thread was read before run, so on_loop_thread checks that every call comes on the
    // thread that called run.
    int code = loop.run([&](LoopEvent& event, LoopControl& control) {
        on_loop_thread = on_loop_thread && std::this_thread::get_id() == loop_thread;
        if (std::holds_alternative<loop_ev::Started>(event)) {
            started_first = seen == 0;
            return;
        }
        const auto& text = std::get<ev::Notice>(std::get<AppEvent>(event)).text;
        // "3:17" gives sender 3, index 17. next[s] holds the index expected next from that sender,
        // so only order within one sender is checked, not how senders interleave.
        const int s = std::stoi(text.substr(0, text.find(':')));
        const int i = std::stoi(text.substr(text.find(':') + 1));
        in_order = in_order && i == next[s];
        next[s] = i + 1;
        // The 16000th event (8 × 2000) requests exit, and run returns 3.
        if (++seen == kSenders * kEach) control.exit_with(3);
    });
    EXPECT_EQ(code, 3);
    EXPECT_TRUE(started_first);
    EXPECT_TRUE(in_order);
    EXPECT_TRUE(on_loop_thread);
    EXPECT_EQ(seen, kSenders * kEach);
}

TEST(EventLoop, PostsWhileRunningAndAfterTheEnd) {
    EventLoop loop;
    auto proxy = loop.proxy();
    std::thread sender;
    std::vector<std::string> got;
    int code = loop.run([&](LoopEvent& event, LoopControl& control) {
        if (std::holds_alternative<loop_ev::Started>(event)) {
            // The sender starts only once the loop is running, so its posts arrive while run is
            // active. Show is posted last by the same thread, so all 100 notices come before it.
            sender = std::thread([proxy] {
                for (int i = 0; i < 100; ++i) (void)proxy->post(ev::Notice{std::to_string(i)});
                (void)proxy->post(ev::Show{});
            });
            return;
        }
        auto& app = std::get<AppEvent>(event);
        if (std::holds_alternative<ev::Show>(app)) {
            control.exit_with(0);
            // Queued behind the exit: never handled.
            (void)proxy->post(ev::Notice{"late"});
            return;
        }
        got.push_back(std::get<ev::Notice>(app).text);
    });
    // The thread was started inside the handler and is joined only after run has returned.
    sender.join();
    EXPECT_EQ(code, 0);
    ASSERT_EQ(got.size(), 100u);
    EXPECT_EQ(got.back(), "99");
    EXPECT_FALSE(proxy->post(ev::Notice{"after"})) << "a post after the end is dropped";
    EXPECT_FALSE(loop.post(loop_ev::WindowCloseRequested{1}));
}

TEST(EventLoop, ExitOnTheFirstEventEndsRun) {
    EventLoop loop;
    (void)loop.proxy()->post(ev::Notice{"queued"});
    int handled = 0;
    // The first event handled is Started, as the first test shows. Exiting on it leaves the queued
    // notice undelivered, so handled stays 1.
    int code = loop.run([&](LoopEvent&, LoopControl& control) {
        ++handled;
        control.exit_with(4);
    });
    EXPECT_EQ(code, 4);
    EXPECT_EQ(handled, 1);
}

TEST(EventLoop, ProxyOutlivingTheLoopFails) {
    EventProxyPtr proxy;
    {
        EventLoop loop;
        proxy = loop.proxy();
    }
    // The proxy was taken while the loop existed; once the loop is destroyed, post returns false.
    EXPECT_FALSE(proxy->post(ev::RefreshState{}));
}

}  // namespace
}  // namespace tarvo
