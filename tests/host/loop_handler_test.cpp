/*
 * Tests handle_loop_event through the LoopTest fixture. Each test sends app, engine or loop
 * events, then reads what the handler left behind: the recorders, the shared config and stream
 * state, the library, the engine channel and the log file in the temporary home. Together they
 * cover saved clips and retention, window and tray lifetime, uploads, linking, live streaming,
 * pairing notices and an update that fails.
 */
#include "host/loop_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "core/log.h"
#include "bus/live_flag.h"
#include "bus/work_gate.h"
#include "engine/clip_naming.h"
#include "library/library.h"
#include "library/saved_clip_record.h"
#include "loop_fixture.h"

namespace tarvo {
namespace {

using test::Banner;
using ::testing::ElementsAre;

class LoopHandlerTest : public test::LoopTest {};

TEST_F(LoopHandlerTest, KillClipWhileLinkedIsRecordedQueuedAndAnnounced) {
    // A non-empty token makes the program linked.
    set_config([](Config& c) { c.token = "tok"; });
    const std::string path = make_clip("Skarnel 2026-12-14 15-00-00.mp4");
    const std::vector<KillEvent> kills{{{"victim", "a"}}, {{"victim", "b"}}};
    // A kill clip with two kill events gets a counted title. One upload carrying the kills is
    // queued, a pending banner shows, and one beep sounds.
    engine_event(engine_ev::ClipSaved{path, "Skarnel", "kill", kills});

    Entry entry = find_entry(path);
    EXPECT_EQ(entry.title, "Clip auto · 2 kills");
    EXPECT_EQ(entry.trigger, "kill");
    EXPECT_EQ(entry.game, "Skarnel");
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].path, path);
    EXPECT_EQ(uploads[0].trigger, "kill");
    EXPECT_EQ(uploads[0].kills, kills);
    EXPECT_THAT(banners, ElementsAre(Banner{"Clip auto enregistré", "Envoi sur ta fiche…", BannerKind::Pending}));
    EXPECT_EQ(beeps, 1);
    auto states = page->of_type("state");
    ASSERT_EQ(states.size(), 1u);
    ASSERT_EQ(states[0]["clips"].size(), 1u);
    EXPECT_EQ(states[0]["clips"][0]["title"], "Clip auto · 2 kills");
    EXPECT_FALSE(ctx.uploading.contains(path)) << "the upload worker announces the upload itself";
}

// Videos named like clips that OBS announced (or a program that took OBS's
// port) enter the library as every saved clip does. Back on the built-in
// engine, retention counts and deletes only the clips that the engine wrote,
// oldest first, each with a log line; the announced videos stay however old.
TEST_F(LoopHandlerTest, RetentionDeletesOnlyTheClipsThatTheEngineWrote) {
    namespace fs = std::filesystem;
    // The lookup applies to the whole process, so it is cleared at the end and later tests do not
    // see it.
    set_clip_library_lookup(engine_clips_held);
    // ancient is a year back. The six announced videos get times of ancient plus 0 to 5 s, and the
    // fifty engine clips ancient plus 1 h plus 0 to 49 s, so the announced ones are the oldest of
    // all.
    const auto ancient = fs::file_time_type::clock::now() - std::chrono::hours(24 * 365);
    std::vector<std::string> announced, own;
    for (int i = 0; i < 6; ++i) {
        announced.push_back(make_clip("Vacances 2020-07-14 10-00-0" + std::to_string(i) + ".mp4"));
        fs::last_write_time(announced.back(), ancient + std::chrono::seconds(i));
        engine_event(engine_ev::ClipSaved{announced.back(), "Vacances", "hotkey", {}});
    }
    for (int i = 0; i < 50; ++i) {
        char name[64];
        std::snprintf(name, sizeof name, "Skarnel 2026-01-01 10-00-%02d.mp4", i);
        own.push_back(make_clip(name));
        fs::last_write_time(own.back(), ancient + std::chrono::hours(1) + std::chrono::seconds(i));
        // The trailing true sets these ClipSaved events apart from the announced ones, which leave
        // it out.
        engine_event(engine_ev::ClipSaved{own.back(), "Skarnel", "hotkey", {}, true});
    }
    // The writer writes a small file and reports no error, so save_named_clip succeeds without
    // encoding anything.
    auto write = [](const fs::path& path, uint32_t) -> std::optional<std::string> {
        test::write_file(path, "clip");
        return std::nullopt;
    };
    const std::string deleted = "Clip effacé (seuls les 50 plus récents sont gardés) : ";
    for (int round = 0; round < 2; ++round) {
        // Each round uses a later timestamp, which gives the clip a new name.
        SavedClip saved = save_named_clip("Skarnel", "hotkey", clips_folder(), 1780000000 + round, write);
        ASSERT_TRUE(saved.ok) << saved.error;
        engine_event(engine_ev::ClipSaved{saved.path.string(), "Skarnel", "hotkey", {}, true});
        for (const auto& a : announced) EXPECT_TRUE(fs::exists(a)) << a;
        // Each new clip makes 51 engine clips, so the oldest one goes. Round 0 deletes own[0],
        // round 1 deletes own[1], and own[i] survives only while i > round.
        for (int i = 0; i < 50; ++i) EXPECT_EQ(fs::exists(own[i]), i > round) << own[i];
        EXPECT_NE(test::read_file(data() / "tarvostudio.log").find(deleted + own[round]), std::string::npos);
    }
    const std::string log = test::read_file(data() / "tarvostudio.log");
    for (const auto& a : announced) EXPECT_EQ(log.find(deleted + a), std::string::npos) << a;
    set_clip_library_lookup(nullptr);
}

