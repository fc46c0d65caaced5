/*
 * Exercises unbounded, bounded and oneshot channels through their sender and receiver handles,
 * driving them from one or more threads. Each test checks delivery order, the Ok, Full, Timeout
 * and Disconnected statuses, and that dropping one end is seen from the other. An end is dropped
 * by moving it into a local that goes out of scope at once.
 */
#include "base/channel.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace tarvo {
namespace {

using namespace std::chrono_literals;

TEST(Channel, ManySendersKeepTheirOwnOrder) {
    auto [tx, rx] = unbounded_channel<std::pair<int, int>>();
    constexpr int kThreads = 8, kEach = 2000;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        // Each thread owns a copy of the sender, so the channel stays connected until the original
        // and every copy are gone.
        threads.emplace_back([t, tx = tx]() mutable {
            for (int i = 0; i < kEach; ++i) ASSERT_TRUE(tx.send({t, i}));
        });
    }
    { auto drop = std::move(tx); }
    // next[t] is the index the next value from sender t must carry; the order between different
    // senders is free.
    std::vector<int> next(kThreads, 0);
    int total = 0;
    // recv returns an empty value only once the original sender (dropped above) and every thread
    // copy are gone, which ends the loop.
    while (auto v = rx.recv()) {
        EXPECT_EQ(v->second, next[v->first]++) << "sender " << v->first;
        ++total;
    }
    // The threads finish on their own because sending on an unbounded channel never waits for the
    // receiver.
    for (auto& th : threads) th.join();
    EXPECT_EQ(total, kThreads * kEach);  // recv ended only after every sender was gone
}

TEST(Channel, DisconnectionSeenFromBothSides) {
    {
        auto [tx, rx] = unbounded_channel<int>();
        ASSERT_TRUE(tx.send(1));
        { auto gone = std::move(tx); }
        int v = 0;
        EXPECT_EQ(rx.recv_timeout(10ms, v), RecvStatus::Ok);  // what was queued is still delivered
        EXPECT_EQ(v, 1);
        // Once the queued value has been taken, the dropped sender is reported instead of a
        // timeout.
        EXPECT_EQ(rx.recv_timeout(10ms, v), RecvStatus::Disconnected);
    }
    {
        auto [tx, rx] = unbounded_channel<int>();
        { auto gone = std::move(rx); }
        // With the receiver gone, send returns false and the sender reports itself disconnected.
        EXPECT_FALSE(tx.send(1));
        EXPECT_FALSE(tx.connected());
        EXPECT_EQ(tx.try_send(2), TrySendStatus::Disconnected);
    }
}

TEST(Channel, RecvTimeoutWithoutValue) {
    auto [tx, rx] = unbounded_channel<int>();
    int v = 0;
    EXPECT_EQ(rx.recv_timeout(20ms, v), RecvStatus::Timeout);
    // try_recv on an empty but connected channel reports Timeout too, not a separate empty status.
    EXPECT_EQ(rx.try_recv(v), RecvStatus::Timeout);
}

TEST(BoundedChannel, TrySendReportsFullAndBlockingSendWaits) {
    auto [tx, rx] = bounded_channel<int>(2);
    EXPECT_EQ(tx.try_send(1), TrySendStatus::Ok);
    EXPECT_EQ(tx.try_send(2), TrySendStatus::Ok);
    // Capacity 2 with 1 and 2 queued, so the third try_send returns Full at once instead of
    // waiting.
    EXPECT_EQ(tx.try_send(3), TrySendStatus::Full);

    std::atomic<bool> sent{false};
    // This thread's copy of the sender is expected to block inside send(4) while the queue still
    // holds 1 and 2.
    std::thread blocked([&, tx = tx]() mutable {
        tx.send(4);
        sent = true;
    });
    // The sleep gives the thread time to reach send; sent still false shows the send had not
    // returned.
    std::this_thread::sleep_for(30ms);
    EXPECT_FALSE(sent.load());
    // Taking 1 frees a slot, so the blocked send queues 4 behind 2 and the receive order is 1, 2,
    // 4.
    EXPECT_EQ(rx.recv(), 1);
    blocked.join();
    EXPECT_TRUE(sent.load());
    EXPECT_EQ(rx.recv(), 2);
    EXPECT_EQ(rx.recv(), 4);
}

TEST(BoundedChannel, BlockedSenderReleasedWhenReceiverGoes) {
    auto [tx, rx] = bounded_channel<int>(1);
    ASSERT_EQ(tx.try_send(1), TrySendStatus::Ok);
    // The queue of capacity 1 is already full, so send(2) blocks until the receiver is dropped and
    // then returns false; otherwise the join below would never return.
    std::thread blocked([tx = tx]() mutable { EXPECT_FALSE(tx.send(2)); });
    std::this_thread::sleep_for(20ms);
    { auto gone = std::move(rx); }
    blocked.join();
}

// Capacity 0: a value only passes to a receiver that waits at that moment.
TEST(RendezvousChannel, HandsOverOnlyToAWaitingReceiver) {
    auto [tx, rx] = bounded_channel<int>(0);
    EXPECT_EQ(tx.try_send(1), TrySendStatus::Full);  // nobody waits
    int out = 0;
    // Nothing has been sent, so try_recv on a rendezvous channel reports Timeout.
    EXPECT_EQ(rx.try_recv(out), RecvStatus::Timeout);

    // rx and out are borrowed by reference; both outlive the thread because it is joined before
    // out is read.
    std::thread receiver([&rx = rx, &out] { EXPECT_EQ(rx.recv_timeout(10s, out), RecvStatus::Ok); });
    // The blocking send waits for the receiver to arrive, then hands over.
    EXPECT_TRUE(tx.send(7));
    receiver.join();
    EXPECT_EQ(out, 7);
    // Only one value per waiting receiver.
    std::thread second([&rx = rx, &out] { EXPECT_EQ(rx.recv_timeout(10s, out), RecvStatus::Ok); });
    while (tx.try_send(8) != TrySendStatus::Ok) std::this_thread::yield();
    // The loop above retries try_send until the second thread is waiting; the join ensures out has
    // been written before the check.
    second.join();
    EXPECT_EQ(out, 8);
    // With no receiver waiting, 9 has nowhere to go and is not kept for later.
    EXPECT_EQ(tx.try_send(9), TrySendStatus::Full);
}

TEST(Oneshot, DeliversOnceOrReportsDroppedSender) {
    {
        auto [tx, rx] = oneshot_channel<std::string>();
        // The sender is moved into the thread and send is called on it as an rvalue, so it can be
        // used only once.
        std::thread t([tx = std::move(tx)]() mutable { std::move(tx).send("fait"); });
        EXPECT_EQ(rx.recv(), "fait");
        t.join();
    }
    {
        auto [tx, rx] = oneshot_channel<std::string>();
        { auto gone = std::move(tx); }
        std::string out;
        // A oneshot whose sender is dropped without sending reports Disconnected, not Timeout.
        EXPECT_EQ(rx.recv_timeout(10ms, out), RecvStatus::Disconnected);
    }
}

}  // namespace
}  // namespace tarvo
