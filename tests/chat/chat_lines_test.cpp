/*
 * Drives chat_handle_line with raw Twitch IRC lines and checks what lands in the shared chat ring,
 * which alerts reach the alert sink, what is written back to the server and which outcome is
 * returned. The fixture resets the chat state with "moi" as the own channel before each test. It
 * installs a sink that records each alert together with the ring size at that moment, and captures
 * writes in sent or fails them on demand. Lines for "#moi" become ChatSource::Own entries, while
 * lines for another channel such as "#partner" become ChatSource::Tarvo entries.
 */
#include "chat/chat_lines.h"

#include <gtest/gtest.h>

#include "chat/chat_state.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

using Alerts = std::vector<std::pair<std::string, std::string>>;

// A line as the ring shows it: source, login, name, text, system, mention.
struct Seen {
    ChatSource source;
    std::string login;
    std::string name;
    std::string text;
    bool system = false;
    bool mention = false;
    // The defaulted comparison checks all six fields, so comparing vectors of Seen checks each
    // line fully.
    bool operator==(const Seen&) const = default;
};

// Lets gtest print a Seen on mismatch; the source is printed as its integer value.
std::ostream& operator<<(std::ostream& o, const Seen& s) {
    return o << int(s.source) << "/" << s.login << "/" << s.name << "/" << s.text << "/" << s.system << "/"
             << s.mention;
}

class ChatLinesTest : public test::TempHomeTest {
protected:
    void SetUp() override {
        chat_reset_for_tests();
        chat_assign_channel_plain("moi");
        set_chat_alert_sink([this](std::string title, std::string text) {
            // Alerts come before the line that raised them is in the ring.
            alerts.emplace_back(title, text);
            // The ring size is recorded at alert time; the first test requires it to be 0, proving
            // the alert fires before its line is pushed.
            ring_at_alert.push_back(chat_recent(kChatRingSize).size());
        });
    }
    void TearDown() override {
        // The sink captures this, so it is removed before the fixture is destroyed.
        set_chat_alert_sink(nullptr);
        chat_reset_for_tests();
    }

    LineOutcome handle(const std::string& line) {
        // The writer returns nullopt on success or an error text on failure, and that text becomes
        // the outcome's error.
        return chat_handle_line(line, "moi", [this](std::string_view bytes) -> std::optional<std::string> {
            if (fail_writes) return std::string("Broken pipe (os error 32)");
            sent += bytes;
            return std::nullopt;
        });
    }
    // chat_recent gives the entries oldest first, so ring() lists them in arrival order.
    static std::vector<Seen> ring() {
        std::vector<Seen> out;
        for (const ChatMessage& m : chat_recent(kChatRingSize))
            out.push_back({m.source, m.login, m.name, m.text, m.system, m.mention});
        return out;
    }
    // Only source, login, id and text are set, enough for the clear tests to tell by id which
    // entries survive.
    static void seed(ChatSource source, std::string login, std::string id) {
        ChatMessage m;
        m.source = source;
        m.login = std::move(login);
        m.twitch_id = std::move(id);
        m.text = "x";
        chat_push(std::move(m));
    }

    std::string sent;
    bool fail_writes = false;
    Alerts alerts;
    std::vector<size_t> ring_at_alert;
};

