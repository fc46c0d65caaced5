/*
 * Tests the upload job and the worker thread against a fake site, a fake sleeper and a recording
 * proxy. A job registers the clip with POST /clipper/clips (game, kills, size, trigger), streams
 * the file by PUT to the returned upload_url without Authorization, then POSTs /complete and
 * records the site's id, title and url in the library. Transport failures start over from a new
 * registration after growing waits; other failures end the job at once, and a 401 ends it with
 * Unlinked. Before the site hears anything, the file must be a library clip in a clip folder, with
 * one name, owned by the user, and unchanged until its last byte is read.
 */
#include "library/upload_worker.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <thread>

#include "testkit/run_tool.h"
#include "../site/broken_peer.h"
#include "../site/site_fixture.h"
#include "library/clip_folders.h"
#include "library/library.h"
#include "library/upload_file.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::FakeReply;
using std::chrono::milliseconds;

// Text of a failed upload whose token the site refused.
constexpr const char* kRelink = "Clip gardé sur ton PC : relie ton compte Steam.";

class UploadWorkerTest : public test::SiteTest {
protected:
    void SetUp() override {
        SiteTest::SetUp();
        fs::create_directories(clips_);
        set_token("tok-42");
    }

    // A clip of `size` bytes that are not all alike.
    std::string make_clip(const fs::path& file, size_t size = 300'000) {
        std::string bytes(size, '\0');
        // Each byte depends on its index (byte 1 is 131), so a dropped, doubled or misplaced chunk
        // changes the body's sha256.
        for (size_t i = 0; i < size; ++i) bytes[i] = static_cast<char>((i * 131 + i / 977) & 0xFF);
        test::write_file(file, bytes);
        return bytes;
    }

    // The fixture sleeper records the waits asked for, which sleeps() returns.
    void run(const UploadJob& job) { upload_job(job, *proxy, *config, sleeper); }

    // The log's messages without their time stamps.
    std::vector<std::string> log_messages() {
        std::vector<std::string> out;
        std::istringstream in(test::read_file(data() / "tarvostudio.log"));
        for (std::string line; std::getline(in, line);) {
            // The message follows the first "] "; a line without one is kept whole, so "[t] Clip
            // envoyé" gives "Clip envoyé".
            auto close = line.find("] ");
            out.push_back(close == std::string::npos ? line : line.substr(close + 2));
        }
        return out;
    }

    std::vector<milliseconds> sleeps() { return sleeper.sleeps(); }

    // The program's own clip folder, one of the folders from which clips may be sent.
    fs::path clips_ = test::process_clips_folder();
    fs::path clip_ = clips_ / "Skarnel 2025-03-09 21-07-05.mp4";
};

std::string sha256_of_file(const fs::path& file) {
    // sha256sum prints the 64 hex digits first, then the file name.
    auto r = test::run_tool("sha256sum " + test::shell_quote(file.string()));
    return r.out.substr(0, 64);
}

