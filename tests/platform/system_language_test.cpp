#include "platform/system_language.h"

#include <cerrno>
#include <clocale>
#include <cstdio>

#include <locale.h>

#include <gtest/gtest.h>

#include "base/os_error.h"
#include "platform/platform_error.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

bool french_locale_installed() {
    locale_t fr = ::newlocale(LC_MESSAGES_MASK, "fr_FR.UTF-8", nullptr);
    if (fr) ::freelocale(fr);
    return fr != nullptr;
}

// The process's locale as the test runner had it, back at the end.
class SystemLanguageTest : public ::testing::Test {
protected:
    void SetUp() override { TARVO_REQUIRE_PEER(french_locale_installed(), "locale fr_FR.UTF-8 (scripts/setup)"); }
    void TearDown() override { std::setlocale(LC_ALL, "C"); }
    test::ScopedEnv env_;
};

TEST_F(SystemLanguageTest, SystemErrorTextsAreFrenchWhateverTheUsersLocaleWithTheirNumber) {
    struct Case {
        const char* name;
        const char* lang;
        const char* language;  // the user's language list, if any
    };
    const Case users[] = {
        {"C locale", "C", nullptr},
        {"English user with a language list", "C.UTF-8", "en_US:en"},
        {"French user", "fr_FR.UTF-8", nullptr},
    };
    for (const Case& u : users) {
        SCOPED_TRACE(u.name);
        env_.set("LC_ALL", std::nullopt);
        env_.set("LC_MESSAGES", std::nullopt);
        env_.set("LANG", u.lang);
        env_.set("LANGUAGE", u.language ? std::optional<std::string>(u.language) : std::nullopt);
        (void)platform::use_system_messages_in_french();

        EXPECT_EQ(os_error_text(ECONNREFUSED), "Connexion refusée (os error 111)");
        EXPECT_EQ(platform::PlatformError::from_errno(EROFS).text(),
                  "Système de fichiers accessible en lecture seulement (os error 30)");
        EXPECT_EQ(std::system_category().message(ENOSPC), "Aucun espace disponible sur le périphérique");
        // Numbers keep their point.
        char number[16];
        std::snprintf(number, sizeof number, "%.1f", 2.5);
        EXPECT_STREQ(number, "2.5");
        std::setlocale(LC_ALL, "C");
    }
}

}  // namespace
}  // namespace tarvo
