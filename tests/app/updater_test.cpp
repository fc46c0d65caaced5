#include "app/updater.h"

#include <atomic>
#include <chrono>
#include <deque>
#include <fstream>
#include <thread>

#include <archive.h>
#include <archive_entry.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "bus/engine_event.h"
#include "bus/work_gate.h"
#include "core/autostart.h"
#include "fake_site.h"
#include "fakes/fake_sleeper.h"
#include "fakes/recording_desktop.h"
#include "fakes/recording_proxy.h"
#include "platform/http_client.h"
#include "obs/obs_loop.h"
#include "platform/disk_space.h"
#include "platform/install_link.h"
#include "small_disk.h"
#include "testkit/run_tool.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FakeReply;
using test::read_file;
using test::write_file;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

constexpr const char* kFeedFolder = "/wp-content/uploads/tarvo-studio/releases";

// ---------------------------------------------------------------- helpers

struct TarItem {
    std::string name;
    std::string content{};  // for files
    enum Kind { File, Folder, Symlink, Hardlink } kind = File;
    std::string link{};
    int mode = -1;  // the archive's mode bits; -1: 0755 for folders, 0644 for the rest
};

// A gzip-compressed tar archive of the items, as bytes.
std::string make_tar(const std::vector<TarItem>& items) {
    archive* a = archive_write_new();
    archive_write_add_filter_gzip(a);
    archive_write_set_format_pax_restricted(a);
    size_t room = 1 << 20;
    for (const auto& it : items) room += it.content.size() + 4096;
    std::vector<char> buf(room);
    size_t used = 0;
    archive_write_open_memory(a, buf.data(), buf.size(), &used);
    for (const auto& it : items) {
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, it.name.c_str());
        switch (it.kind) {
            case TarItem::File:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_size(e, static_cast<la_int64_t>(it.content.size()));
                break;
            case TarItem::Folder:
                archive_entry_set_filetype(e, AE_IFDIR);
                break;
            case TarItem::Symlink:
                archive_entry_set_filetype(e, AE_IFLNK);
                archive_entry_set_symlink(e, it.link.c_str());
                break;
            case TarItem::Hardlink:
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_hardlink(e, it.link.c_str());
                break;
        }
        archive_entry_set_perm(e, it.mode >= 0 ? it.mode : it.kind == TarItem::Folder ? 0755 : 0644);
        archive_write_header(a, e);
        if (it.kind == TarItem::File) archive_write_data(a, it.content.data(), it.content.size());
        archive_entry_free(e);
    }
    archive_write_close(a);
    archive_write_free(a);
    return std::string(buf.data(), used);
}

std::string sha256_hex(const std::string& bytes) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), md, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out.push_back(hex[md[i] >> 4]);
        out.push_back(hex[md[i] & 15]);
    }
    return out;
}

ReleaseAsset asset_for(const std::string& version, const std::string& package) {
    return ReleaseAsset{"TarvoStudio", version, "Full", "TarvoStudio-" + version + "-full.tar.gz",
                        sha256_hex(package), package.size()};
}

nlohmann::json feed_entry(const ReleaseAsset& a) {
    return {{"PackageId", a.package_id}, {"Version", a.version}, {"Type", a.type}, {"FileName", a.file_name},
            {"SHA1", ""},           {"SHA256", a.sha256},   {"Size", a.size}, {"NotesMarkdown", ""},
            {"NotesHtml", ""}};
}

// The program of a release: a script that writes its arguments and its own
// folder into a file, so the test sees which copy was started.
std::string release_program(const std::string& version) {
    return "#!/bin/sh\nprintf '%s|%s\\n' \"" + version + "\" \"$*\" > \"$(dirname \"$0\")/../started.tmp\"\n"
           "mv \"$(dirname \"$0\")/../started.tmp\" \"$(dirname \"$0\")/../started\"\n";
}

std::vector<TarItem> release_items(const std::string& version) {
    return {{"tarvostudio", release_program(version), TarItem::File, "", 0755},
            {"ui", "", TarItem::Folder},
            {"ui/page.html", "<html>" + version + "</html>"}};
}

std::vector<std::string> log_lines(const fs::path& data) {
    std::vector<std::string> out;
    std::ifstream in(data / "tarvostudio.log");
    std::string line;
    while (std::getline(in, line)) {
        const auto close = line.find("] ");
        out.push_back(close == std::string::npos ? line : line.substr(close + 2));
    }
    return out;
}

// An install as the install script leaves it: root/app-1.7.1 with the
// program, root/current -> app-1.7.1, and the marker.
struct InstalledCopy {
    explicit InstalledCopy(const fs::path& r) : root(r) {
        fs::create_directories(root / "app-1.7.1");
        write_file(root / "app-1.7.1" / "tarvostudio", release_program("1.7.1"));
        fs::permissions(root / "app-1.7.1" / "tarvostudio", fs::perms::owner_all);
        fs::create_directory_symlink("app-1.7.1", root / "current");
        write_file(root / "tarvo-install.json", R"({"id":"TarvoStudio","channel":"linux","stagingId":"s-42"})");
    }
    InstallInfo info() const {
        auto located = locate_install(root / "current" / "tarvostudio");
        return std::get<InstallInfo>(located);
    }
    fs::path root;
};

// ---------------------------------------------------------------- pure rules

TEST(ReleaseIndex, VersionsOrderNumericallyPartByPart) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    for (const Case& c : std::initializer_list<Case>{{"1.7.1", "1.7.1", 0},
                                                     {"1.10.0", "1.9.9", 1},
                                                     {"1.7", "1.7.0", 0},
                                                     {"1.7.1", "1.7.10", -1},
                                                     {"2.0.0-beta", "1.99.0", 1},
                                                     {"", "0.0.1", -1}}) {
        const int got = compare_versions(c.a, c.b);
        EXPECT_EQ((got > 0) - (got < 0), c.sign) << c.a << " vs " << c.b;
    }
}