TEST_F(UploadWorkerTest, RegistersStreamsTheFileCompletesAndRecordsTheSiteClip) {
    make_clip(clip_);
    const std::string gone = (clips_ / "deleted.mp4").string();
    // The library load at the end finds one entry, so this record is gone after the job's update.
    ASSERT_TRUE(record_clip(gone, "hotkey", "", "").ok());  // its file never existed: purged by the update
    const json kill = {{"at", 1741550825}, {"victim", "Bob"}, {"weapon", "AK"}, {"distance", 12.5}};

    // A job is the path, the trigger and the kills list sent with the registration.
    run({clip_.string(), "kill", {kill, json{{"victim", "Éve"}}}});

    auto regs = site.requests("POST /clipper/clips");
    ASSERT_EQ(regs.size(), 1u);
    // The kill objects go out as given, keys in sorted order, and size is the file's byte count.
    EXPECT_EQ(regs[0].body,
              R"({"game":"Skarnel","kills":[{"at":1741550825,"distance":12.5,"victim":"Bob","weapon":"AK"},)"
              R"({"victim":"Éve"}],"size":300000,"trigger":"kill"})");
    EXPECT_EQ(regs[0].header("Authorization"), "Bearer tok-42");

    // Unless told otherwise, the fake site answers a registration with id 1001 and an upload
    // address at /storage/clip-1001.mp4.
    auto puts = site.requests("PUT /storage/clip-1001.mp4");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].body_size, 300'000u);
    EXPECT_EQ(puts[0].body_sha256, sha256_of_file(clip_));
    EXPECT_EQ(puts[0].header("Content-Type"), "video/mp4");
    EXPECT_EQ(puts[0].header("Content-Length"), "300000");
    // The storage gets no bearer token; only the site's own routes carry it.
    EXPECT_EQ(puts[0].header_count("Authorization"), 0u);

    auto completes = site.requests("POST /clipper/clips/1001/complete");
    ASSERT_EQ(completes.size(), 1u);
    EXPECT_EQ(completes[0].body, "{}");
    EXPECT_EQ(completes[0].header("Authorization"), "Bearer tok-42");

    auto events = proxy->events();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(std::get<ev::UploadStarted>(events[0]).path, clip_.string());
    const auto& done = std::get<ev::UploadFinished>(events[1]);
    EXPECT_FALSE(done.failed);
    EXPECT_EQ(done.text, "Clip 1001");
    EXPECT_EQ(done.path, clip_.string());
    // Only the 500 ms wait that starts the job: nothing was retried.
    EXPECT_EQ(sleeps(), std::vector<milliseconds>{milliseconds(500)});
    EXPECT_EQ(log_messages(), std::vector<std::string>{"Clip envoyé : Clip 1001 (" + clip_.string() + ")"});

    std::lock_guard lock(library_lock());
    const std::vector<Entry> entries = load_library();
    ASSERT_EQ(entries.size(), 1u);
    // The entry takes the site's title, id and origin + "/clips/1001"; trigger and game stay empty
    // here.
    EXPECT_EQ(entries[0], (Entry{clip_.string(), "Clip 1001", "", 1001, site.origin() + "/clips/1001", ""}));
}

TEST_F(UploadWorkerTest, TheSiteTitleReplacesTheLocalOneAndAMissingTitleReadsClip) {
    make_clip(clip_);
    ASSERT_TRUE(record_clip(clip_.string(), "hotkey", "Mon tir", "Jeu").ok());
    // A negative id is accepted, and the reply carries no title.
    site.reply("POST /clipper/clips", FakeReply::json({{"id", -5}, {"upload_url", site.storage_url("c.mp4")}}));
    // A url that is not a string leaves the entry's url empty, as checked below.
    site.reply("POST /clipper/clips/-5/complete", FakeReply::json({{"url", 7}}));

    run({clip_.string(), "hotkey", {}});

    // The game sent is the one recorded in the library, "Jeu".
    EXPECT_EQ(site.requests("POST /clipper/clips")[0].json_body()["game"], "Jeu");
    EXPECT_EQ(site.requests("POST /clipper/clips/-5/complete").size(), 1u);
    ASSERT_EQ(proxy->of<ev::UploadFinished>().size(), 1u);
    EXPECT_EQ(proxy->of<ev::UploadFinished>()[0].text, "Clip");
    // With no site title the entry reads "Clip"; the local "Mon tir" is not kept.
    EXPECT_EQ(find_entry(clip_.string()), (Entry{clip_.string(), "Clip", "hotkey", -5, "", "Jeu"}));
}

