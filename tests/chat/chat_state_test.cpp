/*
 * Tests the shared chat state: how channel names are normalised and checked, the ring of recent
 * messages with its size, order, ids and trimming, which entries go on a source drop or a channel
 * change, the known-id and mention lookup, name colours, and the JSON document built for the page.
 * The fixture resets the state before and after each test, because every test reads and writes the
 * same state through the chat_ functions.
 */
#include "chat/chat_state.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace tarvo {
namespace {

class ChatStateTest : public ::testing::Test {
protected:
    void SetUp() override { chat_reset_for_tests(); }
    void TearDown() override { chat_reset_for_tests(); }

    // Builds a message with only source, Twitch id and text set, the rest left at their defaults.
    static ChatMessage line(ChatSource source, std::string id = "", std::string text = "salut") {
        ChatMessage m;
        m.source = source;
        m.twitch_id = std::move(id);
        m.text = std::move(text);
        return m;
    }
    static std::vector<ChatSource> sources() {
        std::vector<ChatSource> out;
        for (const ChatMessage& m : chat_recent(kChatRingSize)) out.push_back(m.source);
        return out;
    }
};

TEST_F(ChatStateTest, ChannelIsTrimmedUnhashedAndLowerCased) {
    // The no-break space and the em space are trimmed like ASCII spaces, and both leading '#' go.
    chat_set_channel("\u00a0 ##MyChannel \u2003");
    EXPECT_EQ(chat_client_state::channel(), "mychannel");
    chat_set_extra_channel(" #Partner_01");
    EXPECT_EQ(chat_client_state::extra_channel(), "partner_01");
}

TEST_F(ChatStateTest, OnlyTwitchLoginsAreChannels) {
    // Anything that could carry a second IRC command, or is no login, is no channel.
    const char* refused[] = {"moi\r\nPRIVMSG #x :spam", "moi x", "moi,autre", "écran", "a-b",
                             "abcdefghijklmnopqrstuvwxyz", "#"};
    // Each refused name empties both channels rather than keeping the valid "ok_1" and "ok_2" set
    // just before.
    for (const char* text : refused) {
        chat_set_channel("ok_1");
        chat_set_extra_channel("ok_2");
        chat_set_channel(text);
        chat_set_extra_channel(text);
        EXPECT_EQ(chat_client_state::channel(), "") << text;
        EXPECT_EQ(chat_client_state::extra_channel(), "") << text;
    }
    // 25 characters are accepted while the 26-character name above is refused.
    chat_set_channel("abcdefghijklmnopqrstuvwxy");
    EXPECT_EQ(chat_client_state::channel(), "abcdefghijklmnopqrstuvwxy");
    chat_set_channel("");
}

TEST_F(ChatStateTest, SameChannelKeepsRingADifferentOneEmptiesItAndIdsContinue) {
    chat_set_channel("alpha");
    chat_push(line(ChatSource::Own));
    // mark_connected returns true only on its first call for a channel.
    ASSERT_TRUE(chat_client_state::mark_connected());
    EXPECT_FALSE(chat_client_state::mark_connected());
    // "#Alpha" normalises to "alpha", the same channel, so the ring and the connected state are
    // kept.
    chat_set_channel("#Alpha");
    EXPECT_EQ(chat_recent(10).size(), 1u);
    EXPECT_TRUE(chat_client_state::connected());
    uint64_t last = chat_recent(1)[0].id;

    // A different channel empties the ring and clears connected, but ids keep counting, so the
    // next push gets last + 1.
    chat_set_channel("beta");
    EXPECT_TRUE(chat_recent(10).empty());
    EXPECT_FALSE(chat_client_state::connected());
    chat_push(line(ChatSource::Own));
    EXPECT_EQ(chat_recent(1)[0].id, last + 1);
}

TEST_F(ChatStateTest, RingKeepsTheNewestSixtyInOrder) {
    uint64_t before = 0;
    chat_push(line(ChatSource::Own));
    // The reset below keeps the id counter, so 61 pushes get ids before + 1 to before + 61, and a
    // ring of 60 begins at before + 2.
    before = chat_recent(1)[0].id;
    chat_reset_for_tests();
    for (int i = 0; i < 61; ++i) chat_push(line(ChatSource::Own));
    auto all = chat_recent(100);
    ASSERT_EQ(all.size(), 60u);
    EXPECT_EQ(all.front().id, before + 2);
    EXPECT_EQ(all.back().id, before + 61);
    // chat_recent(n) gives the newest n entries, oldest first.
    auto three = chat_recent(3);
    ASSERT_EQ(three.size(), 3u);
    EXPECT_EQ(three[2].id, all.back().id);
    EXPECT_EQ(three[0].id, all.back().id - 2);
}

TEST_F(ChatStateTest, DropSourceAndExtraChannelChangeKeepTheOthersInOrder) {
    for (ChatSource s : {ChatSource::Own, ChatSource::YouTube, ChatSource::Tarvo, ChatSource::YouTube, ChatSource::Own})
        chat_push(line(s));
    chat_drop_source(ChatSource::YouTube);
    EXPECT_EQ(sources(), (std::vector<ChatSource>{ChatSource::Own, ChatSource::Tarvo, ChatSource::Own}));
    // Changing the extra channel removes the Tarvo lines and keeps the others in order.
    chat_set_extra_channel("partner");
    EXPECT_EQ(sources(), (std::vector<ChatSource>{ChatSource::Own, ChatSource::Own}));
    chat_push(line(ChatSource::Tarvo));
    chat_set_extra_channel(" #PARTNER");  // same after normalisation: nothing dropped
    EXPECT_EQ(sources().size(), 3u);
}

TEST_F(ChatStateTest, KnownOrMention) {
    // Gives nullopt when the id is already in the ring for that source, else whether the text
    // mentions the own channel; with no channel set, "@moi" is no mention.
    EXPECT_EQ(chat_known_or_mention(ChatSource::YouTube, "a1", "@moi salut"), std::optional<bool>(false));
    chat_set_channel("moi");
    chat_push(line(ChatSource::YouTube, "a1"));
    EXPECT_EQ(chat_known_or_mention(ChatSource::YouTube, "a1", "x"), std::nullopt);
    // The same id under another source is not known.
    EXPECT_EQ(chat_known_or_mention(ChatSource::Instagram, "a1", "x"), std::optional<bool>(false));
    EXPECT_EQ(chat_known_or_mention(ChatSource::YouTube, "a2", "Hé @MOI !"), std::optional<bool>(true));
}

TEST(ChatNameColor, TagsPaletteAndLightening) {
    struct Case {
        std::optional<std::string> tag;
        const char* login;
        ChatColor want;
    };
    // A missing or malformed tag (five digits, non-hex, empty) falls back to a colour from the
    // login; black is lifted to grey and pure blue is lightened, while #1E90FF is kept as it is.
    const Case cases[] = {
        {std::nullopt, "abc", {0.5f, 0.9f, 0.45f}},
        {"#000000", "x", {0.55f, 0.55f, 0.55f}},
        {"#0000FF", "x", {0.50332f, 0.50332f, 1.0f}},
        {"#1E90FF", "x", {30.0f / 255, 144.0f / 255, 1.0f}},
        {"#12345", "abc", {0.5f, 0.9f, 0.45f}},
        {"#GG0000", "abc", {0.5f, 0.9f, 0.45f}},
        {"", "abc", {0.5f, 0.9f, 0.45f}},
    };
    for (const Case& c : cases) {
        ChatColor got = chat_name_color(c.tag, c.login);
        for (int i = 0; i < 3; ++i) EXPECT_NEAR(got[i], c.want[i], 1e-4) << c.tag.value_or("(none)") << " " << i;
    }
}

TEST_F(ChatStateTest, PageDocumentKeysColoursAndSources) {
    chat_set_channel("moi");
    ChatMessage m = line(ChatSource::Instagram, "z", "<b>hi</b>");
    m.name = "Zoé";
    m.color = {1.0f, 0.5f, 0.0f};
    m.mention = true;
    chat_push(m);
    // The document holds the channel, the connected flag and the message list.
    auto doc = nlohmann::json::parse(chat_document_json());
    EXPECT_EQ(doc["channel"], "moi");
    EXPECT_EQ(doc["connected"], false);
    ASSERT_EQ(doc["msgs"].size(), 1u);
    std::string text = chat_document_json();
    // Keys appear in alphabetical order; 0.5 gives byte 7f because 0.5 × 255 = 127.5 is cut to
    // 127, and the text is kept as given, markup included.
    std::string want = R"({"color":"#ff7f00","mention":true,"name":"Zoé","seq":)" +
                       std::to_string(chat_recent(1)[0].id) + R"(,"src":"ig","system":false,"text":"<b>hi</b>"})";
    EXPECT_NE(text.find(want), std::string::npos) << text;
    EXPECT_EQ(text.rfind(R"({"channel":"moi","connected":false,"msgs":[)", 0), 0u) << text;
}

TEST_F(ChatStateTest, ColourBytesAndSourcesOfThePageObjects) {
    struct Case {
        ChatColor color;
        ChatSource source;
        const char* want_color;
        const char* want_src;
    };
    // Components are clamped to 0..1 and then cut, not rounded: 0.8 → 204 (cc), 0.3 → 76.5 → 4c,
    // 2.0 → ff, -1.0 → 00, 0.999 → 254.7 → fe.
    const Case cases[] = {
        {{1.0f, 0.8f, 0.3f}, ChatSource::Own, "#ffcc4c", "own"},
        {{2.0f, -1.0f, 0.999f}, ChatSource::Tarvo, "#ff00fe", "tarvo"},
        {{0.0f, 0.2f, 0.5f}, ChatSource::YouTube, "#00337f", "yt"},
    };
    std::deque<ChatMessage> ring;
    for (const Case& c : cases) {
        ChatMessage m = line(c.source);
        m.color = c.color;
        ring.push_back(m);
    }
    nlohmann::json list = nlohmann::json::array();
    // Appends one object per message in the range to list, in range order.
    chat_messages_json(ring.cbegin(), ring.cend(), list);
    ASSERT_EQ(list.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i]["color"], cases[i].want_color) << i;
        EXPECT_EQ(list[i]["src"], cases[i].want_src) << i;
    }
}