TEST(ReleaseIndex, PicksHighestFullReleaseAboveLocalAndSkipsUnusableEntries) {
    ReleaseAsset good = asset_for("1.9.0", "x");
    ReleaseAsset higher_delta = asset_for("2.1.0", "y");
    higher_delta.type = "Delta";
    ReleaseAsset older = asset_for("1.6.0", "z");
    nlohmann::json bad_name = feed_entry(asset_for("3.0.0", "w"));
    bad_name["FileName"] = "../../evil.tar.gz";
    nlohmann::json no_hash = feed_entry(asset_for("3.1.0", "v"));
    no_hash.erase("SHA256");
    nlohmann::json doc = {{"Assets", {feed_entry(older), feed_entry(good), feed_entry(higher_delta), bad_name, no_hash}}};

    auto parsed = parse_release_index(doc.dump());
    ASSERT_TRUE(std::holds_alternative<std::vector<ReleaseAsset>>(parsed));
    const auto& assets = std::get<std::vector<ReleaseAsset>>(parsed);
    EXPECT_EQ(assets.size(), 3u);
    auto newest = newest_release(assets, "1.7.1");
    ASSERT_TRUE(newest);
    EXPECT_EQ(newest->version, "1.9.0");
    EXPECT_EQ(newest->sha256, good.sha256);
    EXPECT_FALSE(newest_release(assets, "1.9.0"));

    EXPECT_TRUE(std::holds_alternative<std::string>(parse_release_index("<html>")));
    EXPECT_TRUE(std::holds_alternative<std::string>(parse_release_index(R"({"releases":[]})")));
}

TEST(ArchiveEntries, OnlyEntriesThatStayInsideTheFolderAreAccepted) {
    struct Case {
        const char* name;
        bool symlink;
        bool hardlink;
        const char* target;
        bool accepted;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"tarvostudio", false, false, "", true},
             {"ui/page.html", false, false, "", true},
             {"./ui/", false, false, "", true},
             {"../evil", false, false, "", false},
             {"ui/../../evil", false, false, "", false},
             {"/etc/passwd", false, false, "", false},
             {"lib/libx.so", true, false, "libx.so.1", true},
             {"lib/up", true, false, "../ui/page.html", true},
             {"lib/out", true, false, "../../outside", false},
             {"escape", true, false, "/home", false},
             {"hard", false, true, "ui/page.html", true},
             {"hard2", false, true, "../outside", false},
         }) {
        const auto refusal = archive_entry_refusal({c.name, c.symlink, c.hardlink, c.target});
        EXPECT_EQ(!refusal.has_value(), c.accepted) << c.name << " -> " << c.target;
    }
}

TEST(FeedAddress, HttpsOnlyExceptLoopbackHttpFromTheEnvironment) {
    struct Case {
        std::optional<std::string> env;
        std::optional<std::string> url;  // nothing: refused
    };
    for (const Case& c : std::vector<Case>{
             {std::nullopt, "https://orvane.fr/wp-content/uploads/tarvo-studio/releases"},
             {"https://mirror.example/rel/", "https://mirror.example/rel"},
             {"http://127.0.0.1:8080/rel", "http://127.0.0.1:8080/rel"},
             {"http://localhost/rel", "http://localhost/rel"},
             {"http://127.0.0.1.evil.example/rel", std::nullopt},
             {"http://example.org/rel", std::nullopt},
             {"ftp://127.0.0.1/rel", std::nullopt},
         }) {
        test::ScopedEnv env("TARVO_STUDIO_FEED", c.env);
        std::string reason;
        EXPECT_EQ(feed_address(reason), c.url) << c.env.value_or("(unset)");
        if (!c.url) {
            EXPECT_THAT(reason, HasSubstr("https"));
        }
    }
}

class InstallTest : public test::TempHomeTest {};

TEST_F(InstallTest, OnlyTheCopyNamedByTheCurrentLinkBesideTheMarkerIsAnInstall) {
    InstalledCopy copy(tmp_ / "inst");
    auto located = locate_install(copy.root / "current" / "tarvostudio");
    ASSERT_TRUE(std::holds_alternative<InstallInfo>(located)) << std::get<std::string>(located);
    const auto& info = std::get<InstallInfo>(located);
    EXPECT_EQ(info.root, fs::canonical(copy.root));
    EXPECT_EQ(info.channel, "linux");
    EXPECT_EQ(info.staging_id, "s-42");

    // A source build: no marker beside its folder.
    fs::create_directories(tmp_ / "src" / "build");
    write_file(tmp_ / "src" / "build" / "tarvostudio", "x");
    auto source = locate_install(tmp_ / "src" / "build" / "tarvostudio");
    ASSERT_TRUE(std::holds_alternative<std::string>(source));
    EXPECT_THAT(std::get<std::string>(source), HasSubstr("tarvo-install.json"));

    // An old folder of the install that "current" no longer names.
    fs::create_directories(copy.root / "app-1.6.0");
    write_file(copy.root / "app-1.6.0" / "tarvostudio", "x");
    EXPECT_TRUE(std::holds_alternative<std::string>(locate_install(copy.root / "app-1.6.0" / "tarvostudio")));
}

TEST_F(InstallTest, InstallerArgumentsRunTheirHookAndEndTheProcess) {
    EXPECT_EQ(self_update_step({"tarvostudio", "--tarvo-installed", "1.7.1"}), std::optional<int>(0));
    EXPECT_TRUE(autostart_enabled());
    EXPECT_EQ(self_update_step({"tarvostudio", "--tarvo-uninstall", "1.7.1"}), std::optional<int>(0));
    EXPECT_FALSE(autostart_enabled());
    EXPECT_EQ(self_update_step({"tarvostudio", "--tarvo-updated", "1.8.0"}), std::optional<int>(0));
    EXPECT_EQ(self_update_step({"tarvostudio", "--restart"}), std::nullopt);
    EXPECT_EQ(self_update_step({"tarvostudio"}), std::nullopt);
}

TEST_F(InstallTest, FirstStartAfterInstallingRaisesTheFirstRunFlagOnce) {
    InstalledCopy copy(tmp_ / "inst");
    const fs::path program = copy.root / "current" / "tarvostudio";
    write_file(copy.root / "first-run", "");
    EXPECT_FALSE(first_run_flag());
    EXPECT_EQ(self_update_step({program.string()}, program), std::nullopt);
    EXPECT_TRUE(first_run_flag());
    EXPECT_FALSE(fs::exists(copy.root / "first-run"));
}

// ---------------------------------------------------------------- the thread

class UpdateThreadTest : public test::TempHomeTest {
protected:
    void SetUp() override { TARVO_REQUIRE_PEER(site.running(), "fake site on 127.0.0.1"); }

    UpdateManagerPtr manager() {
        return std::make_shared<UpdateManager>(copy.info(), site.origin() + kFeedFolder, "1.7.1", packages);
    }
    void publish(const std::vector<ReleaseAsset>& assets) {
        nlohmann::json list = nlohmann::json::array();
        for (const auto& a : assets) list.push_back(feed_entry(a));
        site.reply(std::string("GET ") + kFeedFolder + "/releases.linux.json", FakeReply::json({{"Assets", list}}));
    }
    void serve_package(const ReleaseAsset& a, const std::string& bytes) {
        site.reply(std::string("GET ") + kFeedFolder + "/" + a.file_name,
                   FakeReply::raw(200, bytes, "application/octet-stream"));
    }
    void run(std::function<bool(const std::string&)> game_running = [](const std::string&) { return false; }) {
        config->locked().game_process = "Skarnel";
        UpdateThreadDeps deps;
        auto m = manager();
        deps.create_manager = [m]() -> std::variant<UpdateManagerPtr, std::string> { return m; };
        deps.sleeper = sleeper;
        deps.game_running = std::move(game_running);
        deps.gate = &gate;
        update_check_thread(config, proxy, deps);
    }