TEST_F(UploadWorkerTest, FailuresThatAreNotRetriedEndTheJobAtOnce) {
    struct Case {
        std::string name;
        bool file_exists;
        std::vector<std::pair<std::string, FakeReply>> replies;
        std::string error;  // inside the final text
        // Registrations the site should see: 0 when the file check fails first.
        size_t registrations;
    };
    // The PUT route for the upload address in `upload` below.
    const std::string put = "PUT /storage/clip.mp4";
    const json upload = {{"id", 12}, {"upload_url", site.storage_url("clip.mp4")}};
    const Case cases[] = {
        {"missing file", false, {}, "Clip introuvable : No such file or directory (os error 2)", 0},
        {"id as text", true, {{"POST /clipper/clips", FakeReply::json({{"id", "12"}})}}, "Réponse inattendue du site", 1},
        {"id with a fraction", true, {{"POST /clipper/clips", FakeReply::json({{"id", 12.5}})}}, "Réponse inattendue du site", 1},
        {"id beyond 64 bits", true, {{"POST /clipper/clips", FakeReply::json(json::parse(R"({"id":9223372036854775808})"))}},
         "Réponse inattendue du site", 1},
        {"reply not an object", true, {{"POST /clipper/clips", FakeReply::json(json::array({12}))}}, "Réponse inattendue du site", 1},
        {"storage refuses", true, {{"POST /clipper/clips", FakeReply::json(upload)}, {put, FakeReply::raw(403, "<Error/>")}},
         "Le stockage a refusé le clip (erreur 403)", 1},
        {"site error", true, {{"POST /clipper/clips", FakeReply::json({{"message", "Quota atteint"}}, 429)}}, "Quota atteint", 1},
        {"completion error", true,
         {{"POST /clipper/clips", FakeReply::json(upload)}, {put, FakeReply::raw(200, "")},
          {"POST /clipper/clips/12/complete", FakeReply::raw(500, "")}},
         "Erreur 500 du site", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Cleared each time, so "missing file" does not see the previous case's clip.
        fs::remove(clip_);
        if (c.file_exists) make_clip(clip_, 1000);
        site.clear_requests();
        for (const auto& [route, reply] : c.replies) site.reply(route, reply);
        // The log is removed so each case sees only its own single line.
        fs::remove(data() / "tarvostudio.log");
        test::RecordingProxy events;
        test::FakeSleeper clock;

        upload_job({clip_.string(), "hotkey", {}}, events, *config, clock);

        EXPECT_EQ(site.requests("POST /clipper/clips").size(), c.registrations);
        ASSERT_EQ(events.events().size(), 2u);
        EXPECT_EQ(std::get<ev::UploadStarted>(events.events()[0]).path, clip_.string());
        const auto done = std::get<ev::UploadFinished>(events.events()[1]);
        EXPECT_TRUE(done.failed);
        EXPECT_EQ(done.text, "Clip gardé sur ton PC, envoi impossible : " + c.error);
        // Even a failure that is not retried makes exactly one wait, the 500 ms at the start.
        EXPECT_EQ(clock.sleeps(), std::vector<milliseconds>{milliseconds(500)});
        EXPECT_EQ(log_messages(), std::vector<std::string>{"Envoi échoué : " + c.error});
        std::lock_guard lock(library_lock());
        // A failed job records nothing, not even the clip itself.
        EXPECT_TRUE(load_library().empty());
    }
}

TEST_F(UploadWorkerTest, ARefusedTokenUnlinksWithoutTouchingTheLibrary) {
    make_clip(clip_);
    ASSERT_TRUE(record_clip(clip_.string(), "kill", "Clip auto · 1 kill", "Skarnel").ok());
    const std::string library_before = test::read_file(data() / "library.json");
    fs::remove(data() / "tarvostudio.log");
    // The refusal comes only at completion, after the PUT succeeded.
    site.reply("POST /clipper/clips/{}/complete", FakeReply::json({{"message", "expired"}}, 401));

    run({clip_.string(), "kill", {}});

    EXPECT_EQ(site.requests("PUT /storage/clip-1001.mp4").size(), 1u);
    auto events = proxy->events();
    // UploadFinished comes before Unlinked.
    ASSERT_EQ(events.size(), 3u);
    EXPECT_TRUE(std::holds_alternative<ev::UploadStarted>(events[0]));
    const auto& done = std::get<ev::UploadFinished>(events[1]);
    EXPECT_TRUE(done.failed);
    EXPECT_EQ(done.text, kRelink);
    EXPECT_TRUE(std::holds_alternative<ev::Unlinked>(events[2]));
    EXPECT_EQ(test::read_file(data() / "library.json"), library_before);
    // A refused token writes nothing to the log.
    EXPECT_TRUE(log_messages().empty());
}

TEST_F(UploadWorkerTest, WithoutATokenTheClipStaysOnThePc) {
    make_clip(clip_);
    // An empty token ends the job before it starts: one UploadFinished, no UploadStarted, no wait,
    // no request.
    set_token("");
    run({clip_.string(), "hotkey", {}});
    auto events = proxy->events();
    ASSERT_EQ(events.size(), 1u);
    const auto& done = std::get<ev::UploadFinished>(events[0]);
    EXPECT_TRUE(done.failed);
    EXPECT_EQ(done.text, "Clip gardé sur ton PC. Relie ton compte Steam pour l'envoyer sur ta fiche.");
    EXPECT_TRUE(site.requests().empty());
    EXPECT_TRUE(sleeps().empty());
}

TEST_F(UploadWorkerTest, TransportFailuresAreTriedThreeTimesMoreWithGrowingWaits) {
    make_clip(clip_);
    // No storage address: every send fails without an answer.
    site.reply("POST /clipper/clips", FakeReply::json({{"id", 3}, {"title", "T"}}));

    run({clip_.string(), "hotkey", {}});

    // One registration plus three retries, each retry from a new registration.
    EXPECT_EQ(site.requests("POST /clipper/clips").size(), 4u);
    EXPECT_TRUE(site.requests("POST /clipper/clips/3/complete").empty());
    // After the first 500 ms, each retry waits 5 s more than the last: 5000, 10000, 15000.
    EXPECT_EQ(sleeps(), (std::vector<milliseconds>{milliseconds(500), milliseconds(5000), milliseconds(10000),
                                                   milliseconds(15000)}));
    auto finished = proxy->of<ev::UploadFinished>();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_TRUE(finished[0].failed);
    EXPECT_EQ(finished[0].text.rfind("Clip gardé sur ton PC, envoi impossible : Connexion impossible à orvane (", 0), 0u)
        << finished[0].text;
    const auto log = log_messages();
    ASSERT_EQ(log.size(), 4u);
    for (int n = 1; n <= 3; ++n) {
        // Retry lines give the attempt number but not the transport's message.
        EXPECT_EQ(log[n - 1].rfind("Envoi : nouvelle tentative " + std::to_string(n) + " (", 0), 0u) << log[n - 1];
        EXPECT_EQ(log[n - 1].find("Connexion impossible"), std::string::npos) << "the bare transport text";
    }
    // The last log line is the user's failure text with its prefix replaced by "Envoi échoué : ".
    EXPECT_EQ("Envoi échoué : " + finished[0].text.substr(std::string("Clip gardé sur ton PC, envoi impossible : ").size()),
              log[3]);
}

TEST_F(UploadWorkerTest, ASuccessAfterTwoTransportFailuresRegistersAnew) {
    make_clip(clip_);
    // An address where the upload's connection is refused, counting as a transport failure.
    const json refused = {{"id", 1}, {"upload_url", "http://127.0.0.1:1/clip.mp4"}};
    site.script("POST /clipper/clips",
                {FakeReply::json(refused), FakeReply::json(refused),
                 FakeReply::json({{"id", 3}, {"upload_url", site.storage_url("third.mp4")}, {"title", "Troisième"}})});

    run({clip_.string(), "hotkey", {}});

    EXPECT_EQ(site.requests("POST /clipper/clips").size(), 3u);
    EXPECT_EQ(site.requests("PUT /storage/third.mp4").size(), 1u);
    // Two retries, so two growing waits after the starting 500 ms.
    EXPECT_EQ(sleeps(), (std::vector<milliseconds>{milliseconds(500), milliseconds(5000), milliseconds(10000)}));
    const auto log = log_messages();
    ASSERT_EQ(log.size(), 3u);
    EXPECT_EQ(log[0].rfind("Envoi : nouvelle tentative 1 (", 0), 0u) << log[0];
    EXPECT_EQ(log[1].rfind("Envoi : nouvelle tentative 2 (", 0), 0u) << log[1];
    EXPECT_EQ(log[2], "Clip envoyé : Troisième (" + clip_.string() + ")");
    auto finished = proxy->of<ev::UploadFinished>();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_FALSE(finished[0].failed);
    // The id recorded is the one from the registration that succeeded.
    EXPECT_EQ(find_entry(clip_.string()).clip_id, 3);
}

// The storage server resets the connection in the middle of the body: the
// upload starts again from a new registration and the clip arrives whole.
TEST_F(UploadWorkerTest, AResetInTheMiddleOfTheUploadIsRetriedAndTheClipArrivesWhole) {
    const std::string bytes = make_clip(clip_, 3'000'000);
    // A peer that resets the connection once it has read 500000 bytes of the body.
    test::BrokenPeer reset(test::BrokenPeer::Mode::ResetAfter, 500'000);
    ASSERT_TRUE(reset.running());
    site.script("POST /clipper/clips",
                {FakeReply::json({{"id", 1}, {"upload_url", reset.url("/storage/first.mp4")}}),
                 FakeReply::json({{"id", 2}, {"upload_url", site.storage_url("second.mp4")}, {"title", "Deuxième"}})});

    run({clip_.string(), "hotkey", {}});

    // The retry does not go back to the broken address: it registers anew and gets the site's
    // storage.
    EXPECT_EQ(reset.connections(), 1);
    EXPECT_GE(reset.bytes_read(), 500'000u);
    const auto puts = site.requests("PUT /storage/second.mp4");
    ASSERT_EQ(puts.size(), 1u);
    EXPECT_EQ(puts[0].body_size, bytes.size());
    EXPECT_EQ(puts[0].body_sha256, sha256_of_file(clip_));
    EXPECT_EQ(site.requests("POST /clipper/clips/2/complete").size(), 1u);
    // The first registration is left without completion.
    EXPECT_TRUE(site.requests("POST /clipper/clips/1/complete").empty());
    auto finished = proxy->of<ev::UploadFinished>();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_FALSE(finished[0].failed) << finished[0].text;
    // The clip on disk is untouched by the failed attempt.
    EXPECT_EQ(test::read_file(clip_), bytes);
    EXPECT_EQ(find_entry(clip_.string()).clip_id, 2);
}

TEST_F(UploadWorkerTest, AFailedLibrarySaveIsToldWithTheTitle) {
    make_clip(clip_);
    fs::create_directories(data() / "library.tmp" / "blocker");  // the save cannot write its temporary file

    run({clip_.string(), "hotkey", {}});

    auto finished = proxy->of<ev::UploadFinished>();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_FALSE(finished[0].failed);  // the clip is online
    EXPECT_EQ(finished[0].text,
              "Clip 1001 (Enregistrement de la bibliothèque impossible : Is a directory (os error 21))");
    const auto log = log_messages();
    ASSERT_EQ(log.size(), 2u);
    // log[0] is the send line; the save error is logged after it.
    EXPECT_EQ(log[1], "Enregistrement de la bibliothèque impossible : Is a directory (os error 21)");
}

TEST_F(UploadWorkerTest, TheWorkerTakesJobsOneAtATimeInQueueOrder) {
    const fs::path first = clips_ / "a.mp4", second = clips_ / "b.mp4";
    make_clip(first, 111);
    make_clip(second, 222);
    // The sender stays with the test; the worker owns the receiver.
    auto [jobs, receiver] = unbounded_channel<UploadJob>();
    auto clock = std::make_shared<test::FakeSleeper>();
    spawn_upload_worker(std::move(receiver), proxy, config, clock);
    ASSERT_TRUE(jobs.send({first.string(), "hotkey", {}}));
    ASSERT_TRUE(jobs.send({second.string(), "kill", {}}));

    // The order shows the second job starts only after the first finished.
    ASSERT_TRUE(proxy->wait_for(4));
    auto events = proxy->events();
    ASSERT_EQ(events.size(), 4u);
    EXPECT_EQ(std::get<ev::UploadStarted>(events[0]).path, first.string());
    EXPECT_EQ(std::get<ev::UploadFinished>(events[1]).path, first.string());
    EXPECT_EQ(std::get<ev::UploadStarted>(events[2]).path, second.string());
    EXPECT_EQ(std::get<ev::UploadFinished>(events[3]).path, second.string());
    auto regs = site.requests("POST /clipper/clips");
    ASSERT_EQ(regs.size(), 2u);
    // The sizes tell which file each registration came from.
    EXPECT_EQ(regs[0].json_body()["size"], 111);
    EXPECT_EQ(regs[1].json_body()["size"], 222);
}

// Whatever names a job carries, only this program's clips and OBS's clips
// that the library knows, lying in their folders, reach the site.
TEST_F(UploadWorkerTest, OnlyLibraryClipsInsideTheClipFoldersAreSent) {
    const fs::path obs_folder = tmp_.path() / "obs";
    const fs::path private_folder = home() / ".ssh";
    fs::create_directories(obs_folder);
    fs::create_directories(private_folder);
    // Makes the OBS folder a clip folder; clips there still need a library entry.
    add_obs_record_folder(obs_folder);
    const fs::path key = private_folder / "id_ed25519";
    const fs::path private_video = private_folder / "Vacances.mkv";
    const fs::path replay = obs_folder / "Replay 2026-12-15 18-00-00.mkv";
    const fs::path unknown_replay = obs_folder / "Replay 2026-12-15 18-05-00.mkv";
    const fs::path link = obs_folder / "Replay lien.mkv";
    const fs::path not_a_clip = obs_folder / "notes.txt";
    make_clip(key, 400);
    make_clip(private_video, 500);
    const std::string replay_bytes = make_clip(replay, 600);
    make_clip(unknown_replay, 700);
    make_clip(not_a_clip, 800);
    fs::create_symlink(private_video, link);
    // Everything except unknown_replay gets a library entry.
    for (const fs::path& p : {key, private_video, replay, link, not_a_clip})
        ASSERT_TRUE(record_clip(p.string(), "hotkey", "", "").ok());

    struct Case {
        fs::path path;
        bool sent;
    };
    const Case cases[] = {
        {key, false},             // in the library (as an attack left it), outside every clip folder
        {private_video, false},   // a video, in the library, outside every clip folder
        {unknown_replay, false},  // in OBS's folder, unknown to the library
        {link, false},            // in OBS's folder and the library, a link to a private file
        {not_a_clip, false},      // in OBS's folder and the library, not a clip's name
        {replay, true},           // OBS's replay, known to the library
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path.string());
        site.clear_requests();
        test::RecordingProxy events;
        test::FakeSleeper clock;
        upload_job({c.path.string(), "hotkey", {}}, events, *config, clock);
        // The outcome is the last event, UploadFinished.
        const auto done = std::get<ev::UploadFinished>(events.events().back());
        size_t puts = 0;
        for (const auto& r : site.requests()) puts += r.method == "PUT";
        if (!c.sent) {
            EXPECT_TRUE(done.failed);
            EXPECT_EQ(done.text, "Clip gardé sur ton PC, envoi impossible : ce fichier n'est pas un clip de Tarvo Studio ou d'OBS");
            // Refused before registration, not after.
            EXPECT_TRUE(site.requests().empty()) << "the site hears nothing of it";
            continue;
        }
        EXPECT_FALSE(done.failed) << done.text;
        ASSERT_EQ(puts, 1u);
        for (const auto& r : site.requests()) {
            if (r.method == "PUT") {
                EXPECT_EQ(r.body_size, replay_bytes.size());
            }
        }
    }
}

// The reason used when the file differs from the one checked at the start.
const std::string kChangedReason =
    "le fichier du clip a changé depuis sa vérification (remplacé, agrandi ou modifié) : envoi refusé";
const std::string kChanged = "Clip gardé sur ton PC, envoi impossible : " + kChangedReason;

// The clip checked when the upload began is the clip read: a file put under
// its name, or bytes added to it, while the site registers it are refused,
// and the storage gets nothing of them.
TEST_F(UploadWorkerTest, AClipChangedAfterItsCheckIsRefusedAndNothingOfTheChangeIsSent) {
    const fs::path private_folder = home() / ".ssh";
    fs::create_directories(private_folder);
    const fs::path key = private_folder / "id_ed25519";
    const fs::path other_video = home() / "Vacances.mp4";
    // The swap file lies in the clip folder, so rename puts a new file under the clip's name in
    // one step.
    const fs::path swap = clips_ / "swap.tmp";
    struct Case {
        const char* name;
        std::function<void()> change;  // run while the site handles the registration
    };
    const Case cases[] = {
        {"replaced by a hard link to a private key",
         [&] {
             fs::create_hard_link(key, swap);
             fs::rename(swap, clip_);
         }},
        {"replaced by another file of the user's",
         [&] {
             fs::copy_file(other_video, swap);
             fs::rename(swap, clip_);
         }},
        {"grown by appended bytes", [&] { std::ofstream(clip_, std::ios::app) << std::string(5000, 'z'); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(clip_);
        make_clip(key, 411);
        make_clip(other_video, 2000);
        make_clip(clip_, 1000);
        site.clear_requests();
        fs::remove(data() / "tarvostudio.log");
        // The change runs while the site handles the registration: after the check, before the
        // PUT.
        site.handle("POST /clipper/clips", [&](const test::RecordedRequest&) {
            c.change();
            return FakeReply::json({{"id", 77}, {"upload_url", site.storage_url("clip-77.mp4")}, {"title", "Clip 77"}});
        });
        test::RecordingProxy events;
        test::FakeSleeper clock;

        upload_job({clip_.string(), "hotkey", {}}, events, *config, clock);

        const auto done = std::get<ev::UploadFinished>(events.events().back());
        EXPECT_TRUE(done.failed);
        EXPECT_EQ(done.text, kChanged);
        // A change is final: no retry, no new registration.
        EXPECT_EQ(site.requests("POST /clipper/clips").size(), 1u) << "refused for good, not tried again";
        EXPECT_TRUE(site.requests("PUT /storage/clip-77.mp4").empty()) << "the storage gets none of it";
        EXPECT_TRUE(site.requests("POST /clipper/clips/77/complete").empty());
        EXPECT_EQ(log_messages(), std::vector<std::string>{"Envoi échoué : " + kChangedReason});
        // Removed so the next case creates these files afresh.
        fs::remove(key);
        fs::remove(other_video);
    }
}

// The last bytes go out only while the file is still the one checked: a
// change in the middle of the transfer ends it before the storage has the
// whole body.
TEST_F(UploadWorkerTest, TheBodyEndsBeforeItsLastBytesWhenTheFileChangesMidway) {
    struct Case {
        const char* name;
        std::function<void()> change;
    };
    const fs::path swap = clips_ / "swap.tmp";
    const Case cases[] = {
        {"appended", [&] { std::ofstream(clip_, std::ios::app) << "encore"; }},
        {"replaced",
         [&] {
             make_clip(swap, 3000);
             fs::rename(swap, clip_);
         }},
        {"unchanged", [] {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string bytes = make_clip(clip_, 3000);
        // open returns either an UploadFile or an error; the file is checked here.
        auto opened = UploadFile::open(clip_);
        ASSERT_TRUE(std::holds_alternative<UploadFile>(opened));
        UploadFile& file = std::get<UploadFile>(opened);
        // body.size is fixed at open: 3000 here.
        platform::HttpBodySource body = file.body();
        ASSERT_EQ(body.size, 3000u);
        std::string first(1000, '\0');
        // read(offset, buffer) returns how many bytes it wrote into the buffer.
        ASSERT_EQ(body.read(0, first), 1000u);
        EXPECT_EQ(first, bytes.substr(0, 1000));
        c.change();
        std::string rest(4000, '\0');
        // The buffer holds 4000 bytes but only 2000 remain; a changed file gives nullopt, not some
        // of its bytes.
        const auto last = body.read(1000, rest);
        if (std::string(c.name) == "unchanged") {
            ASSERT_EQ(last, 2000u);
            EXPECT_EQ(rest.substr(0, 2000), bytes.substr(1000));
            EXPECT_FALSE(file.changed());
        } else {
            EXPECT_EQ(last, std::nullopt);
            EXPECT_TRUE(file.changed());
        }
    }
}

// A clip that keeps growing while the storage reads it, by 1 MB every 10 ms
// from the storage's first piece on: the storage is told the checked size
// and gets no byte past it, the upload is refused and the site never hears
// that it is complete.
TEST_F(UploadWorkerTest, AClipGrowingDuringItsUploadSendsNoBytePastItsCheckedSize) {
    // More than the loopback's socket buffers hold: the growth starts well
    // before the last bytes are read from the file.
    constexpr uint64_t kChecked = 48u << 20;
    // 48 MiB, the size checked at the start and sent with the registration.
    make_clip(clip_, kChecked);
    const auto grow = [&] { std::ofstream(clip_, std::ios::app) << std::string(1'000'000, 'g'); };
    std::atomic<bool> growing{false};
    site.on_upload_progress([&](uint64_t) {
        // exchange makes only the first progress call grow the file, before the storage reads on;
        // the thread then keeps growing it.
        if (!growing.exchange(true)) grow();  // the first growth before the storage reads on
    });
    {
        // At the end of the block the jthread is asked to stop and is joined, so growth ends
        // before the checks.
        std::jthread appender([&](std::stop_token stop) {
            while (!stop.stop_requested()) {
                if (growing) grow();
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            }
        });
        run({clip_.string(), "hotkey", {}});
        // The storage records the request once the client has ended it.
        EXPECT_TRUE(site.wait_for("PUT /storage/clip-1001.mp4", 1));
    }
    // Cleared so the callback does not outlive the locals it captures.
    site.on_upload_progress(nullptr);

    const auto regs = site.requests("POST /clipper/clips");
    ASSERT_EQ(regs.size(), 1u);
    EXPECT_EQ(regs[0].json_body()["size"], kChecked);
    const auto puts = site.requests("PUT /storage/clip-1001.mp4");
    ASSERT_EQ(puts.size(), 1u);
    // The announced length is the checked size; the body may fall short because the transfer is
    // cut.
    EXPECT_EQ(puts[0].header("Content-Length"), std::to_string(kChecked));
    EXPECT_LE(puts[0].body_size, kChecked);
    EXPECT_GT(fs::file_size(clip_), kChecked) << "the clip grew during the upload";
    // The changed clip is never completed on the site.
    EXPECT_TRUE(site.requests("POST /clipper/clips/1001/complete").empty());
    const auto finished = proxy->of<ev::UploadFinished>();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_TRUE(finished[0].failed);
    EXPECT_EQ(finished[0].text, kChanged);
}

// Judged through the descriptor: a clip with a second name (a hard link that
// may be a private file's), a link, and another user's file are not sent,
// wherever they lie; the site hears nothing of them.
TEST_F(UploadWorkerTest, OnlyTheUsersOwnFilesWithOneNameAreSent) {
    const fs::path obs_folder = tmp_.path() / "obs";
    fs::create_directories(obs_folder);
    fs::create_directories(home() / ".ssh");
    add_obs_record_folder(obs_folder);
    const fs::path key = home() / ".ssh/id_ed25519";
    make_clip(key, 411);
    const fs::path own_hard_link = clips_ / "Skarnel 2025-03-09 21-00-00.mp4";
    const fs::path obs_hard_link = obs_folder / "Replay 2026-12-15 18-10-00.mkv";
    const fs::path own_link = clips_ / "Skarnel 2025-03-09 21-00-01.mp4";
    const fs::path other_users = clips_ / "Skarnel 2025-03-09 21-00-02.mp4";
    const fs::path obs_other_users = obs_folder / "Replay 2026-12-15 18-11-00.mkv";
    fs::create_hard_link(key, own_hard_link);
    fs::create_hard_link(key, obs_hard_link);
    fs::create_symlink(key, own_link);
    make_clip(other_users, 900);
    make_clip(obs_other_users, 900);
    const bool root = ::geteuid() == 0;  // as in scripts/test: another user's file can be made
    if (root) {
        // Only root can hand these files to another owner; without root just the three links are
        // tested.
        ASSERT_EQ(::chown(other_users.c_str(), 65534, 65534), 0);
        ASSERT_EQ(::chown(obs_other_users.c_str(), 65534, 65534), 0);
    }
    for (const fs::path& p : {own_hard_link, obs_hard_link, own_link, other_users, obs_other_users})
        ASSERT_TRUE(record_clip(p.string(), "hotkey", "", "").ok());

    // Files to refuse: links always, other owners' files only when running as root.
    std::vector<fs::path> refused = {own_hard_link, obs_hard_link, own_link};
    if (root) {
        refused.push_back(other_users);
        refused.push_back(obs_other_users);
    }
    for (const fs::path& path : refused) {
        SCOPED_TRACE(path.string());
        site.clear_requests();
        test::RecordingProxy events;
        test::FakeSleeper clock;
        upload_job({path.string(), "hotkey", {}}, events, *config, clock);
        const auto done = std::get<ev::UploadFinished>(events.events().back());
        EXPECT_TRUE(done.failed);
        EXPECT_EQ(done.text, "Clip gardé sur ton PC, envoi impossible : ce fichier n'est pas un clip de Tarvo Studio ou d'OBS");
        EXPECT_TRUE(site.requests().empty()) << "the site hears nothing of it";
    }
}

}  // namespace
}  // namespace tarvo
