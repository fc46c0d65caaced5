/*
 * Checks parse_irc_line against literal lines. A line splits into tags after '@', an optional
 * prefix whose nick stops at '!', the command, a channel stripped of its '#', and a trailing part
 * after " :" that may hold further colons. Tag values are unescaped, and chat_display_name prefers
 * a non-empty display-name tag over the nick.
 */
#include "chat/irc_line.h"

#include <gtest/gtest.h>

namespace tarvo {
namespace {

TEST(IrcLine, TakesLinesApart) {
    struct Case {
        const char* line;
        std::map<std::string, std::string, std::less<>> tags;
        const char* nick;
        const char* command;
        const char* channel;
        const char* trailing;
    };
    // In "@k;k2=v;k=later" a key without '=' gets an empty value and a repeated key keeps its
    // later value. A lone prefix or lone tags leave the command empty, and "NOTICE *" yields no
    // channel.
    const Case cases[] = {
        {"PING :abc", {}, "", "PING", "", "abc"},
        {"PING", {}, "", "PING", "", ""},
        {"@a=1 PING :x", {{"a", "1"}}, "", "PING", "", "x"},
        {"@badge-info=;color=#1E90FF;display-name=Zoé;id=m1 :zoe!zoe@zoe.tmi.twitch.tv PRIVMSG #moi :salut : ça va",
         {{"badge-info", ""}, {"color", "#1E90FF"}, {"display-name", "Zoé"}, {"id", "m1"}},
         "zoe", "PRIVMSG", "moi", "salut : ça va"},
        {":tmi.twitch.tv 366 justinfan1 #moi :End of /NAMES list", {}, "tmi.twitch.tv", "366", "moi",
         "End of /NAMES list"},
        {"@k;k2=v;k=later :a CLEARCHAT #c", {{"k", "later"}, {"k2", "v"}}, "a", "CLEARCHAT", "c", ""},
        {":only.prefix", {}, "only.prefix", "", "", ""},
        {"@x=1", {{"x", "1"}}, "", "", "", ""},
        {"NOTICE * :Login unsuccessful", {}, "", "NOTICE", "", "Login unsuccessful"},
    };
    for (const Case& c : cases) {
        IrcLine l = parse_irc_line(c.line);
        EXPECT_EQ(l.tags, c.tags) << c.line;
        EXPECT_EQ(l.nick, c.nick) << c.line;
        EXPECT_EQ(l.command, c.command) << c.line;
        EXPECT_EQ(l.channel, c.channel) << c.line;
        EXPECT_EQ(l.trailing, c.trailing) << c.line;
    }
}

TEST(IrcLine, UnescapesTagValues) {
    // "\s" gives a space, "\:" a semicolon and "\\" a backslash. In these cases "\n" and "\r" give
    // nothing, an unknown escape such as "\q" keeps its letter, and a trailing lone backslash is
    // dropped.
    const std::pair<const char*, const char*> cases[] = {
        {R"(a\sb\:c\\d\ne)", "a b;c\\de"},
        {R"(end\)", "end"},
        {R"(\r\q)", "q"},
        {"plain", "plain"},
    };
    for (auto [in, want] : cases) EXPECT_EQ(unescape_tag_value(in), want) << in;
    EXPECT_EQ(parse_irc_line(R"(@system-msg=5\sraiders\sfrom\sX USERNOTICE #c)").tag_or_empty("system-msg"),
              "5 raiders from X");
}

TEST(IrcLine, DisplayNameFallsBackToTheNick) {
    EXPECT_EQ(chat_display_name(parse_irc_line("@display-name=Zoé :zoe!z@z PRIVMSG #c :x")), "Zoé");
    // An empty display-name counts as missing, so the nick from the prefix is used.
    EXPECT_EQ(chat_display_name(parse_irc_line("@display-name= :zoe!z@z PRIVMSG #c :x")), "zoe");
    EXPECT_EQ(chat_display_name(parse_irc_line(":zoe!z@z PRIVMSG #c :x")), "zoe");
}

}  // namespace
}  // namespace tarvo
