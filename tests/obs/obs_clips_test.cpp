// What the bridge does with OBS's announcements of saved replays when the
// program on OBS's port is not to be trusted: only videos (by their content)
// that are regular files of the user's own, lying directly in the recording
// folder OBS reports or in the clips folder, become clips; everything else is
// logged and ignored, and a flood of announcements costs a bounded log.
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>

#include "core/paths.h"
#include "library/clip_folders.h"
#include "obs/obs_loop.h"
#include "obs_bridge_harness.h"
#include "obs_replays.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;
using test::ObsBridge;
using test::ScriptedObsServer;

class ObsClipsTest : public test::TempHomeTest {
protected:
    // OBS's recording folder for this test, holding copies of the replays.
    void SetUp() override {
        ASSERT_EQ(replays.error, "");
        fs::create_directories(obs_folder);
        fs::copy_file(replays.mkv(1), obs_folder / "Replay A.mkv");
        fs::copy_file(replays.mp4(), obs_folder / "Replay B.mp4");
        auto model = server.model();
        model.record_directory = obs_folder.string();
        server.set_model(model);
        bridge.start();
        ASSERT_TRUE(bridge.wait_status("Prêt : tampon de relecture actif")) << bridge.statuses();
    }
    void saved(json path) { server.send_event("ReplayBufferSaved", {{"savedReplayPath", std::move(path)}}); }
    std::vector<std::string> log_lines_with(const std::string& part) const {
        std::vector<std::string> out;
        std::istringstream in(test::read_file(data_dir() / "tarvostudio.log"));
        for (std::string line; std::getline(in, line);)
            if (line.find(part) != std::string::npos) out.push_back(line);
        return out;
    }

    const test::ObsReplays& replays = test::obs_replays();
    const fs::path obs_folder = fs::weakly_canonical(tmp_.path()) / "obs";
    ScriptedObsServer server;
    ObsBridge bridge{server.port()};
};

TEST_F(ObsClipsTest, OnlyVideosOfTheUsersOwnInOBSsFolderAreTaken) {
    // Files an impostor may name, each beside the real replays or far from them.
    const fs::path outside = tmp_.path() / "ailleurs";
    fs::create_directories(outside);
    fs::create_directories(home() / ".ssh");
    test::write_file(home() / ".ssh/id_ed25519", "-----BEGIN OPENSSH PRIVATE KEY-----\n");
    fs::copy_file(replays.mkv(1), outside / "Vacances.mkv");
    const fs::path own_folder = obs_folder;
    test::write_file(own_folder / "Replay faux.mkv", "pas une vidéo\n");
    test::write_file(own_folder / "config.json", "{\"token\": \"secret\"}");
    fs::create_symlink(outside / "Vacances.mkv", own_folder / "Replay lien.mkv");
    fs::create_symlink(own_folder / "Replay A.mkv", own_folder / "Replay lien interne.mkv");
    fs::create_hard_link(outside / "Vacances.mkv", own_folder / "Replay lien dur.mkv");
    fs::create_directories(own_folder / "Replay dossier.mkv");
    fs::create_directories(own_folder / "sous");
    fs::copy_file(replays.mkv(1), own_folder / "sous/Replay C.mkv");
    const bool root = ::geteuid() == 0;
    if (root) {
        fs::copy_file(replays.mkv(1), own_folder / "Replay d'un autre.mkv");
        ASSERT_EQ(::chown((own_folder / "Replay d'un autre.mkv").c_str(), 65534, 65534), 0);
    }

    const json refused[] = {
        (home() / ".ssh/id_ed25519").string(),            // outside, not a video
        "/etc/passwd",                                   // outside, not a video
        (outside / "Vacances.mkv").string(),             // a video outside the folder
        (own_folder / "../ailleurs/Vacances.mkv").string(),  // the same, through ".."
        (own_folder / "Replay faux.mkv").string(),       // in the folder, named like a replay, not a video
        (own_folder / "config.json").string(),           // in the folder, not a video
        (own_folder / "Replay lien.mkv").string(),       // a link out of the folder
        (own_folder / "Replay lien interne.mkv").string(),  // a link, even to a replay
        (own_folder / "Replay lien dur.mkv").string(),   // a video with a second name outside the folder
        (own_folder / "Replay dossier.mkv").string(),    // a folder
        (own_folder / "sous/Replay C.mkv").string(),     // in a subfolder
        (own_folder / "absent.mkv").string(),            // no such file
        "Replay A.mkv",                                  // relative
        "",
        42,
        json{{"path", (own_folder / "Replay A.mkv").string()}},
        json::array({(own_folder / "Replay A.mkv").string()}),
        nullptr,
    };
    for (const auto& path : refused) saved(path);
    if (root) saved((own_folder / "Replay d'un autre.mkv").string());
    server.send_event("ReplayBufferSaved", json::object());  // no path at all
    saved((own_folder / "Replay A.mkv").string());
    saved((own_folder / "Replay B.mp4").string());
    saved((own_folder / "Replay A.mkv").string());  // announced twice: one clip

    auto second = bridge.wait<engine_ev::ClipSaved>(2);
    ASSERT_TRUE(second);
    std::this_thread::sleep_for(500ms);
    auto clips = bridge.all<engine_ev::ClipSaved>();
    ASSERT_EQ(clips.size(), 2u);
    EXPECT_EQ(clips[0].path, (fs::canonical(own_folder) / "Replay A.mkv").string());
    EXPECT_EQ(clips[1].path, (fs::canonical(own_folder) / "Replay B.mp4").string());
    EXPECT_EQ(server.requests()[1].type, "GetRecordDirectory") << "asked right after the first replay-buffer check";
    const auto known = obs_record_folders();
    EXPECT_NE(std::find(known.begin(), known.end(), fs::canonical(obs_folder)), known.end())
        << "OBS's folder is known from the connection on, so its clips may be uploaded";

    // Each refusal is logged, with its reason; the flood rule keeps the first ten whole.
    auto ignored = log_lines_with("OBS : clip annoncé ignoré (");
    EXPECT_EQ(ignored.size(), 10u);
    EXPECT_THAT(ignored[0], ::testing::HasSubstr("(hors du dossier d'enregistrement d'OBS) : " +
                                                 (home() / ".ssh/id_ed25519").string()));
}

