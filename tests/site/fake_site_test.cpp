// The fake site as a listener: on a port that another server holds, even one
// that lets others share it (SO_REUSEPORT), it does not start, in the process
// and as the tarvo-fake-site program, and the other server keeps every
// connection; a port that a fake site has just left (its closed connections
// still waiting there) is taken again at once.
#include "fake_site.h"

#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "stranger_server.h"
#include "testkit/child_process.h"
#include "testkit/loopback_fetch.h"

namespace tarvo::test {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

constexpr const char* kStateRequest = "GET /wp-json/tarvo-skarnel/v1/stream/state HTTP/1.0\r\n\r\n";

TEST(FakeSitePortTest, APortAnotherServerHoldsIsRefused) {
    StrangerServer stranger;
    ASSERT_GT(stranger.port(), 0);
    FakeSite::Options options;
    options.port = stranger.port();
    {
        FakeSite site(options);
        EXPECT_FALSE(site.running());
        // Every connection to the port still reaches the other server.
        for (int i = 0; i < 8; ++i) EXPECT_THAT(fetch(stranger.port(), kStateRequest), HasSubstr(kStrangerPage));
    }

    ChildProcess program(TARVO_FAKE_SITE_PROGRAM, {"tarvo-fake-site", "--port", std::to_string(stranger.port())},
                         /*with_stderr=*/true);
    ASSERT_EQ(program.read_line(), "tarvo-fake-site: cannot listen") << "the program runs beside the other server";
    EXPECT_EQ(program.read_line(), "");
    EXPECT_EQ(program.wait(), 1);
}

TEST(FakeSitePortTest, APortAFakeSiteJustLeftIsTakenAgain) {
    int port = 0;
    {
        FakeSite first;
        ASSERT_TRUE(first.running());
        port = first.port();
        // Read until the server closes: its side of the connection then waits
        // on the port (TIME_WAIT) after the server has stopped.
        ASSERT_THAT(fetch(static_cast<uint16_t>(port), kStateRequest), StartsWith("HTTP/1.1 200"));
    }
    FakeSite::Options options;
    options.port = port;
    FakeSite second(options);
    ASSERT_TRUE(second.running());
    EXPECT_THAT(fetch(static_cast<uint16_t>(port), kStateRequest), HasSubstr("\"status\":\"approved\""));
}

}  // namespace
}  // namespace tarvo::test