    test::FakeSite site;
    InstalledCopy copy{tmp_ / "inst"};
    fs::path packages = data() / "packages";
    SharedConfigPtr config = std::make_shared<SharedConfig>(default_config());
    std::shared_ptr<test::RecordingProxy> proxy = std::make_shared<test::RecordingProxy>();
    std::shared_ptr<test::FakeSleeper> sleeper = std::make_shared<test::FakeSleeper>();
    WorkGate gate;
};

TEST_F(UpdateThreadTest, UpdateIsDownloadedAtOnceAndHandedOverOnlyAfterTheGameEnds) {
    const std::string package = make_tar(release_items("1.9.0"));
    const ReleaseAsset a = asset_for("1.9.0", package);
    publish({asset_for("1.8.0", "old"), a});
    serve_package(a, package);

    int game_tests = 0;
    std::vector<std::string> names;
    run([&](const std::string& name) {
        names.push_back(name);
        ++game_tests;
        if (game_tests == 2) config->locked().game_process = "Other";  // read again on the next pass
        return game_tests <= 2;
    });

    // The wait is told once for the game, however many tests it takes.
    EXPECT_THAT(log_lines(data()), ElementsAre("Mise à jour 1.9.0 : téléchargement", "Mise à jour 1.9.0 : prête",
                                               "Mise à jour 1.9.0 prête : attend la fin du jeu"));
    EXPECT_THAT(sleeper->sleeps(), ElementsAre(20s, 3s, 3s));
    EXPECT_THAT(names, ElementsAre("Skarnel", "Skarnel", "Other"));
    const auto ready = proxy->of<ev::UpdateReady>();
    ASSERT_EQ(ready.size(), 1u);
    EXPECT_EQ(ready[0].version, "1.9.0");
    EXPECT_EQ(ready[0].file_name, a.file_name);
    EXPECT_EQ(ready[0].sha256, a.sha256);
    EXPECT_TRUE(ready[0].manager);
    // Handed over with the gate closed: nothing new starts before the switch.
    EXPECT_EQ(gate.closed_because(), kUpdateTakingOver);
    // Unpacked beside the running copy before the wait; the switch is the event loop's.
    EXPECT_EQ(read_file(copy.root / "app-1.9.0" / "ui" / "page.html"), "<html>1.9.0</html>");
    EXPECT_EQ(platform::read_link(copy.root / "current"), fs::path("app-1.7.1"));
    EXPECT_TRUE(fs::is_empty(data() / "packages"));

    const auto feed = site.requests(std::string("GET ") + kFeedFolder + "/releases.linux.json");
    ASSERT_EQ(feed.size(), 1u);
    EXPECT_EQ(feed[0].param("localVersion"), "1.7.1");
    EXPECT_EQ(feed[0].param("id"), "TarvoStudio");
    EXPECT_EQ(feed[0].param("stagingId"), "s-42");
}

TEST_F(UpdateThreadTest, UpToDateAndUnreachableFeedsWaitAnHourBetweenChecks) {
    publish({asset_for("1.7.1", "same"), asset_for("1.2.0", "older")});
    sleeper->set_limit(3);
    run();
    EXPECT_THAT(log_lines(data()), ElementsAre("Mises à jour : appli à jour", "Mises à jour : appli à jour",
                                               "Mises à jour : appli à jour"));
    EXPECT_THAT(sleeper->sleeps(), ElementsAre(20s, 3600s, 3600s));
    EXPECT_TRUE(proxy->events().empty());

    fs::remove(data() / "tarvostudio.log");
    site.stop();
    auto fresh = std::make_shared<test::FakeSleeper>();
    fresh->set_limit(3);
    sleeper = fresh;
    run();
    const auto lines = log_lines(data());
    ASSERT_EQ(lines.size(), 3u);
    for (const auto& l : lines) EXPECT_THAT(l, ::testing::StartsWith("Mises à jour : vérification impossible ("));
    EXPECT_TRUE(proxy->events().empty());
}

// The data folder on a small disk: a package it has no room for (with the
// margin) is not fetched and the wait is said once; space taken by another
// writer during a download stops it before the margin is touched; a later
// check with the room downloads it. The disk never keeps less than the margin.
TEST_F(UpdateThreadTest, UpdateLargerThanTheFreeSpaceWaitsOnceForTheRoomAndNeverFillsTheDisk) {
    test::SmallDisk disk(kFreeSpaceMargin + (48u << 20));
    TARVO_REQUIRE_PEER(disk.error().empty(), "tmpfs monté par le test (" + disk.error() + ")");
    packages = disk / "TarvoStudio/packages";
    std::string noise(40u << 20, '\0');  // bytes that do not compress: the package is as large
    ASSERT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(noise.data()), static_cast<int>(noise.size())), 1);
    auto items = release_items("1.9.0");
    items.push_back({"noise", noise});
    const std::string package = make_tar(items);
    const ReleaseAsset a = asset_for("1.9.0", package);
    publish({a});
    const std::string package_route = std::string("GET ") + kFeedFolder + "/" + a.file_name;
    // The first download meets a disk that another program fills meanwhile,
    // leaving room for half the package above the margin.
    int served = 0;
    site.handle(package_route, [&](const test::RecordedRequest&) {
        if (++served == 1) disk.leave_free(kFreeSpaceMargin + package.size() / 2);
        return FakeReply::raw(200, package, "application/octet-stream");
    });
    const fs::path part = packages / (a.file_name + ".part");
    std::vector<size_t> gets_at_check;
    std::vector<bool> part_after_check;
    sleeper->on_sleep([&](size_t n) {
        gets_at_check.push_back(site.requests(package_route).size());
        part_after_check.push_back(fs::exists(part));
        if (n == 3 || n == 5) disk.release();  // the room is back for the next check
        return true;
    });
    // Watches the disk's free space for the whole run.
    std::atomic<bool> done{false};
    std::atomic<uint64_t> lowest{UINT64_MAX};
    std::thread watch([&] {
        while (!done) {
            lowest = std::min<uint64_t>(lowest, disk.free_bytes());
            std::this_thread::sleep_for(1ms);
        }
    });
    disk.leave_free(kFreeSpaceMargin + package.size() - (1u << 20));  // 1 MiB short
    run();
    done = true;
    watch.join();

    const uint64_t room = package.size() + kFreeSpaceMargin;
    const std::string wait_line =
        "Mise à jour 1.9.0 : attend " + std::to_string((room + (1u << 20) - 1) >> 20) + " Mo d'espace libre";
    // Checks at 20 s and +1 h (short), +2 h (room; the download stopped),
    // +3 h (short), +4 h (room: downloaded and handed over).
    EXPECT_THAT(log_lines(data()), ElementsAre(wait_line, "Mise à jour 1.9.0 : téléchargement",
                                               "Mise à jour 1.9.0 : téléchargement", "Mise à jour 1.9.0 : prête"));
    EXPECT_THAT(sleeper->sleeps(), ElementsAre(20s, 3600s, 3600s, 3600s, 3600s));
    EXPECT_THAT(gets_at_check, ElementsAre(0u, 0u, 0u, 1u, 1u));
    EXPECT_THAT(part_after_check, ElementsAre(false, false, false, false, false))
        << "the stopped download leaves nothing";
    EXPECT_EQ(site.requests(package_route).size(), 2u);
    EXPECT_GE(lowest.load(), kFreeSpaceMargin) << "the disk kept its margin free all along";
    EXPECT_EQ(proxy->of<ev::UpdateReady>().size(), 1u);
    EXPECT_EQ(fs::file_size(copy.root / "app-1.9.0" / "noise"), noise.size());
    EXPECT_FALSE(refused_package_sha256(disk / "TarvoStudio")) << "waiting for room is no refusal";
}

