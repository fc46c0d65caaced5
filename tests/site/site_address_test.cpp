#include "site/site_address.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace tarvo