// Three settings cases over the same file. Not linked still queues and shows a banner. Auto upload
// off shows a banner but queues nothing. Overlay off queues but shows no banner.
TEST_F(LoopHandlerTest, SavedClipBannerAndQueueFollowTheSettings) {
    constexpr BannerKind kDone = BannerKind::Done;
    struct Case {
        const char* label;
        std::string token;
        bool overlay;
        bool auto_upload;
        std::vector<Banner> banners;
        size_t uploads;
    };
    const Case cases[] = {
        {"not linked still queues", "", true, true, {{"Clip Skarnel enregistré", "Retrouve-le dans Mes clips", kDone}}, 1},
        {"no auto upload", "tok", true, false, {{"Clip Skarnel enregistré", "Retrouve-le dans Mes clips", kDone}}, 0},
        {"overlay off", "tok", false, true, {}, 1},
    };
    for (const auto& c : cases) {
        banners.clear();
        uploads.clear();
        set_config([&](Config& cfg) {
            cfg.token = c.token;
            cfg.overlay = c.overlay;
            cfg.auto_upload = c.auto_upload;
        });
        engine_event(engine_ev::ClipSaved{make_clip("a.mp4"), "Skarnel", "hotkey", {}});
        EXPECT_EQ(banners, c.banners) << c.label;
        EXPECT_EQ(uploads.size(), c.uploads) << c.label;
    }
    // Hotkey clips make no beep here, and their entry gets an empty title.
    EXPECT_EQ(beeps, 0);
    EXPECT_EQ(find_entry(make_clip("a.mp4")).title, "");
}

// Only the kill trigger gets a title, with "kill" made plural above 1.
TEST(ClipTitle, KillCountAndPlural) {
    EXPECT_EQ(clip_title("kill", 1), "Clip auto · 1 kill");
    EXPECT_EQ(clip_title("kill", 3), "Clip auto · 3 kills");
    EXPECT_EQ(clip_title("hotkey", 3), "");
}

TEST_F(LoopHandlerTest, EventsBeforeTheTrayOrWithTheWindowClosedAreDropped) {
    // With no tray, events are dropped even though a window exists.
    ctx.tray.reset();
    handle(ev::RefreshState{});
    handle(ev::Toast{"x", true});
    EXPECT_TRUE(page->messages.empty());

    bool started = false;
    ctx.services.start_tray = [&](AppContext& c) {
        started = true;
        c.tray = std::make_unique<test::RecordingTray>(tray);
    };
    // Started calls services.start_tray; once the tray exists, the toast reaches the page.
    LoopEvent first{loop_ev::Started{}};
    handle_loop_event(ctx, first, control);
    EXPECT_TRUE(started);
    handle(ev::Toast{"x", true});
    EXPECT_EQ(page->messages.back(), nlohmann::json({{"type", "toast"}, {"text", "x"}, {"ok", true}}));

    ctx.window.reset();
    page->messages.clear();
    handle(ev::Toast{"y", false});
    handle(ev::Select{"/c.mp4"});
    handle(ev::Schedule{{{"week", 1}}});
    handle(ev::PageRaw{{{"type", "cams"}, {"cams", nlohmann::json::array()}}});
    handle(ev::RefreshState{});
    // open_window sets the window directly, with no Show, so only messages kept back for a later
    // window could appear.
    open_window();
    EXPECT_TRUE(page->messages.empty()) << "nothing is queued for a later window";
}

