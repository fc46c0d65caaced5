// The program started as a child on a display of the test's own, with a
// fresh home, data folder and runtime folder.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/run_tool.h"
#include "testkit/host_peers.h"
#include "testkit/status_notifier_client.h"
#include "program_run.h"
#include "testkit/testkit.h"

namespace tarvo::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Settings of a user who started the program before. The game to watch is
// one that no test runs, so the program logs nothing more on its own.
inline constexpr const char* kUsedBefore = R"({"initialized": true, "game_process": "tarvo-aucun-jeu"})";
// The same user before the first start.
inline constexpr const char* kNeverStarted = R"({"initialized": false, "game_process": "tarvo-aucun-jeu"})";

// The unique names of the process's connections to the session bus.
inline std::vector<std::string> bus_names_of(Client& client, pid_t pid) {
    GVariant* names = client.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "ListNames", nullptr);
    std::vector<std::string> found;
    if (!names) return found;
    GVariantIter* it = nullptr;
    g_variant_get(names, "(as)", &it);
    const gchar* name = nullptr;
    while (g_variant_iter_loop(it, "&s", &name)) {
        if (name[0] != ':') continue;
        GVariant* r = client.call("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                                  "GetConnectionUnixProcessID", g_variant_new("(s)", name));
        if (!r) continue;
        guint32 owner = 0;
        g_variant_get(r, "(u)", &owner);
        g_variant_unref(r);
        if (static_cast<pid_t>(owner) == pid) found.emplace_back(name);
    }
    g_variant_iter_free(it);
    g_variant_unref(names);
    return found;
}

class ProgramTest : public TempHomeTest {
protected:
    // Without `with_tray_host` the test has no StatusNotifier host: it takes
    // no name on the session bus and may run beside the other program tests.
    explicit ProgramTest(bool with_tray_host = true) {
        if (with_tray_host) watcher_.emplace();
        fs::create_directories(runtime());
        fs::permissions(runtime(), fs::perms::owner_all, fs::perm_options::replace);
        env_.set("XDG_RUNTIME_DIR", runtime().string());
        // The web view cannot sandbox itself as root in the test container.
        env_.set("WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS", "1");
        env_.set("WEBKIT_DISABLE_COMPOSITING_MODE", "1");
        // The program ends without tearing its threads and toolkit down.
        env_.set("ASAN_OPTIONS", "detect_leaks=0");
        env_.set("DESKTOP_STARTUP_ID", std::nullopt);
        env_.set("XDG_ACTIVATION_TOKEN", std::nullopt);
    }
    fs::path runtime() const { return tmp_.path() / "runtime"; }
    fs::path log_file() const { return data() / "tarvostudio.log"; }
    fs::path output(const std::string& name) const { return tmp_.path() / (name + ".out"); }
    std::string log() const { return fs::exists(log_file()) ? read_file(log_file()) : std::string(); }

    bool display_present() const { return x_.ok(); }
    // The test's display and a StatusNotifier host for the icon.
    bool desktop_present() const { return x_.ok() && watcher_ && watcher_->ready(); }

    // How many starts of an instance the log tells of.
    int starts_logged() const {
        const std::string text = log();
        int n = 0;
        for (size_t at = text.find("Démarrage v1.7.1"); at != std::string::npos; at = text.find("Démarrage v1.7.1", at + 1))
            ++n;
        return n;
    }

    // The ids of the visible windows named exactly "Tarvo Studio" on the test's display.
    std::vector<std::string> main_window_ids() const {
        auto found = run_tool("xdotool search --onlyvisible --name '^Tarvo Studio$' 2>/dev/null");
        std::vector<std::string> ids;
        size_t from = 0;
        for (size_t end; (end = found.out.find('\n', from)) != std::string::npos; from = end + 1)
            ids.push_back(found.out.substr(from, end - from));
        return ids;
    }
    int main_windows() const { return static_cast<int>(main_window_ids().size()); }

    // Waits until the program listens for a later launch.
    bool wait_ready(ProgramRun& run, std::chrono::seconds timeout = 60s) const {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (std::chrono::steady_clock::now() < until) {
            if (fs::exists(runtime() / "tarvo-studio.sock") && log().find("Démarrage v1.7.1") != std::string::npos)
                return true;
            if (run.wait_exit(0ms)) return false;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }

    // An instance that ran before (it opens no window at start), ready for
    // later launches.
    void start_first(const std::string& config = kUsedBefore) {
        write_file(data() / "config.json", config);
        first_ = std::make_unique<ProgramRun>(std::vector<std::string>{}, output("first"));
        ASSERT_TRUE(wait_ready(*first_)) << read_file(output("first"));
    }

    // Clicks the item labelled `label` in the tray menu that process `pid`
    // exports to the desktop's StatusNotifier host.
    void click_tray_item(pid_t pid, const std::string& label) {
        std::vector<std::string> icons;
        ASSERT_TRUE(wait_until([&] { return !(icons = watcher_->registered_paths()).empty(); }, 60s)) << "no tray icon";
        Client client;
        // The connection that exports the icon.
        std::optional<std::string> dest;
        std::string menu;
        for (const std::string& name : bus_names_of(client, pid)) {
            menu = client.string_property(name, icons.front(), "Menu");
            if (menu != "<absent>") {
                dest = name;
                break;
            }
        }
        ASSERT_TRUE(dest) << icons.front();
        const ExportedItem* item = nullptr;
        std::vector<ExportedItem> items;
        ASSERT_TRUE(wait_until([&] { return (item = by_label(items = layout(client, *dest, menu), label)) != nullptr; }, 10s))
            << "no tray item " << label;
        click(client, *dest, menu, item->id);
    }

    // A display of the test's own: the program's hot key, tray and window
    // meet no other test's.
    PrivateXServer x_;
    // The desktop's StatusNotifier host, which takes the program's icon.
    std::optional<FakeWatcher> watcher_;
    std::unique_ptr<ProgramRun> first_;
};

// The program tests that need the whole desktop (display and StatusNotifier host).
class DesktopProgramTest : public ProgramTest {
protected:
    void SetUp() override {
        TARVO_REQUIRE_PEER(desktop_present(), "serveur X (Xvfb) et hôte StatusNotifier (python3-dbusmock)");
    }
};

}  // namespace tarvo::test