TEST_F(ChatLinesTest, ChatLinesIntoTheRing) {
    struct Case {
        std::string line;
        std::vector<Seen> want;
        Alerts alerts;
    };
    // The ACTION form: a 0x01 byte, "ACTION ", the text, then a closing 0x01.
    const std::string act = "\x01" "ACTION waves\x01";
    // An empty display-name falls back to the login; "@MOI" counts as a mention without regard to
    // case, in partner lines too; the ACTION wrapper is stripped only when the closing 0x01 is
    // there; a bits alert comes only on the own channel, for 1 up to 4294967295 ("+7" included);
    // and a bare "PRIVMSG" still pushes an empty Own line.
    const Case cases[] = {
        {"@display-name=Zoé;color=#000000;id=a1 :zoe!zoe@z PRIVMSG #moi :salut",
         {{ChatSource::Own, "zoe", "Zoé", "salut"}}, {}},
        {":zoe!zoe@z PRIVMSG #moi :" + act, {{ChatSource::Own, "zoe", "zoe", "waves"}}, {}},
        {":zoe!zoe@z PRIVMSG #moi :\x01" "ACTION waves", {{ChatSource::Own, "zoe", "zoe", "\x01" "ACTION waves"}}, {}},
        {":zoe!zoe@z PRIVMSG #moi :\x01" "ACTION \x01", {{ChatSource::Own, "zoe", "zoe", ""}}, {}},
        {":zoe!zoe@z PRIVMSG #moi :\x01" "ACTION ", {{ChatSource::Own, "zoe", "zoe", "\x01" "ACTION "}}, {}},
        {"@display-name= :zoe!zoe@z PRIVMSG #moi :Hé @MOI !", {{ChatSource::Own, "zoe", "zoe", "Hé @MOI !", false, true}},
         {}},
        {":p!p@p PRIVMSG #partner :yo @moi", {{ChatSource::Tarvo, "p", "p", "yo @moi", false, true}}, {}},
        {"@bits=100;display-name=Pat :pat!p@p PRIVMSG #partner :cheer100",
         {{ChatSource::Tarvo, "pat", "Pat", "cheer100"}}, {}},
        {"@bits=100;display-name=Pat :pat!p@p PRIVMSG #moi :cheer100", {{ChatSource::Own, "pat", "Pat", "cheer100"}},
         {{"BITS", "Pat · 100 bits"}}},
        {"@bits=+7 :pat!p@p PRIVMSG #moi :c", {{ChatSource::Own, "pat", "pat", "c"}}, {{"BITS", "pat · 7 bits"}}},
        {"@bits=0 :pat!p@p PRIVMSG #moi :c", {{ChatSource::Own, "pat", "pat", "c"}}, {}},
        {"@bits=-5 :pat!p@p PRIVMSG #moi :c", {{ChatSource::Own, "pat", "pat", "c"}}, {}},
        {"@bits=abc :pat!p@p PRIVMSG #moi :c", {{ChatSource::Own, "pat", "pat", "c"}}, {}},
        {"@bits=4294967296 :pat!p@p PRIVMSG #moi :c", {{ChatSource::Own, "pat", "pat", "c"}}, {}},
        {"@bits=4294967295 :pat!p@p PRIVMSG #moi :c", {{ChatSource::Own, "pat", "pat", "c"}},
         {{"BITS", "pat · 4294967295 bits"}}},
        {"PRIVMSG", {{ChatSource::Own, "", "", ""}}, {}},
    };
    for (const Case& c : cases) {
        // Each case starts from an empty ring and empty alert lists.
        chat_reset_for_tests();
        chat_assign_channel_plain("moi");
        alerts.clear();
        ring_at_alert.clear();
        EXPECT_EQ(handle(c.line).kind, LineOutcome::Kind::Continue) << c.line;
        EXPECT_EQ(ring(), c.want) << c.line;
        EXPECT_EQ(alerts, c.alerts) << c.line;
        for (size_t n : ring_at_alert) EXPECT_EQ(n, 0u) << "alert after the line was pushed: " << c.line;
    }
    // No PRIVMSG line causes anything to be written to the server.
    EXPECT_TRUE(sent.empty());
}

TEST_F(ChatLinesTest, TagsGiveIdAndColour) {
    handle("@color=#1E90FF;id=abc-1 :zoe!z@z PRIVMSG #moi :x");
    handle(":bob!b@b PRIVMSG #moi :y");
    auto lines = chat_recent(2);
    EXPECT_EQ(lines[0].twitch_id, "abc-1");
    // The red byte of #1E90FF is 0x1E = 30, so the first component is 30/255.
    EXPECT_NEAR(lines[0].color[0], 30.0f / 255, 1e-5);
    EXPECT_EQ(lines[1].twitch_id, "");
    // Without a color tag the colour comes from chat_name_color with no tag, chosen from the
    // login.
    EXPECT_EQ(lines[1].color, chat_name_color(std::nullopt, "bob"));
}

