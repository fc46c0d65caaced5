// The secrets the program is given (the account token, the OBS password)
// appear in no file it writes, nor in what it prints, nor in a desktop
// notification it shows, during a run that uses both: the site is asked with
// the token and OBS is logged into.
#include <chrono>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "core/config.h"
#include "fake_site.h"
#include "program_fixture.h"
#include "scripted_obs_server.h"
#include "testkit/dbus_mock.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::ProgramTest;
using test::read_file;

constexpr const char* kToken = "tok-Secret-4f9c2d7e81";
constexpr const char* kObsPassword = "obs-Secret-b71e05";

// Every regular file under `root` holding one of the secrets, with the secret found.
std::vector<std::string> files_holding(const std::filesystem::path& root, const std::vector<std::string>& secrets) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = std::filesystem::recursive_directory_iterator(root, ec); !ec && it != decltype(it){}; it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        for (const auto& s : secrets) {
            if (bytes.find(s) != std::string::npos) found.push_back(it->path().string() + " : " + s);
        }
    }
    return found;
}

// The desktop's notification server: every toast the program shows, each
// as the text of all its string fields (application, icon, summary, body,
// actions and hints).
class NotificationServer {
public:
    NotificationServer() : mock_("org.freedesktop.Notifications", "/org/freedesktop/Notifications",
                                 {"--template", "notification_daemon"}) {}
    bool ready() const { return mock_.ready(); }

    std::vector<std::string> toasts() {
        std::vector<std::string> out;
        for (GVariant* call : mock_.calls("Notify")) {
            gchar* text = g_variant_print(call, FALSE);
            out.emplace_back(text);
            g_free(text);
            g_variant_unref(call);
        }
        return out;
    }

private:
    test::DBusMock mock_;
};

std::vector<std::string> toasts_holding(const std::vector<std::string>& toasts, const std::vector<std::string>& secrets) {
    std::vector<std::string> found;
    for (const auto& t : toasts) {
        for (const auto& s : secrets) {
            if (t.find(s) != std::string::npos) found.push_back(t);
        }
    }
    return found;
}

class SecretsTest : public test::ProgramTest {
protected:
    void SetUp() override {
        TARVO_REQUIRE_PEER(desktop_present(), "serveur X (Xvfb) et hôte StatusNotifier (python3-dbusmock)");
        TARVO_REQUIRE_PEER(toasts_.ready(), "python3-dbusmock (serveur de notifications)");
    }
    NotificationServer toasts_;
};

// The site refuses the token (its refusal quoting it back): the program
// unlinks and says so in a toast, which names no secret.
TEST_F(SecretsTest, ATokenRefusedByTheSiteIsNotShownInTheToast) {
    test::FakeSite site;
    ASSERT_TRUE(site.running());
    site.reply("GET /stream/state",
               test::FakeReply::json({{"message", std::string("Jeton refusé : ") + kToken}}, 401));
    env_.set("TARVO_STUDIO_API", site.api_base());

    Config config = default_config();
    config.initialized = true;
    config.game_process = "tarvo-aucun-jeu";
    config.mic = false;
    config.token = kToken;
    config.name = "Joueur";
    save_config(config);
    {
        test::ProgramRun run({}, output("run"));
        ASSERT_TRUE(wait_ready(run)) << read_file(output("run"));
        EXPECT_TRUE(test::wait_until([&] { return !toasts_.toasts().empty(); }, 60s))
            << "no toast after the refusal\n" << log();
        EXPECT_TRUE(run.stop().has_value());
    }
    const auto toasts = toasts_.toasts();
    ASSERT_FALSE(toasts.empty());
    EXPECT_NE(toasts.front().find("déliée"), std::string::npos) << toasts.front();
    EXPECT_EQ(toasts_holding(toasts, {kToken}), std::vector<std::string>{});
    EXPECT_EQ(files_holding(tmp_.path(), {kToken}), std::vector<std::string>{});
    EXPECT_EQ(load_config().token, "");
}

TEST_F(SecretsTest, NoSecretItWasGivenIsWrittenInTheClear) {
    test::FakeSite site;
    ASSERT_TRUE(site.running());
    env_.set("TARVO_STUDIO_API", site.api_base());
    test::ScriptedObsServer obs;
    obs.set_password(kObsPassword);

    // The settings as the program itself keeps them: secrets protected.
    Config config = default_config();
    config.initialized = true;
    config.game_process = "tarvo-aucun-jeu";
    config.engine = "obs";
    config.mic = false;
    config.token = kToken;
    config.steamid = "76561198000000001";
    config.name = "Joueur";
    config.obs_port = obs.port();
    config.obs_password = kObsPassword;
    save_config(config);
    ASSERT_TRUE(std::filesystem::exists(data() / "config.json"));
    ASSERT_EQ(files_holding(tmp_.path(), {kToken, kObsPassword}), std::vector<std::string>{})
        << "config.json must not hold them in the clear to begin with";

    {
        test::ProgramRun run({}, output("run"));
        ASSERT_TRUE(wait_ready(run)) << read_file(output("run"));
        EXPECT_TRUE(obs.wait_identified(1, 60s)) << log();
        const std::string bearer = std::string("Bearer ") + kToken;
        EXPECT_TRUE(test::wait_until(
            [&] {
                for (const auto& r : site.requests())
                    if (r.header("Authorization") == bearer) return true;
                return false;
            },
            60s))
            << "the site was never asked with the token";
        EXPECT_TRUE(run.stop().has_value());
    }

    EXPECT_EQ(files_holding(tmp_.path(), {kToken, kObsPassword}), std::vector<std::string>{});
    EXPECT_EQ(toasts_holding(toasts_.toasts(), {kToken, kObsPassword}), std::vector<std::string>{});
    // The settings still open to the same secrets at the next start.
    const Config reread = load_config();
    EXPECT_EQ(reread.token, kToken);
    EXPECT_EQ(reread.obs_password, std::optional<std::string>(kObsPassword));
}

}  // namespace
}  // namespace tarvo
