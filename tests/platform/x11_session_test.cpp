/*
 * Checks the X11 session wrapper. Without a server, it checks the error texts for an unset or
 * unreachable display and for named protocol errors. Against a private Xvfb started for each test,
 * it checks four things: a failed request's error comes back to its caller; threads sharing one
 * session each get their own errors; atoms are cached per session; and a server that vanishes
 * leaves the session broken but usable.
 */
#include "platform/linux/x11_session.h"

#include <memory>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/host_peers.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

using platform::ErrorKind;
using platform::x11::Session;

// These are IDs that no test creates, so requests on them are expected to draw BadWindow and
// BadAtom errors.
constexpr xcb_window_t kNoSuchWindow = 0x7ffffff0;
constexpr xcb_atom_t kNoSuchAtom = 0x7ffffff0;

TEST(X11Session, WithoutADisplayTheErrorSaysWhy) {
    struct Case {
        std::optional<std::string> display;
        std::string text_start;
    };
    // An unset DISPLAY and an empty one give the same text. For :4095 only the start of the text
    // is fixed, because the code after 0x can vary.
    const Case cases[] = {{std::nullopt, "aucun affichage X (DISPLAY vide) (0x00000006)"},
                          {"", "aucun affichage X (DISPLAY vide) (0x00000006)"},
                          {":4095", "affichage X :4095 injoignable (0x"}};
    for (const auto& c : cases) {
        test::ScopedEnv env("DISPLAY", c.display);
        auto session = Session::open();
        ASSERT_FALSE(session.ok()) << c.display.value_or("(unset)");
        EXPECT_EQ(session.error().kind, ErrorKind::NoDisplay);
        // rfind with position 0 returning 0 is a prefix test.
        EXPECT_EQ(session.error().text().rfind(c.text_start, 0), 0u) << session.error().text();
    }
}

TEST(X11Session, ErrorTextNamesTheProtocolError) {
    struct Case {
        uint8_t code;
        std::string text;
    };
    // The trailing hex is the error code itself: 3 gives 0x00000003 and 151 gives 0x00000097. 151
    // is past the core X error codes, so no name is shown.
    const Case cases[] = {
        {XCB_WINDOW, "lecture : BadWindow (invalid Window parameter) (0x00000003)"},
        {XCB_IMPLEMENTATION, "lecture : BadImplementation (server does not implement operation) (0x00000011)"},
        {151, "lecture : 151 (0x00000097)"},  // an extension's own error
    };
    for (const auto& c : cases) EXPECT_EQ(platform::x11::x_error(c.code, "lecture").text(), c.text);
}

class X11SessionX : public ::testing::Test {
protected:
    void SetUp() override {
        TARVO_REQUIRE_PEER(x_->ok(), "Xvfb");
        auto opened = Session::open();
        ASSERT_TRUE(opened.ok()) << opened.error().text();
        session_.emplace(std::move(opened).value());
    }

    // The sequence number the next request will get.
    uint32_t next_sequence() { return xcb_no_operation(session_->c()).sequence + 1; }

    // Members are destroyed in reverse order, so session_ closes before the server stops. The
    // unique_ptr lets a test stop the server early by resetting it.
    std::unique_ptr<test::PrivateXServer> x_ = std::make_unique<test::PrivateXServer>();
    std::optional<Session> session_;
};

TEST_F(X11SessionX, AnXErrorIsTheRequestsAnswerAndTheConnectionLivesOn) {
    const Session& x = *session_;
    uint8_t error = 0;
    auto attrs = x.reply(xcb_get_window_attributes_reply, xcb_get_window_attributes(x.c(), kNoSuchWindow), &error);
    EXPECT_EQ(attrs, nullptr);
    EXPECT_EQ(error, XCB_WINDOW);
    EXPECT_EQ(x.check(xcb_map_window_checked(x.c(), kNoSuchWindow)), XCB_WINDOW);
    // Ignored failures reach neither the caller nor the event queue.
    x.ignore(xcb_destroy_window_checked(x.c(), kNoSuchWindow));
    // The round trip makes sure the ignored error has arrived before the event queue is polled.
    x.sync();
    EXPECT_EQ(platform::x11::Reply<xcb_generic_event_t>(xcb_poll_for_event(x.c())), nullptr);

    EXPECT_FALSE(x.broken());
    auto root = x.reply(xcb_get_geometry_reply, xcb_get_geometry(x.c(), x.root()), &error);
    ASSERT_NE(root, nullptr);
    EXPECT_EQ(error, 0);
    // This expects the private server's screen to be 1920 pixels wide.
    EXPECT_EQ(root->width, 1920);
}

