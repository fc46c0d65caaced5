#include "host/web_view_handlers.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(WebViewHandlers, OnlyThePagesOwnAddressesStayAndOnlyWebAddressesLeave) {
    const struct {
        std::string uri;
        bool stays;
        bool to_browser;
    } cases[] = {
        {"tarvo://app/", true, false},
        {"tarvo://app/index.html?x=1", true, false},
        {"https://orvane.example/streamer/joueur", false, true},
        {"http://example.org/", false, true},
        {"HTTPS://example.org/", false, true},
        {"TARVO://app/", false, false},
        {"tarvo:app", false, false},
        {"file:///etc/passwd", false, false},
        {"javascript:alert(1)", false, false},
        {"data:text/html,x", false, false},
        {"about:blank", false, false},
        {"steam://run/1", false, false},
        {"https:", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        std::vector<std::string> opened;
        const OpenUrl open = [&](const std::string& url) { opened.push_back(url); };
        // `filter_navigation` returns whether the view may load the address. Sending it to the
        // browser is a separate effect, counted through `open`.
        EXPECT_EQ(filter_navigation(c.uri, open), c.stays) << c.uri;
        // An address sent to the browser makes exactly one `open` call, and every other address
        // makes none.
        EXPECT_EQ(opened.size(), c.to_browser ? 1u : 0u) << c.uri;
        opened.clear();
        open_new_window_externally(c.uri, open);
        EXPECT_EQ(opened.size(), c.to_browser ? 1u : 0u) << c.uri;
    }
}

TEST(WebViewHandlers, PageMessagesOnlyFromThePagesOwnScheme) {
    EXPECT_TRUE(page_message_allowed("tarvo://app/"));
    EXPECT_TRUE(page_message_allowed("tarvo://app/index.html"));
    for (const char* other : {"", "tarvo", "tarvox://app/", "https://tarvo://", "about:blank", "file:///tmp/x.html"})
        EXPECT_FALSE(page_message_allowed(other)) << other;
}

TEST(WebViewHandlers, PushScriptCarriesCompactJson) {
    const nlohmann::json m = {{"type", "toast"}, {"text", "é \"</script>\""}, {"ok", false}};
    // Keys come out in sorted order (ok, text, type) with no spaces. Only quotes are escaped
    // inside the text, and `window.tarvo &&` makes the call do nothing when the page has no
    // bridge.
    EXPECT_EQ(page_push_script(m),
              "window.tarvo && window.tarvo.receive({\"ok\":false,\"text\":\"é \\\"</script>\\\"\",\"type\":\"toast\"})");
    // Invalid UTF-8 in a text does not stop the message.
    EXPECT_EQ(page_push_script({{"text", std::string("a\xFF")}}),
              "window.tarvo && window.tarvo.receive({\"text\":\"a\xEF\xBF\xBD\"})");
}

}  // namespace
}  // namespace tarvo
