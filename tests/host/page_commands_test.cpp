/*
 * Drives the page's JSON commands through the loop fixture's command() and checks what each one
 * leaves behind: messages pushed to the page, URLs opened, clips revealed, uploads queued, files
 * kept or removed, settings applied, chat lines sent and requests made to a fake site. Each test
 * passes raw text or a json value to command() and then reads the fixture's recorders, so any
 * recorder shared between cases is cleared first. Path commands are checked against one listed
 * clip and one real file outside the list, and the lenient field readers are checked on their own.
 */
#include "host/page_commands.h"

#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "fake_site.h"
#include "library/library.h"
#include "site/schedule.h"
#include "loop_fixture.h"

namespace tarvo {
namespace {

using json = nlohmann::json;
using ::testing::ElementsAre;

// Gives each test one clip that the list holds and one real file beside it that the list does not,
// so a refusal cannot be confused with a missing file.
class PageCommandTest : public test::LoopTest {
protected:
    void SetUp() override {
        // Made through the fixture so that the clip list holds it; the delete row of CommandsTable
        // removes it, and that loop makes it again.
        listed = make_clip("Skarnel 2026-12-14 15-00-00.mp4");
        auto outside = tmp_.path() / "outside.mp4";
        // Has content so that exists() is true and a later read can show its bytes were not
        // changed.
        test::write_file(outside, "x");
        unlisted = outside.string();
    }
    std::string listed;
    std::string unlisted;  // an existing file that the clip list does not hold
};

// Replaces $LISTED and $OTHER in a command text by the clip paths (JSON-escaped).
std::string with_paths(std::string text, const std::string& listed, const std::string& other) {
    // Quotes the path as a JSON string so that a backslash or quote in a temporary path still
    // gives valid JSON; every occurrence of the mark is replaced, searching again from the start
    // each time.
    auto put = [&](const std::string& mark, const std::string& path) {
        const std::string quoted = json(path).dump();
        for (size_t at; (at = text.find(mark)) != std::string::npos;) text.replace(at, mark.size(), quoted);
    };
    put("$LISTED", listed);
    put("$OTHER", other);
    return text;
}

TEST_F(PageCommandTest, CommandsTable) {
    // One row per command text: the page message types it pushes, the URLs it opens, whether it
    // reveals exactly the listed clip, how many uploads it queues, and which of the two files
    // still exist afterwards.
    struct Case {
        const char* command;
        std::vector<std::string> pushed;  // message types
        std::vector<std::string> opened;
        bool revealed_listed;
        size_t uploads;
        bool listed_kept;
        bool other_kept;
    };
    // Only an https URL with a lowercase scheme, given as a string, is opened. Broken JSON, a
    // non-object, a cmd that is not a string or differs in case or spacing, and scene_get here
    // push nothing. A delete of the unlisted path still pushes state but keeps that file.
    const Case cases[] = {
        {R"({"cmd":"ready"})", {"state"}, {}, false, 0, true, true},
        {R"({"cmd":"open","url":"https://orvane.fr/c/1"})", {}, {"https://orvane.fr/c/1"}, false, 0, true, true},
        {R"({"cmd":"open","url":"http://orvane.fr/c/1"})", {}, {}, false, 0, true, true},
        {R"({"cmd":"open","url":"HTTPS://orvane.fr/"})", {}, {}, false, 0, true, true},
        {R"({"cmd":"open","url":"file:///etc/passwd"})", {}, {}, false, 0, true, true},
        {R"({"cmd":"open","url":["https://orvane.fr/"]})", {}, {}, false, 0, true, true},
        {R"({"cmd":"reveal","path":$LISTED})", {}, {}, true, 0, true, true},
        {R"({"cmd":"reveal","path":$OTHER})", {}, {}, false, 0, true, true},
        {R"({"cmd":"reveal"})", {}, {}, false, 0, true, true},
        {R"({"cmd":"upload","path":$LISTED})", {"state"}, {}, false, 1, true, true},
        {R"({"cmd":"upload","path":$OTHER})", {}, {}, false, 0, true, true},
        {R"({"cmd":"upload","path":5})", {}, {}, false, 0, true, true},
        {R"({"cmd":"delete","path":$OTHER})", {"state"}, {}, false, 0, true, true},
        {R"({"cmd":"delete","path":$LISTED})", {"state"}, {}, false, 0, false, true},
        {R"({"cmd":"Ready"})", {}, {}, false, 0, true, true},
        {R"({"cmd":" ready"})", {}, {}, false, 0, true, true},
        {R"({"cmd":5})", {}, {}, false, 0, true, true},
        {R"([{"cmd":"ready"}])", {}, {}, false, 0, true, true},
        {R"("ready")", {}, {}, false, 0, true, true},
        {R"({"cmd":"ready")", {}, {}, false, 0, true, true},
        {R"({"cmd":"scene_get"})", {}, {}, false, 0, true, true},
    };
    for (const auto& c : cases) {
        // Declared inside the loop, so each case reads only the URLs opened by its own command.
        test::RecordingBrowser opened;
        page->messages.clear();
        revealed.clear();
        uploads.clear();
        // Empties the uploading set so that an upload row does not leave the clip marked for the
        // rows after it.
        ctx.uploading = PathSet{};
        // Only the delete-listed row removes the clip, so it is made again before the next row
        // runs.
        if (!std::filesystem::exists(listed)) listed = make_clip("Skarnel 2026-12-14 15-00-00.mp4");
        command(with_paths(c.command, listed, unlisted));
        EXPECT_EQ(page->types(), c.pushed) << c.command;
        EXPECT_EQ(opened.texts(), c.opened) << c.command;
        // True only when the listed path was the one and only path revealed, not merely when
        // something was revealed.
        EXPECT_EQ(revealed == std::vector<std::string>{listed}, c.revealed_listed) << c.command;
        EXPECT_EQ(uploads.size(), c.uploads) << c.command;
        EXPECT_EQ(std::filesystem::exists(listed), c.listed_kept) << c.command;
        EXPECT_EQ(std::filesystem::exists(unlisted), c.other_kept) << c.command;
    }
}

// Every command that takes a path acts only on a clip of the list: not on
// another file, a path that climbs out of the clips folder, or a link in it.
TEST_F(PageCommandTest, EveryCommandTakingAPathRefusesPathsOutsideTheClipList) {
    std::vector<std::string> unpublished;
    // Records unpublish paths instead of starting any work, so refusals can be counted.
    ctx.services.spawn_unpublish = [&](SharedConfigPtr, std::string path, EventProxyPtr) {
        unpublished.push_back(std::move(path));
    };
    const std::filesystem::path folder = clips_folder();
    // A link inside the clips folder that leads to the unlisted file, so a check on the folder
    // name alone would let it through.
    std::filesystem::create_symlink(unlisted, folder / "link.mp4");
    // Goes up out of the clips folder and back down to the unlisted file; the assert proves this
    // path and the unlisted one name the same file.
    const std::string climbing = (folder / ".." / std::filesystem::relative(unlisted, folder.parent_path())).string();
    ASSERT_TRUE(std::filesystem::equivalent(climbing, unlisted));
    // Kept so that afterwards delete and trim can be shown not to have touched the outside file.
    const std::string outside_bytes = test::read_file(unlisted);

    // Every path command is tried with each bad form, including a bare relative name; start and
    // end are sent with every command so that trim has its range.
    for (const std::string cmd : {"reveal", "upload", "delete", "unpublish", "trim"}) {
        for (const std::string& path : {unlisted, climbing, (folder / "link.mp4").string(), std::string("outside.mp4")}) {
            SCOPED_TRACE(cmd + " " + path);
            command(json{{"cmd", cmd}, {"path", path}, {"start", 0}, {"end", 1}});
        }
    }
    EXPECT_EQ(revealed, std::vector<std::string>{});
    // The message reads front() only when the check fails, that is only when the list is not
    // empty.
    EXPECT_TRUE(uploads.empty()) << uploads.front().path;
    EXPECT_EQ(unpublished, std::vector<std::string>{});
    EXPECT_EQ(test::read_file(unlisted), outside_bytes);
    // The link itself is still there, so delete neither removed it nor followed it.
    EXPECT_TRUE(std::filesystem::is_symlink(folder / "link.mp4"));

    // The listed clip does go through: its trim (of a file that is no MP4)
    // is the one report that comes.
    command(json{{"cmd", "trim"}, {"path", listed}, {"start", 0}, {"end", 1}});
    command(json{{"cmd", "unpublish"}, {"path", listed}});
    EXPECT_EQ(unpublished, std::vector<std::string>{listed});
    // Polls up to 1000 times at 10 ms, about ten seconds, because the trim report arrives later
    // through the proxy.
    for (int i = 0; i < 1000 && proxy->of<ev::Toast>().empty(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const auto toasts = proxy->of<ev::Toast>();
    ASSERT_EQ(toasts.size(), 1u);
    // rfind at position 0 is a starts-with check: the toast must begin with the trim failure text.
    EXPECT_EQ(toasts[0].text.rfind("Découpe impossible : ", 0), 0u) << toasts[0].text;
}

TEST_F(PageCommandTest, UploadTakesTheLibraryTriggerAndNoKills) {
    // Gives the clip a library record whose trigger is kill, so the upload can be seen to take it
    // from there.
    record_clip(listed, "kill", "Clip auto · 2 kills", "Skarnel");
    command(with_paths(R"({"cmd":"upload","path":$LISTED})", listed, unlisted));
    ASSERT_EQ(uploads.size(), 1u);
    EXPECT_EQ(uploads[0].trigger, "kill");
    EXPECT_TRUE(uploads[0].kills.empty());
    EXPECT_TRUE(ctx.uploading.contains(listed));
    EXPECT_EQ(page->of_type("state")[0]["clips"][0]["uploading"], true);

    // With the upload worker gone the clip must not stay marked as uploading.
    upload_worker_alive = false;
    ctx.uploading = PathSet{};
    const std::string other = make_clip("other.mp4");
    command(json{{"cmd", "upload"}, {"path", other}});
    // A clip with no library record is uploaded with the hotkey trigger.
    EXPECT_EQ(uploads.back().trigger, "hotkey");
    EXPECT_FALSE(ctx.uploading.contains(other));
}

// Unlinking clears only the token; the name and steamid stay in the saved config, the tray account
// reads "-", one state message reports linked false, and no notification is shown.
TEST_F(PageCommandTest, UnlinkSavesAndRelabels) {
    set_config([](Config& c) {
        c.token = "tok";
        c.name = "Kiro";
        c.steamid = "765";
    });
    command(R"({"cmd":"unlink"})");
    Config saved = load_config();
    EXPECT_EQ(saved.token, "");
    EXPECT_EQ(saved.name, "Kiro");
    EXPECT_EQ(saved.steamid, "765");
    EXPECT_THAT(tray->accounts, ElementsAre("-"));
    auto state = page->of_type("state");
    ASSERT_EQ(state.size(), 1u);
    EXPECT_EQ(state[0]["account"], json({{"linked", false}, {"name", "Kiro"}}));
    EXPECT_TRUE(notifier.texts().empty());
}

TEST_F(PageCommandTest, SetEndsTheLoopWhenTheSettingAsks) {
    std::vector<std::pair<std::string, json>> applied;
    // The stub's return value is what asks the loop to end; it is true only for the obs key.
    ctx.services.apply_setting = [&](AppContext&, const std::string& key, const json& value) {
        applied.emplace_back(key, value);
        return key == "obs";
    };
    command(R"({"cmd":"set","key":"mic","value":false})");
    EXPECT_FALSE(control.exit);
    // A key that is not a string is still applied, as an empty key with a null value, as the
    // expected list below shows.
    command(R"({"cmd":"set","key":5})");
    command(R"({"cmd":"set","key":"obs","value":true})");
    EXPECT_TRUE(control.exit);
    EXPECT_EQ(control.code, 0);
    EXPECT_THAT(applied, ElementsAre(std::make_pair(std::string("mic"), json(false)),
                                     std::make_pair(std::string(""), json()),
                                     std::make_pair(std::string("obs"), json(true))));
    // Every set, even the one with a bad key, pushes one state message.
    EXPECT_EQ(page->of_type("state").size(), 3u);
}

TEST_F(PageCommandTest, ChatSendTrimsCutsAndMapsTheTarget) {
    std::vector<std::pair<std::string, std::string>> sent;
    ctx.services.spawn_chat_send = [&](SharedConfigPtr, std::string line, std::string to, EventProxyPtr) {
        sent.emplace_back(std::move(line), std::move(to));
    };
    // 499 ASCII letters and then é, which takes two bytes in UTF-8: the 500th character ends at
    // byte 501, so a cut by bytes would split é.
    const std::string long_text = std::string(499, 'a') + "é " + std::string(100, 'b');
    // Text of only whitespace, including no-break and ideographic spaces, sends nothing; text that
    // is not a string sends nothing either.
    command(json{{"cmd", "chat_send"}, {"text", " \t\n\u00a0\u3000 "}, {"to", "own"}});
    command(json{{"cmd", "chat_send"}, {"text", 5}});
    // The ideographic space at the start and the paragraph separator at the end are trimmed, and
    // the tarvo target is kept.
    command(json{{"cmd", "chat_send"}, {"text", "\u3000salut\u2029"}, {"to", "tarvo"}});
    // Target matching is case-sensitive: YT and ig fall back to own, while yt is kept.
    command(json{{"cmd", "chat_send"}, {"text", "yo"}, {"to", "YT"}});
    command(json{{"cmd", "chat_send"}, {"text", "yo"}, {"to", "yt"}});
    command(json{{"cmd", "chat_send"}, {"text", "yo"}, {"to", "ig"}});
    command(json{{"cmd", "chat_send"}, {"text", long_text}});
    ASSERT_EQ(sent.size(), 5u);
    EXPECT_EQ(sent[0], std::make_pair(std::string("salut"), std::string("tarvo")));
    EXPECT_EQ(sent[1].second, "own");
    EXPECT_EQ(sent[2].second, "yt");
    EXPECT_EQ(sent[3].second, "own");
    EXPECT_EQ(sent[4].first, std::string(499, 'a') + "é") << "500 characters, not bytes";
    EXPECT_EQ(sent[4].second, "own");
    // Trimming comes before the cut: 499 letters, two spaces and b cut to 500 characters end in
    // one space, which stays.
    EXPECT_EQ(chat_line(std::string(499, 'a') + "  b"), std::string(499, 'a') + " ") << "the cut is not trimmed";
}

// The colours command against the fake site: the page's three fields go out
// as the site's request, whatever else the data holds, and the outcome comes
// back as a toast.
TEST_F(PageCommandTest, ScheduleLookReachesTheSite) {
    test::FakeSite site;
    // Skips when the fake site cannot listen on the local address.
    TARVO_REQUIRE_PEER(site.running(), "fake site on 127.0.0.1");
    // Points the studio API at the fake site through the environment.
    env_.set("TARVO_STUDIO_API", site.api_base());
    set_config([](Config& c) { c.token = "tok"; });
    // Uses the real spawner, so an HTTP request actually reaches the fake site.
    ctx.services.save_schedule_look = spawn_save_schedule_look;

    command(R"({"cmd":"schedule_look","data":{"accent":"#ff0080","bg":"#101010","hide_brand":true,"extra":1}})");
    ASSERT_TRUE(site.wait_for("POST /schedule/look", 1));
    // Waits for the one event the save reports, the success toast.
    ASSERT_TRUE(proxy->wait_for(1));
    auto reqs = site.requests("POST /schedule/look");
    EXPECT_EQ(reqs[0].json_body(), (json{{"accent", "#ff0080"}, {"bg", "#101010"}, {"hide_brand", true}}));
    EXPECT_EQ(reqs[0].header("authorization"), "Bearer tok");
    auto toasts = proxy->of<ev::Toast>();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].text, "Apparence du planning enregistrée.");

    // Wrong kinds read as their defaults: no accent, no background, brand kept.
    command(R"({"cmd":"schedule_look","data":{"accent":5,"bg":null,"hide_brand":"yes"}})");
    ASSERT_TRUE(site.wait_for("POST /schedule/look", 2));
    EXPECT_EQ(site.requests("POST /schedule/look")[1].json_body(), (json{{"accent", ""}, {"bg", ""}, {"hide_brand", false}}));
}

TEST(PageCommandFields, LenientNumbers) {
    struct Case {
        json value;
        double seconds;
        int64_t offset;
        std::optional<int64_t> id;
    };
    // seconds takes any JSON number as a double, while offset and id take only integers that fit
    // in int64. Floats, even whole ones, strings, null and booleans give 0 or no id, and 2^63
    // arrives unsigned and too large, so only seconds reads it.
    const Case cases[] = {
        {-3, -3.0, -3, -3},
        {17, 17.0, 17, 17},
        {1.5, 1.5, 0, std::nullopt},
        {2.0, 2.0, 0, std::nullopt},
        {"17", 0.0, 0, std::nullopt},
        {nullptr, 0.0, 0, std::nullopt},
        {true, 0.0, 0, std::nullopt},
        {json(uint64_t{1} << 63), 9223372036854775808.0, 0, std::nullopt},
    };
    for (const auto& c : cases) {
        const json command{{"v", c.value}};
        EXPECT_EQ(seconds_field(command, "v"), c.seconds) << c.value;
        EXPECT_EQ(week_offset_field(command, "v"), c.offset) << c.value;
        EXPECT_EQ(id_field(command, "v"), c.id) << c.value;
    }
    // A command that is not an object reads as offset 0.
    EXPECT_EQ(week_offset_field(json::array({1}), "v"), 0);
}

TEST_F(PageCommandTest, StreamFlagsAndStudio) {
    // stream_opened clears the stream's open flag.
    stream->locked().open = true;
    command(R"({"cmd":"stream_opened"})");
    EXPECT_FALSE(stream->snapshot().open);

    int scene_reads = 0;
    std::vector<json> scenes_set;
    // Counts reads so that the closed-window case can show that none happen.
    ctx.services.scene_value = [&] {
        ++scene_reads;
        return std::optional<json>(json{{"cam", false}});
    };
    ctx.services.set_scene_value = [&](const json& v) { scenes_set.push_back(v); };
    ctx.services.layers_value = [] { return std::optional<json>(json::array({{{"file", "a.png"}}})); };
    // Refuses by name only; any other name is accepted, whatever the data.
    ctx.services.add_layer_image = [](const std::string& name, const std::string&) -> std::optional<std::string> {
        if (name == "bad.txt") return "Choisis une image PNG, JPG, WEBP ou GIF.";
        return std::nullopt;
    };
    command(R"({"cmd":"scene_get"})");
    command(R"({"cmd":"scene_set","scene":{"cam":true}})");
    command(R"({"cmd":"studio_add","name":"bad.txt","data":"data:"})");
    command(R"({"cmd":"studio_add","name":"a.png","data":"data:image/png;base64,"})");
    // scene_set pushes nothing; the refused add becomes a failing toast, and the accepted add
    // pushes the layer list.
    EXPECT_EQ(page->messages, (std::vector<json>{
                                  {{"type", "scene"}, {"scene", {{"cam", false}}}},
                                  {{"type", "toast"}, {"ok", false}, {"text", "Choisis une image PNG, JPG, WEBP ou GIF."}},
                                  {{"type", "studio"}, {"layers", json::array({{{"file", "a.png"}}})}},
                              }));
    EXPECT_THAT(scenes_set, ElementsAre(json{{"cam", true}}));

    // Once the window is gone, scene_get and studio_get read no values.
    ctx.window.reset();
    command(R"({"cmd":"scene_get"})");
    command(R"({"cmd":"studio_get"})");
    EXPECT_EQ(scene_reads, 1) << "nothing is read for a closed window";
}

}  // namespace
}  // namespace tarvo