WorkCounts work_of(std::initializer_list<std::pair<WorkKind, int>> items) {
    WorkCounts c;
    for (const auto& [kind, n] : items) c.n[static_cast<size_t>(kind)] = n;
    return c;
}

TEST(HandOver, WaitsForAGameAndForEveryKindOfWorkUnderWay) {
    struct Case {
        HandOverState state;
        std::optional<std::string> hold;
    };
    for (const Case& c : std::vector<Case>{
             {{}, std::nullopt},
             {{.game_running = true}, "la fin du jeu"},
             {{.work = work_of({{WorkKind::Live, 1}})}, "la fin du live"},
             {{.work = work_of({{WorkKind::ClipSave, 2}})}, "la fin de l'écriture d'un clip"},
             {{.work = work_of({{WorkKind::ObsSave, 1}})}, "le clip demandé à OBS"},
             {{.work = work_of({{WorkKind::Trim, 1}})}, "la fin d'un extrait en cours"},
             {{.game_running = true, .work = work_of({{WorkKind::Live, 1}, {WorkKind::ClipSave, 1}})}, "la fin du jeu"},
             {{.work = work_of({{WorkKind::Live, 1}, {WorkKind::ClipSave, 1}})}, "la fin du live"},
         }) {
        EXPECT_EQ(hand_over_hold(c.state), c.hold) << c.hold.value_or("(go)");
    }
}

// The hand-over closes the gate before it looks at the work under way: a
// save asked for between its check and its hand-over is refused, not cut.
// Work found under way opens the gate again, is told once per change of
// reason, and is looked at again every 3 s.
TEST_F(UpdateThreadTest, ReadyUpdateClosesTheGateFirstAndWaitsForTheWorkUnderWay) {
    const std::string package = make_tar(release_items("1.9.0"));
    const ReleaseAsset a = asset_for("1.9.0", package);
    publish({a});
    serve_package(a, package);

    // Under way at the first test: a live; at the second, the live and a
    // save asked for meanwhile; at the third, the save alone; then nothing.
    std::optional<WorkPass> live = gate.enter(WorkKind::Live);
    std::optional<WorkPass> save;
    std::vector<std::optional<std::string>> closed_at_sleep;
    sleeper->on_sleep([&](size_t n) {
        closed_at_sleep.push_back(gate.closed_because());
        if (n == 2) save = gate.enter(WorkKind::ClipSave);
        if (n == 3) live.reset();
        if (n == 4) save.reset();
        return true;
    });
    run();

    EXPECT_THAT(sleeper->sleeps(), ElementsAre(20s, 3s, 3s, 3s));
    EXPECT_THAT(log_lines(data()), ElementsAre("Mise à jour 1.9.0 : téléchargement", "Mise à jour 1.9.0 : prête",
                                               "Mise à jour 1.9.0 prête : attend la fin du live",
                                               "Mise à jour 1.9.0 prête : attend la fin de l'écriture d'un clip"));
    // Between the tests the gate is open: the save could start.
    EXPECT_THAT(closed_at_sleep, ElementsAre(std::nullopt, std::nullopt, std::nullopt, std::nullopt));
    EXPECT_EQ(proxy->of<ev::UpdateReady>().size(), 1u);
    // Kept closed for the hand-over: a save asked for now is refused with the reason.
    EXPECT_FALSE(gate.enter(WorkKind::ClipSave));
    EXPECT_EQ(refused_work_text(kClipRefused, gate), "Clip non enregistré : mise à jour de Tarvo Studio en cours");
    // An end of the program that comes meanwhile is not undone by the update.
    gate.close(kProgramEnding);
    gate.reopen(kUpdateTakingOver);
    EXPECT_EQ(gate.closed_because(), kProgramEnding);
}

// A program that is ending holds the gate closed: the update neither hands
// over nor opens it.
TEST_F(UpdateThreadTest, ReadyUpdateDuringTheEndOfTheProgramDoesNothing) {
    const std::string package = make_tar(release_items("1.9.0"));
    const ReleaseAsset a = asset_for("1.9.0", package);
    publish({a});
    serve_package(a, package);
    gate.close(kProgramEnding);
    run();
    EXPECT_TRUE(proxy->of<ev::UpdateReady>().empty());
    EXPECT_EQ(gate.closed_because(), kProgramEnding);
}