TEST_F(ChatStateTest, FullRingDocumentAndBoundedTexts) {
    // The empty state gives exactly this text.
    EXPECT_EQ(chat_document_json(), R"({"channel":"","connected":false,"msgs":[]})");
    ChatMessage big = line(ChatSource::Own, std::string(500, 'i'), std::string(5000, 'x') + "é");
    big.name = std::string(300, 'n');
    big.login = std::string(300, 'l');
    for (int i = 0; i < 70; ++i) chat_push(big);
    auto doc = nlohmann::json::parse(chat_document_json());
    // 70 pushes leave kChatRingSize entries whose seq rises from each one to the next.
    ASSERT_EQ(doc["msgs"].size(), kChatRingSize);
    for (size_t i = 1; i < kChatRingSize; ++i) EXPECT_GT(doc["msgs"][i]["seq"], doc["msgs"][i - 1]["seq"]);
    ChatMessage stored = chat_recent(1)[0];
    // Text longer than kChatTextMax is cut to exactly that size, and name, login and id to
    // kChatFieldMax.
    EXPECT_EQ(stored.text.size(), kChatTextMax);
    EXPECT_EQ(stored.name.size(), kChatFieldMax);
    EXPECT_EQ(stored.login.size(), kChatFieldMax);
    EXPECT_EQ(stored.twitch_id.size(), kChatFieldMax);
    // A relayed line with the same long id is known.
    EXPECT_EQ(chat_known_or_mention(ChatSource::Own, std::string(500, 'i'), "x"), std::nullopt);
}

}  // namespace
}  // namespace tarvo
