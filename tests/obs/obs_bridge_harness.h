// Runs the OBS bridge on a thread of its own against a scripted server, with
// a clock whose waits return at once (they move the clock on instead) and
// whose time a test can move forward.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/channel.h"
#include "base/sleeper.h"
#include "fakes/recording_proxy.h"
#include "obs/obs_thread.h"
#include "scripted_obs_server.h"

namespace tarvo::test {

using namespace std::chrono_literals;

// The monotonic clock runs with the real one plus what the test and the
// bridge's waits added. A wait moves it on and gives the thread a short real
// pause; once `stop` is set, waits tell the thread to end.
class SteppingClock final : public Sleeper {
public:
    bool sleep_for(std::chrono::milliseconds duration) override {
        {
            std::lock_guard lock(mutex_);
            sleeps_.push_back(duration);
        }
        offset_ += duration.count();
        std::this_thread::sleep_for(10ms);
        return !stop_;
    }
    uint64_t unix_seconds() override { return 1'800'000'000; }
    int64_t monotonic_millis() override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
                   .count() +
               offset_;
    }
    void advance(std::chrono::milliseconds d) { offset_ += d.count(); }
    void stop() { stop_ = true; }
    std::vector<std::chrono::milliseconds> sleeps() const {
        std::lock_guard lock(mutex_);
        return sleeps_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::chrono::milliseconds> sleeps_;
    std::atomic<int64_t> offset_{0};
    std::atomic<bool> stop_{false};
};

class ObsBridge {
public:
    explicit ObsBridge(std::optional<uint16_t> port) {
        auto [tx, rx] = unbounded_channel<EngineCommand>();
        commands.emplace(std::move(tx));
        receiver_ = std::move(rx);
        std::lock_guard lock(config.mutex());
        config.locked().obs_port = port;
    }
    ~ObsBridge() { stop(); }

    void start() {
        thread_ = std::thread([this, rx = std::move(receiver_)]() mutable {
            run_obs_bridge(ObsLinks{config, rx, flag, proxy, clock, [this](std::string_view process) {
                                        std::lock_guard lock(game_mutex_);
                                        game_asked_for_ = std::string(process);
                                        return game_;
                                    }});
            ended = true;
        });
    }

    // Closes the command channel; the bridge ends at its next turn or wait.
    void stop() {
        clock.stop();
        commands.reset();
        if (thread_.joinable()) thread_.join();
    }

    void send(EngineCommand command) { ASSERT_TRUE(commands->send(std::move(command))); }

    std::vector<EngineEvent> events() const {
        std::vector<EngineEvent> out;
        for (auto& e : proxy.of<ev::Engine>()) out.push_back(e.event);
        return out;
    }

    template <class T>
    std::vector<T> all() const {
        std::vector<T> out;
        for (const auto& e : events()) {
            if (auto* v = std::get_if<T>(&e)) out.push_back(*v);
        }
        return out;
    }

    // The n-th event of kind T (1-based), waiting for it.
    template <class T>
    std::optional<T> wait(size_t n = 1, std::chrono::milliseconds limit = 20s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            auto got = all<T>();
            if (got.size() >= n) return got[n - 1];
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            proxy.wait_for(proxy.events().size() + 1, 100ms);
        }
    }

    // Waits for the status "OBS : {text}".
    std::optional<engine_ev::Status> wait_status(const std::string& text, std::chrono::milliseconds limit = 20s) const {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            for (const auto& s : all<engine_ev::Status>()) {
                if (s.text == "OBS : " + text) return s;
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            proxy.wait_for(proxy.events().size() + 1, 100ms);
        }
    }

    std::string statuses() const {
        std::string out;
        for (const auto& s : all<engine_ev::Status>()) out += "\n  " + s.text;
        return out;
    }

    SharedConfig config{default_config()};
    RecordingProxy proxy;
    RecordingFlag flag = make_recording_flag();
    SteppingClock clock;
    std::optional<Sender<EngineCommand>> commands;
    std::atomic<bool> ended{false};

    void set_game(std::string name) {
        std::lock_guard lock(game_mutex_);
        game_ = std::move(name);
    }
    std::string game_asked_for() const {
        std::lock_guard lock(game_mutex_);
        return game_asked_for_;
    }

private:
    Receiver<EngineCommand> receiver_;
    mutable std::mutex game_mutex_;
    std::string game_ = "Skarnel";
    std::string game_asked_for_;
    std::thread thread_;
};

}  // namespace tarvo::test