// A package announced as 1 MiB and sent far larger is stopped as soon as it
// passes its size: the server gets no further than that plus what the
// sockets hold, and nothing larger reaches memory or the disk.
TEST_F(UpdateThreadTest, RepliesAreCutAtTheirCap) {
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with length");
        ReleaseAsset a = asset_for("1.9.0", std::string(1 << 20, 'p'));
        auto sent = std::make_shared<std::atomic<uint64_t>>(0);
        site.reply(std::string("GET ") + kFeedFolder + "/" + a.file_name,
                   FakeReply::generated(1ull << 30, chunked, sent));
        const auto error = manager()->download(a);
        ASSERT_TRUE(error);
        EXPECT_TRUE(error->refused);
        EXPECT_THAT(error->text, HasSubstr("taille du paquet"));
        EXPECT_LT(sent->load(), (1ull << 20) + (32ull << 20));
        EXPECT_TRUE(fs::is_empty(data() / "packages"));

        // What the transport wrote to the file before it stopped.
        platform::HttpRequest req;
        req.url = site.origin() + kFeedFolder + "/" + a.file_name;
        req.reply_file = tmp_ / "part";
        req.max_body_bytes = 1 << 20;
        sent->store(0);
        const auto res = platform::http_send(req);
        EXPECT_FALSE(res.status);
        EXPECT_TRUE(res.too_large);
        EXPECT_LE(res.body_bytes, 1u << 20);
        EXPECT_LE(fs::file_size(tmp_ / "part"), 1u << 20);
        EXPECT_LT(sent->load(), (1ull << 20) + (32ull << 20));
    }

    // A 267-MB index is refused the same way.
    auto sent = std::make_shared<std::atomic<uint64_t>>(0);
    site.reply(std::string("GET ") + kFeedFolder + "/releases.linux.json",
               FakeReply::generated(267ull << 20, true, sent, "application/json"));
    const auto checked = manager()->check();
    ASSERT_TRUE(std::holds_alternative<std::string>(checked));
    EXPECT_THAT(std::get<std::string>(checked), HasSubstr("trop grande"));
    EXPECT_LT(sent->load(), kIndexReplyLimit + (32ull << 20));
}

// A reply written to a file on a small disk stops before the disk keeps less
// than asked: a length that cannot fit stops it before its first byte, and a
// reply of unknown length stops at the piece that would pass the limit.
TEST_F(UpdateThreadTest, RepliesIntoAFileKeepTheFreeSpaceAsked) {
    test::SmallDisk disk(24u << 20);
    TARVO_REQUIRE_PEER(disk.error().empty(), "tmpfs monté par le test (" + disk.error() + ")");
    constexpr uint64_t kKeep = 8u << 20;
    const auto fetch = [&](uint64_t size, bool chunked) {
        site.reply("GET /reply", FakeReply::generated(size, chunked, std::make_shared<std::atomic<uint64_t>>(0)));
        platform::HttpRequest req;
        req.url = site.origin() + "/reply";
        req.reply_file = disk / "part";
        req.max_body_bytes = 1ull << 30;
        req.reply_file_keep_free = kKeep;
        return platform::http_send(req);
    };
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with length");
        const uint64_t free_before = disk.free_bytes();
        const auto res = fetch(64u << 20, chunked);
        EXPECT_FALSE(res.status);
        EXPECT_TRUE(res.no_room);
        EXPECT_FALSE(res.too_large);
        EXPECT_GE(disk.free_bytes(), kKeep);
        const uint64_t written = fs::file_size(disk / "part");
        EXPECT_EQ(written, res.body_bytes);
        if (chunked) {
            EXPECT_GT(written, free_before - kKeep - (1u << 20)) << "it went on while there was room";
        } else {
            EXPECT_EQ(written, 0u) << "announced larger than the room: nothing written";
        }
        fs::remove(disk / "part");
    }
    // With the room, a reply is taken whole.
    const auto res = fetch(4u << 20, true);
    EXPECT_EQ(res.status, 200);
    EXPECT_EQ(fs::file_size(disk / "part"), 4u << 20);
}

TEST_F(UpdateThreadTest, RedirectsToAnotherHostOrToHttpAreNotFollowed) {
    test::FakeSite other;
    ASSERT_TRUE(other.running());
    const std::string package = make_tar(release_items("1.9.0"));
    const ReleaseAsset a = asset_for("1.9.0", package);
    other.reply(std::string("GET ") + kFeedFolder + "/" + a.file_name,
                FakeReply::raw(200, package, "application/octet-stream"));
    other.reply(std::string("GET ") + kFeedFolder + "/releases.linux.json",
                FakeReply::json({{"Assets", {feed_entry(a)}}}));
    for (const std::string& target : {other.origin(), "http://localhost:" + std::to_string(site.port())}) {
        SCOPED_TRACE(target);
        site.reply(std::string("GET ") + kFeedFolder + "/releases.linux.json",
                   FakeReply::redirect(target + kFeedFolder + "/releases.linux.json"));
        site.reply(std::string("GET ") + kFeedFolder + "/" + a.file_name,
                   FakeReply::redirect(target + kFeedFolder + "/" + a.file_name));
        const auto checked = manager()->check();
        ASSERT_TRUE(std::holds_alternative<std::string>(checked));
        EXPECT_THAT(std::get<std::string>(checked), HasSubstr("redirection refusée"));
        const auto error = manager()->download(a);
        ASSERT_TRUE(error);
        EXPECT_THAT(error->text, HasSubstr("redirection refusée"));
        EXPECT_TRUE(other.requests().empty());
        EXPECT_TRUE(fs::is_empty(data() / "packages"));
    }
    // From https down to http: the rule itself (the fake feed speaks http).
    EXPECT_FALSE(platform::redirect_allowed("https://orvane.fr/rel/a", "http://orvane.fr/rel/a"));
}

TEST_F(UpdateThreadTest, CopyThatIsNotInstalledLogsTheDisabledLineOnceAndNeverWaits) {
    UpdateThreadDeps deps;
    deps.create_manager = []() -> std::variant<UpdateManagerPtr, std::string> { return UpdateManager::create(); };
    deps.sleeper = sleeper;
    deps.game_running = [](const std::string&) { return false; };
    update_check_thread(config, proxy, deps);  // the test program is no install
    const auto lines = log_lines(data());
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_THAT(lines[0], ::testing::StartsWith("Mises à jour : désactivées, appli lancée sans installation ("));
    EXPECT_THAT(lines[0], HasSubstr("tarvo-install.json"));
    EXPECT_TRUE(sleeper->sleeps().empty());
    EXPECT_TRUE(site.requests().empty());
}

// ---------------------------------------------------------------- applying