TEST_F(LoopHandlerTest, ShowHandsTheLaunchersTokenToTheWindow) {
    auto* open = static_cast<test::RecordingWindow*>(ctx.window.get());
    handle(ev::Show{});
    // Show without a token presents the window and sets no token; with one, the token is set as
    // well.
    handle(ev::Show{"launch-1", nullptr});
    EXPECT_EQ(open->presented, 2);
    EXPECT_EQ(open->tokens, std::vector<std::string>{"launch-1"}) << "no token, nothing set";

    // A window made for the request takes the token too, then comes forward.
    ctx.window.reset();
    // With no window, Show makes one through services.create_window, hands it the token, then
    // presents it once.
    handle(ev::Show{"launch-2", nullptr});
    ASSERT_TRUE(ctx.window);
    auto* made = static_cast<test::RecordingWindow*>(ctx.window.get());
    EXPECT_EQ(made->tokens, std::vector<std::string>{"launch-2"});
    EXPECT_EQ(made->presented, 1);
}

// The launch that asked is told once its window was shown; once the
// program's end has begun, the window stays as it is and the launch is
// told nothing (it starts the program again once this one has ended).
TEST_F(LoopHandlerTest, ShowTellsTheLaunchOnlyWhileTheProgramRuns) {
    struct Case {
        bool ending;
        std::optional<bool> told;  // what the launch hears: taken, or dropped
    };
    // The gate closed for the ending case stays closed for the rest of this test, so the running
    // case comes first. While running, the receipt hears true and a window is made; once ending,
    // it hears false and no window is made.
    for (const Case c : {Case{false, true}, Case{true, false}}) {
        SCOPED_TRACE(c.ending ? "while the program ends" : "while it runs");
        ctx.window.reset();
        if (c.ending) work_gate().close(kProgramEnding);
        std::optional<bool> told;
        handle(ev::Show{"launch", std::make_shared<ShowReceipt>([&](bool taken) { told = taken; })});
        EXPECT_EQ(told, c.told);
        EXPECT_EQ(static_cast<bool>(ctx.window), !c.ending);
    }
}

TEST_F(LoopHandlerTest, PageMessagesFromWorkers) {
    // Worker events become page messages in order. select carries path, schedule carries its data
    // under "data", and a raw message passes through as it is.
    handle(ev::Select{"/clips/b.mp4"});
    handle(ev::Schedule{{{"week", 2}}});
    handle(ev::PageRaw{{{"type", "cams"}, {"cams", nlohmann::json::array()}}});
    EXPECT_EQ(page->messages[0], nlohmann::json({{"type", "select"}, {"path", "/clips/b.mp4"}}));
    EXPECT_EQ(page->messages[1], nlohmann::json({{"type", "schedule"}, {"data", {{"week", 2}}}}));
    EXPECT_EQ(page->messages[2]["type"], "cams");
}