TEST_F(ChatLinesTest, UserNoticesRaiseAlertsAndSystemLines) {
    struct Case {
        std::string tags;
        std::string channel;
        std::string trailing;
        Alerts alerts;
        std::vector<std::string> system_texts;
    };
    // "\s" in system-msg stands for a space; a resub's own message is added in « »; a missing
    // month count leaves the count empty; with no display-name the login "ana" is used; a ritual
    // makes a system line but no alert; an empty system-msg makes no line; and notices for
    // #partner do nothing.
    const Case cases[] = {
        {"msg-id=sub;display-name=Ana;system-msg=Ana\\ss'abonne", "moi", "", {{"NOUVEL ABONNÉ", "Ana"}},
         {"Ana s'abonne"}},
        {"msg-id=resub;display-name=Ana;msg-param-cumulative-months=5;system-msg=Ana\\s5\\smois", "moi", "Coucou",
         {{"RÉABONNEMENT", "Ana · 5 mois"}}, {"Ana 5 mois « Coucou »"}},
        {"msg-id=resub;display-name=Ana", "moi", "", {{"RÉABONNEMENT", "Ana · " " mois"}}, {}},
        {"msg-id=subgift;display-name=Ana;msg-param-recipient-display-name=Léo", "moi", "",
         {{"ABONNEMENT OFFERT", "Ana → Léo"}}, {}},
        {"msg-id=submysterygift;display-name=Ana;msg-param-mass-gift-count=10", "moi", "",
         {{"ABONNEMENTS OFFERTS", "Ana × 10"}}, {}},
        {"msg-id=raid;display-name=Ana;msg-param-displayName=Raideur;msg-param-viewerCount=42", "moi", "",
         {{"RAID", "Raideur · 42 spectateurs"}}, {}},
        {"msg-id=ritual;system-msg=Nouveau", "moi", "", {}, {"Nouveau"}},
        {"msg-id=sub;system-msg=", "moi", "bonjour", {{"NOUVEL ABONNÉ", "ana"}}, {}},
        {"msg-id=sub;display-name=Ana;system-msg=x", "partner", "", {}, {}},
    };
    for (const Case& c : cases) {
        chat_reset_for_tests();
        chat_assign_channel_plain("moi");
        alerts.clear();
        // The trailing part is added only when the case has one, as on a real notice without a
        // message.
        std::string line = "@" + c.tags + " :ana!a@a USERNOTICE #" + c.channel + (c.trailing.empty() ? "" : " :" + c.trailing);
        handle(line);
        EXPECT_EQ(alerts, c.alerts) << line;
        std::vector<std::string> texts;
        for (const ChatMessage& m : chat_recent(10)) {
            // Every entry a notice pushes is a system line with no name, the sender's login and
            // the system colour.
            EXPECT_TRUE(m.system);
            EXPECT_EQ(m.name, "");
            EXPECT_EQ(m.login, "ana");
            EXPECT_EQ(m.color, kSystemLineColor);
            texts.push_back(m.text);
        }
        EXPECT_EQ(texts, c.system_texts) << line;
    }
}

TEST_F(ChatLinesTest, ClearChatAndClearMsgRemoveOnlyTheirSource) {
    auto reset = [] {
        chat_reset_for_tests();
        chat_assign_channel_plain("moi");
        seed(ChatSource::Own, "someuser", "o1");
        seed(ChatSource::Tarvo, "someuser", "t1");
        seed(ChatSource::Tarvo, "other", "t2");
        seed(ChatSource::YouTube, "someuser", "y1");
        seed(ChatSource::Instagram, "someuser", "i1");
    };
    auto ids = [] {
        std::vector<std::string> out;
        for (const ChatMessage& m : chat_recent(10)) out.push_back(m.twitch_id);
        return out;
    };
    struct Case {
        const char* line;
        std::vector<std::string> left;
    };
    // CLEARCHAT matches the login without regard to case and, with no login, clears every line of
    // that channel's source; CLEARMSG removes an id only within the channel's source, so t2 goes
    // only via #partner; with no target tag nothing goes; YouTube and Instagram lines are never
    // touched.
    const Case cases[] = {
        {":tmi.twitch.tv CLEARCHAT #partner :SomeUser", {"o1", "t2", "y1", "i1"}},
        {":tmi.twitch.tv CLEARCHAT #moi", {"t1", "t2", "y1", "i1"}},
        {":tmi.twitch.tv CLEARCHAT #moi :someuser", {"t1", "t2", "y1", "i1"}},
        {"@target-msg-id=t2 :tmi.twitch.tv CLEARMSG #partner :x", {"o1", "t1", "y1", "i1"}},
        {"@target-msg-id=t2 :tmi.twitch.tv CLEARMSG #moi :x", {"o1", "t1", "t2", "y1", "i1"}},
        {":tmi.twitch.tv CLEARMSG #moi :x", {"o1", "t1", "t2", "y1", "i1"}},
    };
    for (const Case& c : cases) {
        reset();
        EXPECT_EQ(handle(c.line).kind, LineOutcome::Kind::Continue);
        EXPECT_EQ(ids(), c.left) << c.line;
    }
}