class ApplyTest : public UpdateThreadTest {
protected:
    // Downloads the package through the feed and applies it.
    std::optional<std::string> apply(const std::string& package, const std::string& version = "1.9.0") {
        const ReleaseAsset a = asset_for(version, package);
        serve_package(a, package);
        auto m = manager();
        if (auto error = m->download(a)) return "download: " + error->text;
        return m->apply_and_restart(a, {"--restart"});
    }
    bool wait_started() {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (std::chrono::steady_clock::now() < end) {
            if (fs::exists(copy.root / "started")) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
    void expect_untouched(const std::string& what) {
        EXPECT_EQ(platform::read_link(copy.root / "current"), fs::path("app-1.7.1")) << what;
        EXPECT_TRUE(fs::exists(copy.root / "app-1.7.1" / "tarvostudio")) << what;
        EXPECT_FALSE(fs::exists(copy.root / "app-1.9.0")) << what;
        EXPECT_FALSE(fs::exists(copy.root / ".incoming-1.9.0")) << what;
        EXPECT_FALSE(fs::exists(copy.root / "started")) << what;
        EXPECT_FALSE(fs::exists(data() / "packages" / asset_for("1.9.0", "").file_name)) << what;
    }
};

TEST_F(ApplyTest, NewVersionIsSwitchedInAndStartedWhileTheOldFolderIsKept) {
    fs::create_directories(copy.root / "app-1.5.0");  // an older leftover goes
    const std::string package = make_tar(release_items("1.9.0"));
    ASSERT_EQ(apply(package), std::nullopt);

    EXPECT_EQ(platform::read_link(copy.root / "current"), fs::path("app-1.9.0"));
    ASSERT_TRUE(wait_started());
    EXPECT_EQ(read_file(copy.root / "started"), "1.9.0|--restart\n");
    EXPECT_EQ(read_file(copy.root / "current" / "ui" / "page.html"), "<html>1.9.0</html>");
    EXPECT_TRUE(fs::exists(copy.root / "app-1.7.1" / "tarvostudio"));
    EXPECT_FALSE(fs::exists(copy.root / "app-1.5.0"));
    EXPECT_TRUE(fs::is_empty(data() / "packages"));
    // The new copy is the install now.
    EXPECT_TRUE(std::holds_alternative<InstallInfo>(locate_install(copy.root / "current" / "tarvostudio")));
}

TEST_F(ApplyTest, HostileArchivesAreRefusedAndNothingLeavesTheNewFolder) {
    struct Case {
        const char* what;
        std::vector<TarItem> extra;
    };
    for (const Case& c : std::vector<Case>{
             {"dot-dot", {{"../escaped", "pwned"}}},
             {"absolute", {{(tmp_ / "escaped").string(), "pwned"}}},
             {"link out", {{"lib", "", TarItem::Symlink, "../.."}, {"lib/escaped", "pwned"}}},
             {"link to absolute", {{"etc", "", TarItem::Symlink, tmp_.path().string()}}},
             {"hard link out", {{"h", "", TarItem::Hardlink, "../app-1.7.1/tarvostudio"}}},
         }) {
        auto items = release_items("1.9.0");
        items.insert(items.end(), c.extra.begin(), c.extra.end());
        const auto error = apply(make_tar(items));
        ASSERT_TRUE(error) << c.what;
        EXPECT_THAT(*error, HasSubstr("refusée")) << c.what;
        EXPECT_FALSE(fs::exists(tmp_ / "escaped")) << c.what;
        EXPECT_FALSE(fs::exists(copy.root / "escaped")) << c.what;
        expect_untouched(c.what);
    }
}

TEST_F(ApplyTest, FailurePartWayLeavesTheRunningCopyInPlace) {
    // No program in the package.
    auto error = apply(make_tar({{"ui", "", TarItem::Folder}, {"ui/page.html", "x"}}));
    ASSERT_TRUE(error);
    EXPECT_THAT(*error, HasSubstr("tarvostudio"));
    expect_untouched("no program");

    // A program that cannot be started: the link goes back.
    error = apply(make_tar({{"tarvostudio", "not a program", TarItem::File, "", 0644}}));
    ASSERT_TRUE(error);
    EXPECT_THAT(*error, HasSubstr("démarrage"));
    EXPECT_EQ(platform::read_link(copy.root / "current"), fs::path("app-1.7.1"));
    EXPECT_FALSE(fs::exists(copy.root / "app-1.9.0"));

    // A package changed on disk after the download.
    const std::string package = make_tar(release_items("1.9.0"));
    const ReleaseAsset a = asset_for("1.9.0", package);
    serve_package(a, package);
    auto m = manager();
    ASSERT_FALSE(m->download(a));
    write_file(m->package_path(a), package + "junk");
    error = m->apply_and_restart(a, {"--restart"});
    ASSERT_TRUE(error);
    EXPECT_THAT(*error, HasSubstr("taille"));
    expect_untouched("changed package");

    // Not a tar archive at all.
    error = apply("this is not an archive");
    ASSERT_TRUE(error);
    expect_untouched("garbage");
}

// The link chain d -> sub, sub/up -> .., l -> d/up/.. reads as staying
// inside at every step, and lands in the install folder's parent.
std::vector<TarItem> link_chain(bool chain_last) {
    std::vector<TarItem> chain = {{"sub", "", TarItem::Folder},
                                  {"d", "", TarItem::Symlink, "sub"},
                                  {"sub/up", "", TarItem::Symlink, ".."}};
    TarItem l{"l", "", TarItem::Symlink, "d/up/.."};
    if (chain_last) chain.push_back(l);
    else chain.insert(chain.begin(), l);
    return chain;
}

TEST_F(ApplyTest, LinkChainsAreJudgedByWhereTheyLand) {
    for (bool chain_last : {true, false}) {
        SCOPED_TRACE(chain_last ? "link after the chain" : "link before the chain");
        auto items = release_items("1.9.0");
        const auto chain = link_chain(chain_last);
        items.insert(items.end(), chain.begin(), chain.end());
        const auto error = apply(make_tar(items));
        ASSERT_TRUE(error);
        EXPECT_THAT(*error, HasSubstr("lien hors du dossier"));
        expect_untouched("chain");
    }
    // The same links kept inside are fine.
    auto items = release_items("1.9.0");
    items.push_back({"sub", "", TarItem::Folder});
    items.push_back({"d", "", TarItem::Symlink, "sub"});
    items.push_back({"sub/up", "", TarItem::Symlink, ".."});
    items.push_back({"l", "", TarItem::Symlink, "d/up/ui"});
    ASSERT_EQ(apply(make_tar(items)), std::nullopt);
    EXPECT_EQ(read_file(copy.root / "app-1.9.0" / "l" / "page.html"), "<html>1.9.0</html>");
}

TEST_F(ApplyTest, UnpackingStopsAtTheInstalledSize) {
    // 32 MiB of zeros packs into a few kilobytes.
    auto bomb = release_items("1.9.0");
    bomb.push_back({"zeros", std::string(32u << 20, '\0')});
    const std::string package = make_tar(bomb);
    ASSERT_LT(package.size(), 1u << 20);
    auto error = apply(package);
    ASSERT_TRUE(error);
    EXPECT_THAT(*error, HasSubstr("trop grande"));
    expect_untouched("bomb");

    // Many parts, each small, stop at the feed's announced size.
    auto parts = release_items("1.9.0");
    for (int i = 0; i < 8; ++i) parts.push_back({"part" + std::to_string(i), std::string(64 * 1024, 'a' + i)});
    const std::string many = make_tar(parts);
    ReleaseAsset a = asset_for("1.9.0", many);
    a.installed_size = 3 * 64 * 1024;
    serve_package(a, many);
    auto m = manager();
    ASSERT_FALSE(m->download(a));
    error = m->prepare(a);
    ASSERT_TRUE(error);
    EXPECT_THAT(*error, HasSubstr("trop grande"));
    expect_untouched("announced size");

    // The size the feed announces is read from its index.
    nlohmann::json entry = feed_entry(a);
    entry["InstalledSize"] = 12345;
    auto parsed = parse_release_index(nlohmann::json{{"Assets", {entry}}}.dump());
    ASSERT_TRUE(std::holds_alternative<std::vector<ReleaseAsset>>(parsed));
    EXPECT_EQ(unpacked_size_limit(std::get<std::vector<ReleaseAsset>>(parsed).at(0)), 12345u);
    EXPECT_EQ(unpacked_size_limit(asset_for("1.9.0", "abc")), 3 * kUnpackedSizeFactor);
}

// The modes a package carries are never installed: another local user could
// otherwise replace the program (a world-writable file or folder), or the
// program would run with its owner's rights (setuid, setgid).
TEST_F(ApplyTest, PackagesInstallWithTheirOwnModesNeverTheArchives) {
    // Folders the archive names only through their files are made with the
    // process's umask: with none, they would come out writable by everyone.
    const mode_t umask_before = ::umask(0);
    struct Case {
        TarItem item;
        unsigned installed;
    };
    const std::vector<Case> cases = {
        {{"tarvostudio", release_program("1.9.0"), TarItem::File, "", 06777}, 0755},  // -rwsrwsrwx
        {{"setid-helper", "#!/bin/sh\n", TarItem::File, "", 06755}, 0755},           // -rwsr-sr-x
        {{"setuid-data", "x", TarItem::File, "", 04644}, 0644},
        {{"shared", "", TarItem::Folder, "", 0777}, 0755},
        {{"shared/notes.txt", "n", TarItem::File, "", 0666}, 0644},
        {{"sticky", "", TarItem::Folder, "", 01777}, 0755},
        {{"sticky/run.sh", "#!/bin/sh\n", TarItem::File, "", 01777}, 0755},
        {{"others-only", "o", TarItem::File, "", 0077}, 0644},
        {{"private", "p", TarItem::File, "", 0600}, 0644},
        {{"deep/under/file", "d", TarItem::File, "", 0640}, 0644},
    };
    std::vector<TarItem> items;
    for (const auto& c : cases) items.push_back(c.item);
    const auto error = apply(make_tar(items));
    ::umask(umask_before);
    ASSERT_EQ(error, std::nullopt);
    ASSERT_TRUE(wait_started()) << "the program is started from its new folder";

    const fs::path installed = copy.root / "app-1.9.0";
    const auto mode_of = [](const fs::path& p) {
        struct stat st {};
        return ::lstat(p.c_str(), &st) == 0 ? static_cast<unsigned>(st.st_mode & 07777) : 0u;
    };
    for (const auto& c : cases) {
        EXPECT_EQ(mode_of(installed / c.item.name), c.installed) << c.item.name << std::oct << " (archive " << c.item.mode << ")";
    }
    for (const char* folder : {"", "deep", "deep/under"}) {
        EXPECT_EQ(mode_of(installed / folder), 0755u) << "folder '" << folder << "'";
    }
}

// A package that unpacks to more than the install's file system can hold
// (the feed announcing far more than is free, its package being no
// compressed bomb) is refused before the disk is full: the margin stays
// free, nothing of it is left, and the updater goes on.
TEST_F(ApplyTest, PackageLargerThanTheFreeSpaceIsRefusedBeforeFillingTheDisk) {
    test::SmallDisk disk(kFreeSpaceMargin + (24u << 20));
    TARVO_REQUIRE_PEER(disk.error().empty(), "tmpfs monté par le test (" + disk.error() + ")");
    InstalledCopy small{disk / "inst"};
    const uint64_t free_before = disk.free_bytes();

    // 40 MiB that do not compress: the multiple of the package's size is no cap.
    std::string noise(40u << 20, '\0');
    ASSERT_EQ(RAND_bytes(reinterpret_cast<unsigned char*>(noise.data()), static_cast<int>(noise.size())), 1);
    auto items = release_items("1.9.0");
    items.push_back({"noise", noise});
    const std::string package = make_tar(items);
    struct Case {
        const char* what;
        uint64_t announced;
        const char* reason;
    };
    for (const Case& c : {Case{"announced beyond the free space", 100'000'000'000ull, "annoncés"},
                          Case{"announced too small: found while unpacking", 1'000'000ull, "trop grande"},
                          Case{"not announced", 0, "place insuffisante"}}) {
        SCOPED_TRACE(c.what);
        ReleaseAsset a = asset_for("1.9.0", package);
        a.installed_size = c.announced;
        serve_package(a, package);
        auto m = std::make_shared<UpdateManager>(small.info(), site.origin() + kFeedFolder, "1.7.1", data() / "packages");
        ASSERT_FALSE(m->download(a));
        const auto error = m->prepare(a);
        ASSERT_TRUE(error);
        EXPECT_THAT(*error, HasSubstr(c.reason));
        EXPECT_FALSE(fs::exists(small.root / "app-1.9.0"));
        EXPECT_FALSE(fs::exists(small.root / ".incoming-1.9.0"));
        EXPECT_EQ(platform::read_link(small.root / "current"), fs::path("app-1.7.1"));
        EXPECT_EQ(disk.free_bytes(), free_before) << "what was unpacked is taken back";
    }

    // The same package fits once the disk has room: the limit was the free space.
    test::SmallDisk roomy(kFreeSpaceMargin + (64u << 20));
    TARVO_REQUIRE_PEER(roomy.error().empty(), "tmpfs monté par le test (" + roomy.error() + ")");
    InstalledCopy fits{roomy / "inst"};
    ReleaseAsset a = asset_for("1.9.0", package);
    serve_package(a, package);
    auto m = std::make_shared<UpdateManager>(fits.info(), site.origin() + kFeedFolder, "1.7.1", data() / "packages");
    ASSERT_FALSE(m->download(a));
    EXPECT_EQ(m->prepare(a), std::nullopt);
    EXPECT_EQ(fs::file_size(fits.root / "app-1.9.0" / "noise"), noise.size());
}

// The index that the release script writes counts every file of the archive
// in its InstalledSize, so that the updater's limit never refuses a release
// for files that a list of names forgot.
TEST_F(ApplyTest, ReleaseIndexCountsWhatTheArchiveHolds) {
    // Bytes that compress no better than a program does.
    const auto noise = [](size_t n) {
        std::string bytes(n, '\0');
        RAND_bytes(reinterpret_cast<unsigned char*>(bytes.data()), static_cast<int>(n));
        return bytes;
    };
    auto items = release_items("1.9.0");
    items.push_back({"ui/logo.png", noise(300'000)});
    items.push_back({"lib", "", TarItem::Folder});
    items.push_back({"lib/libextra.so", noise(123'457)});
    items.push_back({"lib/link", "", TarItem::Symlink, "libextra.so"});
    uint64_t content = 0;
    for (const auto& it : items) content += it.kind == TarItem::File ? it.content.size() : 0;
    const std::string package = make_tar(items);
    const fs::path archive = tmp_ / "TarvoStudio-1.9.0-full.tar.gz";
    write_file(archive, package);

    const auto made = test::run_tool(std::string(TARVO_SOURCE_DIR) + "/scripts/release-index '" + archive.string() + "' 1.9.0");
    ASSERT_EQ(made.exit_code, 0) << made.out;
    auto parsed = parse_release_index(made.out);
    ASSERT_TRUE(std::holds_alternative<std::vector<ReleaseAsset>>(parsed)) << made.out;
    const ReleaseAsset a = std::get<std::vector<ReleaseAsset>>(parsed).at(0);
    EXPECT_EQ(a.installed_size, content);
    EXPECT_EQ(a.size, package.size());
    EXPECT_EQ(a.sha256, sha256_hex(package));
    EXPECT_EQ(a.file_name, archive.filename().string());

    // The updater takes the release it describes.
    serve_package(a, package);
    auto m = manager();
    ASSERT_FALSE(m->download(a));
    EXPECT_EQ(m->prepare(a), std::nullopt);
    EXPECT_EQ(read_file(copy.root / "app-1.9.0" / "lib" / "link").size(), 123'457u);
}

// Each way a package is refused leaves the updater running, says so once (log
// and toast), writes nothing outside, and the same package is not fetched
// again; another one offered later is.
TEST_F(ApplyTest, RefusedPackageIsSaidOnceAndNotFetchedAgain) {
    const std::string good = make_tar(release_items("1.9.0"));
    std::string tampered = good;
    tampered[tampered.size() / 2] ^= 0x55;
    const auto with = [](std::vector<TarItem> extra) {
        auto items = release_items("1.9.0");
        items.insert(items.end(), extra.begin(), extra.end());
        return make_tar(items);
    };
    struct Case {
        const char* what;
        std::string announced;  // the package the feed describes
        std::string served;
        const char* line;       // how the failure line starts
        const char* reason;
    };
    const std::vector<Case> cases = {
        {"size", good, good + "x", "Mise à jour 1.9.0 : téléchargement échoué (", "taille"},
        {"digest", good, tampered, "Mise à jour 1.9.0 : téléchargement échoué (", "SHA-256"},
        {"dot-dot", with({{"../escaped", "pwned"}}), "", "Mise à jour 1.9.0 : installation impossible (", "« .. »"},
        {"absolute", with({{(tmp_ / "escaped").string(), "pwned"}}), "", "Mise à jour 1.9.0 : installation impossible (",
         "refusée"},
        {"link out", with(link_chain(true)), "", "Mise à jour 1.9.0 : installation impossible (", "lien hors du dossier"},
        {"bomb", with({{"zeros", std::string(16u << 20, '\0')}}), "", "Mise à jour 1.9.0 : installation impossible (",
         "trop grande"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(data() / "tarvostudio.log");
        fs::remove(data() / "update-refused.json");
        site.clear_requests();
        test::RecordingNotifier notifier;
        const ReleaseAsset a = asset_for("1.9.0", c.announced);
        publish({a});
        serve_package(a, c.served.empty() ? c.announced : c.served);
        auto fresh = std::make_shared<test::FakeSleeper>();
        fresh->set_limit(3);
        sleeper = fresh;
        run();  // returns only when the sleeper ends it: the updater went on after the refusal

        const auto lines = log_lines(data());
        ASSERT_EQ(lines.size(), 4u);
        EXPECT_EQ(lines[0], "Mise à jour 1.9.0 : téléchargement");
        EXPECT_THAT(lines[1], ::testing::StartsWith(c.line));
        EXPECT_THAT(lines[1], HasSubstr(c.reason));
        EXPECT_EQ(lines[2], "Mise à jour 1.9.0 : paquet déjà refusé, en attente d'une autre version");
        EXPECT_EQ(lines[3], lines[2]);
        EXPECT_THAT(notifier.texts(), ElementsAre(lines[1]));
        EXPECT_EQ(site.requests(std::string("GET ") + kFeedFolder + "/" + a.file_name).size(), 1u);
        EXPECT_EQ(site.requests(std::string("GET ") + kFeedFolder + "/releases.linux.json").size(), 3u);
        EXPECT_TRUE(proxy->events().empty());
        EXPECT_FALSE(fs::exists(tmp_ / "escaped"));
        EXPECT_FALSE(fs::exists(copy.root / "escaped"));
        expect_untouched(c.what);
        EXPECT_EQ(refused_package_sha256(data()), a.sha256);
    }

    // The memory holds across starts; a new package offered is fetched and handed over.
    const std::string next = make_tar(release_items("1.9.1"));
    const ReleaseAsset b = asset_for("1.9.1", next);
    publish({b});
    serve_package(b, next);
    auto fresh = std::make_shared<test::FakeSleeper>();
    sleeper = fresh;
    run();
    EXPECT_EQ(proxy->of<ev::UpdateReady>().size(), 1u);
    EXPECT_TRUE(fs::exists(copy.root / "app-1.9.1" / "tarvostudio"));
}

// A folder that went missing between the preparation and the hand-over: the
// program is not restarted, keeps running, and the package is remembered.
TEST_F(ApplyTest, HandOverThatCannotSwitchLeavesTheProgramAndRemembersThePackage) {
    const std::string package = make_tar(release_items("1.9.0"));
    const ReleaseAsset a = asset_for("1.9.0", package);
    serve_package(a, package);
    auto m = manager();
    ASSERT_FALSE(m->download(a));
    ASSERT_EQ(m->prepare(a), std::nullopt);
    fs::remove_all(copy.root / "app-1.9.0");
    const std::string error = apply_update(ev::UpdateReady{a.package_id, a.version, a.file_name, a.sha256, a.size, m});
    EXPECT_THAT(error, HasSubstr("app-1.9.0"));
    EXPECT_EQ(platform::read_link(copy.root / "current"), fs::path("app-1.7.1"));
    EXPECT_EQ(refused_package_sha256(data()), a.sha256);
}

}  // namespace
}  // namespace tarvo