TEST_F(LoopHandlerTest, ShownChangesAreSentOnceAndCloseDropsTheWindow) {
    auto resize = [&](uint64_t id, int w, int h) {
        LoopEvent e{loop_ev::WindowResized{id, w, h}};
        handle_loop_event(ctx, e, control);
    };
    // A 0 by 0 size sends "shown off" once, and repeating it sends nothing. Another window's id is
    // ignored. The first non-zero size sends "shown on", and a later resize that keeps the window
    // shown sends nothing.
    resize(kWindowId, 0, 0);
    resize(kWindowId, 0, 0);
    resize(99, 800, 600);
    resize(kWindowId, 800, 600);
    resize(kWindowId, 1024, 600);
    EXPECT_EQ(page->messages,
              (std::vector<nlohmann::json>{{{"type", "shown"}, {"on", false}}, {{"type", "shown"}, {"on", true}}}));

    auto* open = ctx.window.get();
    LoopEvent other{loop_ev::WindowCloseRequested{99}};
    handle_loop_event(ctx, other, control);
    EXPECT_EQ(ctx.window.get(), open) << "another window's close request";
    page->messages.clear();

    // Closing drops the window with its page; the program stays in the tray
    // and nothing reaches a page until a new window is made.
    LoopEvent close{loop_ev::WindowCloseRequested{kWindowId}};
    handle_loop_event(ctx, close, control);
    EXPECT_FALSE(ctx.window);
    EXPECT_FALSE(control.exit) << "the program stays in the tray";
    handle(ev::Toast{"pendant", true});
    EXPECT_TRUE(page->messages.empty());

    // Show makes a new window, whose page gets a fresh state.
    handle(ev::Show{});
    // windows_created counts calls to services.create_window.
    EXPECT_EQ(windows_created, 1);
    ASSERT_TRUE(ctx.window);
    EXPECT_TRUE(ctx.window->shown);
    EXPECT_EQ(page->of_type("toast").size(), 0u) << "nothing is replayed";
    EXPECT_EQ(page->of_type("state").size(), 1u);
}

TEST_F(LoopHandlerTest, UnlinkedClearsTheTokenOnceAndAlwaysTheStreamInfo) {
    set_config([](Config& c) {
        c.token = "tok";
        c.name = "Kiro";
    });
    stream->locked().info = {{"configured", true}};
    // First unlink with a token: the token is cleared in memory and in config.json, one notice is
    // sent, the tray account shows "-", stream info is nulled and a state is pushed.
    handle(ev::Unlinked{});
    EXPECT_EQ(config->snapshot().token, "");
    EXPECT_EQ(load_config().token, "") << "saved";
    EXPECT_TRUE(std::filesystem::exists(data() / "config.json"));
    EXPECT_THAT(notifier.texts(), ElementsAre("Cette appli a été déliée de ta fiche. Relie ton compte Steam."));
    EXPECT_THAT(tray->accounts, ElementsAre("-"));
    EXPECT_TRUE(stream->snapshot().info.is_null());
    EXPECT_EQ(page->of_type("state").size(), 1u);

    // config.json is removed so that any save would show up as a new file.
    std::filesystem::remove(data() / "config.json");
    stream->locked().info = {{"configured", true}};
    // Second unlink, with the token already empty: no notice and no save, but stream info is still
    // nulled and a state is pushed again.
    handle(ev::Unlinked{});
    EXPECT_EQ(notifier.texts().size(), 1u) << "no second toast";
    EXPECT_FALSE(std::filesystem::exists(data() / "config.json")) << "no save";
    EXPECT_TRUE(stream->snapshot().info.is_null());
    EXPECT_EQ(page->of_type("state").size(), 2u);
}

TEST_F(LoopHandlerTest, UploadProgressMarksTheClipAndTellsTheUser) {
    const std::string path = make_clip("u.mp4");
    // The tray comes back to this status, in cyan, once the upload finishes.
    engine_event(engine_ev::Status{"Enregistrement : Skarnel", true});
    handle(ev::UploadStarted{path});
    EXPECT_TRUE(ctx.uploading.contains(path));
    EXPECT_EQ(page->of_type("state").back()["clips"][0]["uploading"], true);
    EXPECT_EQ(tray->statuses.back(), std::make_pair(std::string("Envoi du clip…"), kAmber));

    // UploadFinished with false first is handled as a success: the clip leaves uploading, the tray
    // returns to the engine's status, and a done banner shows the URL.
    handle(ev::UploadFinished{false, "https://orvane.fr/c/1", path});
    EXPECT_FALSE(ctx.uploading.contains(path));
    EXPECT_EQ(tray->statuses.back(), std::make_pair(std::string("Enregistrement : Skarnel"), kCyan));
    EXPECT_THAT(banners, ElementsAre(Banner{"Clip en ligne sur ta fiche", "https://orvane.fr/c/1", BannerKind::Done}));

    engine_event(engine_ev::Status{"En attente du jeu", false});
    // After a status with false, a failure (true first) and a success both reach the notifier, and
    // the page's status follows the engine's last status.
    handle(ev::UploadFinished{true, "Le site ne répond pas", path});
    handle(ev::UploadFinished{false, "https://orvane.fr/c/2", path});
    EXPECT_THAT(notifier.texts(), ElementsAre("Le site ne répond pas", "Clip envoyé sur ta fiche : https://orvane.fr/c/2"));
    EXPECT_EQ(page->of_type("state").back()["status"], nlohmann::json({{"ok", false}, {"text", "En attente du jeu"}}));
}