TEST_F(ObsClipsTest, RefusalsAreLoggedWithTheirReason) {
    saved((obs_folder / "absent.mkv").string());
    saved(7);
    saved("/etc/passwd\n[12:00:00] OBS : forgé");
    saved((obs_folder / "Replay A.mkv").string());
    ASSERT_TRUE(bridge.wait<engine_ev::ClipSaved>());
    auto ignored = log_lines_with("OBS : clip annoncé ignoré (");
    ASSERT_EQ(ignored.size(), 3u);
    EXPECT_THAT(ignored[0], ::testing::HasSubstr("(pas un fichier ordinaire à toi)"));
    EXPECT_THAT(ignored[1], ::testing::HasSubstr("(chemin absent ou qui n'est pas un texte) : 7"));
    EXPECT_THAT(ignored[2], ::testing::HasSubstr("/etc/passwd\\n[12:00:00] OBS : forgé")) << "one line, not two";
    EXPECT_EQ(log_lines_with("forgé").size(), 1u);
}

// A flood of malformed announcements: nothing reaches the library, the log
// grows by a bounded number of lines, and the bridge keeps answering.
TEST_F(ObsClipsTest, AFloodOfMalformedAnnouncementsAddsNothing) {
    constexpr int kFlood = 5'000;
    const std::string event =
        json{{"op", 5}, {"d", {{"eventType", "ReplayBufferSaved"}, {"eventData", {{"savedReplayPath", 1}}}}}}.dump();
    for (int i = 0; i < kFlood; ++i) server.send_text(event);
    saved((obs_folder / "Replay B.mp4").string());
    auto clip = bridge.wait<engine_ev::ClipSaved>(1, 60s);
    ASSERT_TRUE(clip);
    EXPECT_EQ(clip->path, (obs_folder / "Replay B.mp4").string());
    EXPECT_EQ(bridge.all<engine_ev::ClipSaved>().size(), 1u);
    EXPECT_EQ(log_lines_with("OBS : clip annoncé ignoré (").size(), 10u);
    // Events that came while a request waited may have been dropped (the
    // queue keeps the newest): at most one summary line per thousand.
    EXPECT_LE(log_lines_with("clips annoncés ignorés depuis la connexion").size(), kFlood / 1000u);

    bridge.send(engine_cmd::SaveClip{"hotkey", {}});
    EXPECT_TRUE(server.wait_request("SaveReplayBuffer"));
}

}  // namespace
}  // namespace tarvo