TEST_F(X11SessionX, ThreadsSharingASessionEachGetTheirOwnErrors) {
    const Session& x = *session_;
    // Each pass mixes a failing request with a succeeding one on the shared connection. An error
    // that strays to the other thread, or a stale code, raises that thread's count.
    auto run = [&x](bool windows, int* wrong) {
        for (int i = 0; i < 300; ++i) {
            uint8_t error = 0;
            if (windows) {
                auto r = x.reply(xcb_get_window_attributes_reply, xcb_get_window_attributes(x.c(), kNoSuchWindow),
                                 &error);
                if (r || error != XCB_WINDOW) ++*wrong;
            } else {
                auto r = x.reply(xcb_get_atom_name_reply, xcb_get_atom_name(x.c(), kNoSuchAtom), &error);
                if (r || error != XCB_ATOM) ++*wrong;
            }
            auto good = x.reply(xcb_get_geometry_reply, xcb_get_geometry(x.c(), x.root()), &error);
            if (!good || error != 0) ++*wrong;
        }
    };
    int wrong_a = 0, wrong_b = 0;
    std::thread a(run, true, &wrong_a);
    std::thread b(run, false, &wrong_b);
    a.join();
    b.join();
    EXPECT_EQ(wrong_a, 0);
    EXPECT_EQ(wrong_b, 0);
}

TEST_F(X11SessionX, AnAtomIsAskedForOncePerSession) {
    const Session& x = *session_;
    uint32_t before = next_sequence();
    xcb_atom_t first = x.atom("TARVO_TEST_ATOM");
    xcb_atom_t again = x.atom("TARVO_TEST_ATOM");
    // If the no-op in next_sequence gets s, then before is s+1, the intern gets s+1 and the
    // measuring no-op gets s+2. next_sequence then returns s+3, a difference of 2, so a second
    // intern would make it 3.
    EXPECT_EQ(next_sequence() - before, 2u) << "one intern request, then the no-op that measured it";
    EXPECT_NE(first, XCB_ATOM_NONE);
    EXPECT_EQ(again, first);

    // A batch asks only for the names not known yet, all in one round trip.
    before = next_sequence();
    x.intern({"TARVO_TEST_ATOM", "TARVO_TEST_OTHER", "TARVO_TEST_THIRD"});
    // TARVO_TEST_ATOM is already cached, so only the other two names are interned.
    EXPECT_EQ(next_sequence() - before, 3u) << "two intern requests, then the no-op";
    EXPECT_NE(x.atom("TARVO_TEST_OTHER"), first);

    // The server's own name for it: the same atom.
    auto name = x.reply(xcb_get_atom_name_reply, xcb_get_atom_name(x.c(), first));
    ASSERT_NE(name, nullptr);
    EXPECT_EQ(std::string(xcb_get_atom_name_name(name.get()), xcb_get_atom_name_name_length(name.get())),
              "TARVO_TEST_ATOM");

    // Another session asks again, and the server gives the same atom.
    auto other = Session::open();
    ASSERT_TRUE(other.ok());
    // Atoms belong to the server, so a fresh session with its own cache gets the same value.
    EXPECT_EQ(other->atom("TARVO_TEST_ATOM"), first);
}

TEST_F(X11SessionX, AServerThatGoesAwayBreaksTheSessionWithoutEndingTheProgram) {
    const Session& x = *session_;
    x_.reset();
    x.sync();
    EXPECT_TRUE(x.broken());
    // Starting at 99 shows that reply resets the code to 0 on a broken connection rather than
    // leave it untouched.
    uint8_t error = 99;
    EXPECT_EQ(x.reply(xcb_get_geometry_reply, xcb_get_geometry(x.c(), x.root()), &error), nullptr);
    EXPECT_EQ(error, 0);
    EXPECT_EQ(x.check(xcb_map_window_checked(x.c(), x.root())), 0);
    EXPECT_EQ(x.atom("TARVO_TEST_GONE"), xcb_atom_t{XCB_ATOM_NONE});
}

}  // namespace
}  // namespace tarvo
