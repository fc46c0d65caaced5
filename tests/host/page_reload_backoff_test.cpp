#include "host/page_reload_backoff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using Clock = PageReloadBackoff::Clock;

// A page lost again and again: each loss comes `ran` after the page was
// loaded again (the wait before it included), and is answered with `wait`.
struct Loss {
    std::chrono::milliseconds ran;
    std::chrono::milliseconds wait;
};

TEST(PageReloadBackoff, KeepsReloadingLaterAndLaterUntilTheLossesStop) {
    const struct {
        const char* what;
        std::vector<Loss> losses;
    } cases[] = {
        {"a loss after a long run reloads at once", {{10min, 0ms}}},
        {"losses every half second never give up, waits doubling up to 30 s",
         {{0ms, 0ms}, {500ms, 1s}, {500ms, 2s}, {500ms, 4s}, {500ms, 8s}, {500ms, 16s}, {500ms, 30s}, {500ms, 30s},
          {500ms, 30s}}},
        {"a quiet minute after the last reload starts again from nothing",
         {{0ms, 0ms}, {1s, 1s}, {1s, 2s}, {60s, 0ms}, {1s, 1s}}},
        {"the quiet minute counts from the reload, not from the loss",
         {{0ms, 0ms}, {0ms, 1s}, {0ms, 2s}, {0ms, 4s}, {0ms, 8s}, {0ms, 16s}, {0ms, 30s}, {59s, 30s}, {60s, 0ms}}},
    };
    for (const auto& c : cases) {
        PageReloadBackoff backoff;
        Clock::time_point loaded{};  // when the page was last loaded
        int n = 0;
        for (const Loss& loss : c.losses) {
            const Clock::time_point now = loaded + loss.ran;
            const auto wait = backoff.wait_after_loss(now);
            EXPECT_EQ(wait, loss.wait) << c.what << ", loss " << n;
            loaded = now + wait;
            ++n;
        }
    }
}

}  // namespace
}  // namespace tarvo
