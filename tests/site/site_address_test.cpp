#include "site/site_address.h"

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace tarvo {
namespace {

TEST(SiteAddress, OnlyLowerCaseHttpsAddressesPass) {
    struct Case {
        std::optional<std::string> text;
        bool passes;
    };
    const Case cases[] = {
        {"https://orvane.fr/profil", true},
        {"https://", true},
        {"http://orvane.fr/", false},
        {"HTTPS://orvane.fr/", false},
        {"https:/", false},
        {"", false},
        {" https://orvane.fr/", false},
        {"javascript:alert(1)", false},
        {std::nullopt, false},
    };
    for (const auto& c : cases) {
        auto got = is_https_url(c.text);
        EXPECT_EQ(got.has_value(), c.passes) << c.text.value_or("(none)");
        if (c.passes) {
            EXPECT_EQ(*got, *c.text);
        }
        EXPECT_EQ(browser_address(c.text), c.passes ? *c.text : std::string(kSiteHomeUrl)) << c.text.value_or("(none)");
    }
}

TEST(SiteAddress, PagesOfALocalTestSiteOpenOnlyForItsOwnOrigin) {
    test::ScopedEnv env("TARVO_STUDIO_API", "http://127.0.0.1:8123/wp-json/tarvo-skarnel/v1");
    struct Case {
        std::string given;
        bool opens;
    };
    const Case cases[] = {
        {"http://127.0.0.1:8123/connexion?code=K7Q2", true},
        {"http://127.0.0.1:8123", true},
        {"http://127.0.0.1:81234/connexion", false},
        {"http://127.0.0.1:8124/connexion", false},
        {"http://127.0.0.1:8123@evil.example/", false},
        {"http://localhost:8123/connexion", false},
        {"http://orvane.fr/connexion", false},
    };
    for (const Case& c : cases) EXPECT_EQ(browser_address(c.given), c.opens ? c.given : std::string(kSiteHomeUrl)) << c.given;

    for (const char* base : {"https://orvane.fr/wp-json/tarvo-skarnel/v1", "http://127.0.0.1.evil.example/x",
                             "http://10.0.0.1:8123/x"}) {
        env.set("TARVO_STUDIO_API", base);
        EXPECT_EQ(browser_address("http://127.0.0.1:8123/connexion"), kSiteHomeUrl) << base;
    }
    EXPECT_EQ(local_site_origin("http://localhost/wp-json"), "http://localhost");
    EXPECT_EQ(local_site_origin("http://127.0.0.1:8123"), "http://127.0.0.1:8123");
    EXPECT_EQ(local_site_origin("http://127.0.0.1:/x"), std::nullopt);
}

}  // namespace
}  // namespace tarvo