TEST_F(LoopHandlerTest, LiveStartAndEnd) {
    stream->locked().login = "kiro";
    stream->locked().phase = StreamPhase::Starting;
    set_config([](Config& c) {
        c.overlay = false;
        c.token = "tok";
    });
    // With the overlay off, going live moves the phase from Starting to Live, sets the live flag
    // and tells the notifier, with no banner.
    engine_event(engine_ev::LiveStarted{});
    EXPECT_EQ(stream->snapshot().phase, StreamPhase::Live);
    EXPECT_TRUE(live_flag());
    EXPECT_THAT(notifier.texts(), ElementsAre("Tu es en direct : twitch.tv/kiro · diffusé sur orvane"));
    EXPECT_EQ(page->of_type("state").back()["stream"]["phase"], "live");

    // A lost connection shows on the page until the stream is back, and
    // changes nothing else.
    const size_t notices = notifier.texts().size();
    // Reconnecting only toggles the flag in the page's stream state; the phase stays live and no
    // notice is added.
    engine_event(engine_ev::LiveReconnecting{true});
    EXPECT_EQ(page->of_type("state").back()["stream"]["reconnecting"], true);
    EXPECT_EQ(page->of_type("state").back()["stream"]["phase"], "live");
    engine_event(engine_ev::LiveReconnecting{false});
    EXPECT_EQ(page->of_type("state").back()["stream"]["reconnecting"], false);
    engine_event(engine_ev::LiveReconnecting{true});
    EXPECT_EQ(notifier.texts().size(), notices);

    // The end clears reconnecting, sets the phase to Off, clears the live flag, spawns the stream
    // stop with the linked token, and moves the tray item from Live to Off.
    engine_event(engine_ev::LiveEnded{});
    EXPECT_EQ(page->of_type("state").back()["stream"]["reconnecting"], false);
    EXPECT_EQ(stream->snapshot().phase, StreamPhase::Off);
    EXPECT_FALSE(live_flag());
    EXPECT_THAT(stop_tokens, ElementsAre("tok"));
    EXPECT_EQ(notifier.texts().back(), "Stream terminé : Merci d'avoir streamé avec Orvane !");
    EXPECT_THAT(tray->stream_items, ElementsAre(StreamPhase::Live, StreamPhase::Off));

    // With the overlay on, a start and an end with a reason give the two banners, and the reason
    // is written to the log.
    set_config([](Config& c) { c.overlay = true; });
    engine_event(engine_ev::Status{"Enregistrement", true});
    engine_event(engine_ev::LiveStarted{});
    engine_event(engine_ev::LiveEnded{"RTMP coupé"});
    EXPECT_THAT(banners, ElementsAre(Banner{"EN DIRECT sur Twitch", "twitch.tv/kiro · diffusé sur orvane", BannerKind::Done},
                                     Banner{"Stream arrêté", "RTMP coupé", BannerKind::Failed}));
    EXPECT_NE(test::read_file(data() / "tarvostudio.log").find("Live terminé : RTMP coupé"), std::string::npos);
}