TEST_F(ChatLinesTest, ServerLines) {
    EXPECT_EQ(handle("PING :abc").kind, LineOutcome::Kind::Continue);
    EXPECT_EQ(handle("@a=1 PING").kind, LineOutcome::Kind::Continue);
    // A PING with no token still gets "PONG :", and each reply ends with CRLF.
    EXPECT_EQ(sent, "PONG :abc\r\nPONG :\r\n");

    // A carriage return inside the server's token never lets it put a second
    // command of its own into our answer.
    sent.clear();
    EXPECT_EQ(handle("PING :tok\rPRIVMSG #streamer :spam").kind, LineOutcome::Kind::Continue);
    EXPECT_EQ(sent, "PONG :tok\r\n");

    fail_writes = true;
    // A failed write turns into an Error outcome carrying the writer's own text.
    LineOutcome failed = handle("PING :x");
    EXPECT_EQ(failed.kind, LineOutcome::Kind::Error);
    EXPECT_EQ(failed.error, "Broken pipe (os error 32)");
    fail_writes = false;

    // These login failures on "*" end the connection with one French reason, while a notice on a
    // channel lets reading continue.
    for (const char* refused : {":tmi.twitch.tv NOTICE * :Login unsuccessful",
                                ":tmi.twitch.tv NOTICE * :Login authentication failed"}) {
        LineOutcome o = handle(refused);
        EXPECT_EQ(o.kind, LineOutcome::Kind::Error) << refused;
        EXPECT_EQ(o.error, "connexion refusée par Twitch");
    }
    EXPECT_EQ(handle(":tmi.twitch.tv NOTICE #moi :Slow mode").kind, LineOutcome::Kind::Continue);
    // RECONNECT asks the caller to connect again rather than to stop.
    EXPECT_EQ(handle(":tmi.twitch.tv RECONNECT").kind, LineOutcome::Kind::Reconnect);
    for (const char* ignored : {":tmi.twitch.tv CAP * ACK :twitch.tv/tags", ":tmi.twitch.tv 001 justinfan1 :Welcome",
                                ":justinfan1!j@j JOIN #moi", "", "garbage"})
        EXPECT_EQ(handle(ignored).kind, LineOutcome::Kind::Continue) << ignored;
    // None of the server lines above adds anything to the ring.
    EXPECT_TRUE(ring().empty());
}

TEST_F(ChatLinesTest, FirstRoomStateConnectsAndLogsOnce) {
    EXPECT_FALSE(chat_client_state::connected());
    // The first ROOMSTATE, even one for #partner, marks the client connected.
    handle("@room-id=1 :tmi.twitch.tv ROOMSTATE #partner");
    EXPECT_TRUE(chat_client_state::connected());
    handle(":tmi.twitch.tv 366 justinfan1 #moi :End of /NAMES list");
    handle("@room-id=1 :tmi.twitch.tv ROOMSTATE #moi");
    // The log file lives under the temporary data directory the fixture provides.
    std::string log = test::read_file(data() / "tarvostudio.log");
    size_t first = log.find("Chat Twitch : connecté à #moi");
    ASSERT_NE(first, std::string::npos) << log;
    // Searching again past the first match shows the second ROOMSTATE for #moi logged nothing.
    EXPECT_EQ(log.find("Chat Twitch : connecté", first + 1), std::string::npos) << log;
}

}  // namespace
}  // namespace tarvo
