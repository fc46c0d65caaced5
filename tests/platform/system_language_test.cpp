#include "platform/system_language.h"

#include <cerrno>
#include <clocale>
#include <cstdio>

#include <chrono>
#include <filesystem>
#include <thread>

#include <locale.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "base/os_error.h"
#include "platform/child_process.h"
#include "platform/open_url.h"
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

std::optional<std::string> wait_for_file(const std::filesystem::path& file) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < end) {
        if (std::filesystem::exists(file)) return test::read_file(file);
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return std::nullopt;
}

// The program's messages are French through its own language list, but the
// programs it starts (a new copy of itself, the browser or the file manager
// through the desktop's handler) get the user's list back, or none.
TEST_F(SystemLanguageTest, ProgramsItStartsGetTheUsersOwnLanguageList) {
    test::TempDir dir;
    // A program that writes the language list it was given, and a desktop
    // handler for the scheme "tarvo-essai" that runs it.
    const auto reporter = dir / "report-language";
    test::write_file(reporter, "#!/bin/sh\nprintf '%s' \"${LANGUAGE-(aucune)}\" > \"$REPORT.tmp\"\n"
                               "mv \"$REPORT.tmp\" \"$REPORT\"\n");
    ::chmod(reporter.c_str(), 0700);
    std::filesystem::create_directories(dir / "data" / "applications");
    test::write_file(dir / "data" / "applications" / "tarvo-essai.desktop",
                     "[Desktop Entry]\nType=Application\nName=Essai\nExec=" + reporter.string() +
                         " %u\nMimeType=x-scheme-handler/tarvo-essai;\n");
    std::filesystem::create_directories(dir / "config");
    test::write_file(dir / "config" / "mimeapps.list",
                     "[Default Applications]\nx-scheme-handler/tarvo-essai=tarvo-essai.desktop\n");
    env_.set("XDG_DATA_HOME", (dir / "data").string());
    env_.set("XDG_CONFIG_HOME", (dir / "config").string());
    env_.set("XDG_DATA_DIRS", (dir / "none").string());
    env_.set("XDG_CONFIG_DIRS", (dir / "none").string());

    struct Case {
        const char* name;
        const char* language;  // the user's list; none when null
        const char* seen;      // what a child finds
    };
    const Case users[] = {
        {"user with a language list", "en_US:en", "en_US:en"},
        {"user without one", nullptr, "(aucune)"},
    };
    int round = 0;
    for (const Case& u : users) {
        SCOPED_TRACE(u.name);
        env_.set("LC_ALL", std::nullopt);
        env_.set("LC_MESSAGES", std::nullopt);
        env_.set("LANG", "C.UTF-8");
        env_.set("LANGUAGE", u.language ? std::optional<std::string>(u.language) : std::nullopt);
        (void)platform::use_system_messages_in_french();
        EXPECT_EQ(os_error_text(ECONNREFUSED), "Connexion refusée (os error 111)") << "the program's own texts stay French";

        const auto started = dir / ("started-" + std::to_string(round));
        env_.set("REPORT", started.string());
        ASSERT_TRUE(platform::start_child(reporter, {}));
        EXPECT_EQ(wait_for_file(started), std::optional<std::string>(u.seen)) << "a program started directly";

        const auto opened = dir / ("opened-" + std::to_string(round));
        env_.set("REPORT", opened.string());
        platform::launch_default_uri("tarvo-essai:ouvrir");
        EXPECT_EQ(wait_for_file(opened), std::optional<std::string>(u.seen)) << "the desktop's handler for an address";
        ++round;
        std::setlocale(LC_ALL, "C");
    }
}

}  // namespace
}  // namespace tarvo