TEST_F(LoopHandlerTest, StreamReports) {
    stream->locked().phase = StreamPhase::Starting;
    // A failed start returns the phase to Off, tells the notifier and pushes exactly one state.
    handle(ev::StreamStartFailed{"Accès refusé"});
    EXPECT_EQ(stream->snapshot().phase, StreamPhase::Off);
    EXPECT_THAT(notifier.texts(), ElementsAre("Stream impossible : Accès refusé"));
    EXPECT_EQ(page->of_type("state").size(), 1u);

    handle(ev::StreamStopped{"Fin du créneau"});
    // StreamStopped sends a StopStream command to the engine, read here from the fixture's
    // receiving end.
    EngineCommand c;
    ASSERT_EQ(engine.try_recv(c), RecvStatus::Ok);
    EXPECT_TRUE(std::holds_alternative<engine_cmd::StopStream>(c));
    EXPECT_EQ(notifier.texts().back(), "Fin du créneau");

    handle(ev::StreamInfo{{{"configured", true}}});
    EXPECT_EQ(page->of_type("state").back()["stream"]["info"], nlohmann::json({{"configured", true}}));

    // A Game event from the engine sets the game in the stream state.
    engine_event(engine_ev::Game{"Skarnel"});
    EXPECT_EQ(stream->snapshot().game, "Skarnel");
}

TEST_F(LoopHandlerTest, NoticesAndEngineFailures) {
    // Linked with a name and Linked without one give two different wordings.
    handle(ev::Linked{"Kiro"});
    handle(ev::Linked{""});
    handle(ev::Notice{"n"});
    handle(ev::PairingNotice{"p"});
    // A clip failure before any engine status goes to the notifier; after a status with true, it
    // becomes a Failed banner instead.
    engine_event(engine_ev::ClipFailed{"Pas de jeu"});
    engine_event(engine_ev::Status{"Enregistrement", true});
    engine_event(engine_ev::ClipFailed{"Disque plein"});
    EXPECT_THAT(notifier.texts(), ElementsAre("C'est bon, Kiro ! Tes clips iront sur ta fiche Tarvo.",
                                              "C'est bon ! Tes clips iront sur ta fiche Tarvo.", "n", "p", "Pas de jeu"));
    EXPECT_THAT(banners, ElementsAre(Banner{"Clip raté", "Disque plein", BannerKind::Failed}));
}

// Where no notification server runs, the open window is the only place the
// user sees the pairing code, and why a pairing ended.
TEST_F(LoopHandlerTest, PairingNoticesReachThePageToo) {
    const std::string code = "Connecte-toi avec Steam dans ton navigateur (code K7Q2).";
    // Both texts reach the page as "pairing" messages, the pairing notice with ok true and the
    // plain notice with ok false, and both still reach the notifier.
    handle(ev::PairingNotice{code});
    handle(ev::Notice{"Le code a expiré, recommence."});
    const auto pushed = page->of_type("pairing");
    ASSERT_EQ(pushed.size(), 2u);
    EXPECT_EQ(pushed[0], nlohmann::json({{"type", "pairing"}, {"text", code}, {"ok", true}}));
    EXPECT_EQ(pushed[1], nlohmann::json({{"type", "pairing"}, {"text", "Le code a expiré, recommence."}, {"ok", false}}));
    EXPECT_THAT(notifier.texts(), ElementsAre(code, "Le code a expiré, recommence."));
}

TEST_F(LoopHandlerTest, UpdateThatCannotBeAppliedLeavesTheProgramRunningAndSaysSoOnce) {
    const bool had_window = static_cast<bool>(ctx.window);
    const bool had_tray = static_cast<bool>(ctx.tray);
    // A non-empty string from apply_update is the reason the update could not be applied.
    ctx.services.apply_update = [](const ev::UpdateReady&) { return std::string("paquet absent"); };
    handle(ev::UpdateReady{"tarvo", "1.8.0", "tarvo-1.8.0.nupkg", "", 0, nullptr});
    EXPECT_EQ(static_cast<bool>(ctx.window), had_window);
    EXPECT_EQ(static_cast<bool>(ctx.tray), had_tray);
    EXPECT_FALSE(control.exit);
    // The user is told once, with the version and the reason. The window and tray are kept, and no
    // exit is requested.
    EXPECT_THAT(notifier.texts(), ElementsAre("Mise à jour 1.8.0 : installation impossible (paquet absent)"));
    const std::string log = test::read_file(data() / "tarvostudio.log");
    // The log holds both the restart line and the failure line.
    EXPECT_NE(log.find("Mise à jour vers 1.8.0 : redémarrage"), std::string::npos);
    EXPECT_NE(log.find("Mise à jour 1.8.0 : installation impossible (paquet absent)"), std::string::npos);
}

}  // namespace
}  // namespace tarvo
