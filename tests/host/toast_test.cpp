/*
 * Checks that toasts reach a desktop notification server over the session bus. A table tests the
 * body escaping for servers that read markup. The ToastServer fixture starts a mocked notification
 * daemon before each test, either plain-text or markup-reading, and notified() reads back the
 * recorded Notify calls. The tests then toast from one thread or many, and with no server at all.
 */
#include "host/toast.h"

#include <optional>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "testkit/dbus_mock.h"
#include "platform/desktop_toast.h"

namespace tarvo {
namespace {

// Only &, < and > become entities. Quotes and newlines pass unchanged, an existing entity is
// escaped again, and a byte that is not valid UTF-8 is replaced so the body stays valid text.
TEST(ToastBody, MarkupServersGetEntities) {
    struct Case {
        std::string in, out;
    } cases[] = {
        {"", ""},
        {"Clip envoyé", "Clip envoyé"},
        {"a & b", "a &amp; b"},
        {"<b>gras</b>", "&lt;b&gt;gras&lt;/b&gt;"},
        {"&amp;", "&amp;amp;"},
        {"deux\nlignes", "deux\nlignes"},
        {"l'appli \"Tarvo\"", "l'appli \"Tarvo\""},
        {std::string("bad \xff end"), "bad \xEF\xBF\xBD end"},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::toast_body_for_markup(c.in), c.out) << c.in;
}

struct Notified {
    std::string app, summary, body;
    bool silent = false;
};

// A notification server on the session bus for each test: plain text
// only, or (MarkupToastServer) one that reads markup in the body.
class ToastServer : public ::testing::Test {
protected:
    explicit ToastServer(bool markup = false) : markup_(markup) {}

    // Skips the test when the bus or the mock is missing. The template advertises body-markup; the
    // plain fixture overrides the capabilities to body alone, so the text must then arrive
    // unescaped.
    void SetUp() override {
        TARVO_REQUIRE_PEER(test::session_bus_present(), "bus de session D-Bus");
        std::vector<std::string> args{"--template", "notification_daemon"};  // advertises body-markup
        if (!markup_) args.insert(args.end(), {"--parameters", R"({"capabilities": "body"})"});
        mock_.emplace("org.freedesktop.Notifications", "/org/freedesktop/Notifications", args);
        TARVO_REQUIRE_PEER(mock_->ready(), "python3-dbusmock (serveur de notifications)");
    }

    // The &s strings point into the call, so each is copied into a std::string before the call is
    // released. A missing suppress-sound hint leaves silent false.
    std::vector<Notified> notified() {
        std::vector<Notified> out;
        for (GVariant* call : mock_->calls("Notify")) {
            // (app_name, replaces_id, icon, summary, body, actions, hints, timeout)
            Notified n;
            const gchar* s = nullptr;
            g_variant_get_child(call, 0, "&s", &s);
            n.app = s;
            g_variant_get_child(call, 3, "&s", &s);
            n.summary = s;
            g_variant_get_child(call, 4, "&s", &s);
            n.body = s;
            GVariant* hints = g_variant_get_child_value(call, 6);
            gboolean silent = FALSE;
            g_variant_lookup(hints, "suppress-sound", "b", &silent);
            n.silent = silent;
            g_variant_unref(hints);
            g_variant_unref(call);
            out.push_back(n);
        }
        return out;
    }

private:
    bool markup_;
    std::optional<test::DBusMock> mock_;
};

class MarkupToastServer : public ToastServer {
protected:
    MarkupToastServer() : ToastServer(true) {}
};

TEST_F(ToastServer, TextReachesTheServerTitledTarvoStudio) {
    toast_thread("x");
    toast_thread("");                      // an empty text still raises a toast
    toast_thread("a & <b>\nligne deux");  // a plain-text server gets the text as given
    auto got = notified();
    ASSERT_EQ(got.size(), 3u);
    EXPECT_EQ(got[0].summary, "Tarvo Studio");
    EXPECT_EQ(got[0].body, "x");
    EXPECT_TRUE(got[0].silent);
    EXPECT_EQ(got[0].app, "Tarvo Studio");
    EXPECT_EQ(got[1].summary, "Tarvo Studio");
    EXPECT_EQ(got[1].body, "");
    EXPECT_EQ(got[2].body, "a & <b>\nligne deux");
}

// A markup server receives entities for &, < and >, so it displays the original text.
TEST_F(MarkupToastServer, ShowsTheTextAsGiven) {
    toast_thread("Clip <Skarnel> & co");
    auto got = notified();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].body, "Clip &lt;Skarnel&gt; &amp; co");
}

// Ten concurrent toasts must give ten Notify calls with ten distinct bodies, so none is lost and
// none is sent twice.
TEST_F(ToastServer, ToastsFromManyThreadsAllArrive) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 10; ++i) threads.emplace_back(toast_thread, "toast " + std::to_string(i));
    for (auto& t : threads) t.join();
    auto got = notified();
    ASSERT_EQ(got.size(), 10u);
    std::set<std::string> bodies;
    for (const auto& n : got) bodies.insert(n.body);
    EXPECT_EQ(bodies.size(), 10u);
}

TEST(ToastNoServer, NothingShownNothingThrown) {
    test::BusNameLock lock("org.freedesktop.Notifications");  // nobody owns the name meanwhile
    EXPECT_FALSE(platform::show_desktop_toast("Tarvo Studio", "personne n'écoute"));
    toast_thread("personne n'écoute");
}

}  // namespace
}  // namespace tarvo
