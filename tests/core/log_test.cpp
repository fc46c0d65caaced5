/*
 * Checks the program log. write_log appends lines of the form "[unix seconds] message" to
 * tarvostudio.log in data() and recreates the folder if it is gone. log_text escapes control bytes
 * and broken UTF-8 and cuts long texts on whole characters. A file already above 1,000,000 bytes
 * is moved to tarvostudio.old.log before the next line is written. Lines from concurrent writers
 * stay whole, and log_media_messages feeds FFmpeg warnings and errors into the same file as whole,
 * rate-limited lines.
 */
#include "core/log.h"
#include "core/log_text.h"

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/mp4_source.h"
#include "testkit/testkit.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/log.h>
}

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class LogTest : public test::TempHomeTest {
protected:
    // The current log and the rotated copy it is moved to.
    fs::path log_file() const { return data() / "tarvostudio.log"; }
    fs::path old_log() const { return data() / "tarvostudio.old.log"; }
};

// The newline inside a message is written as the two characters backslash and n, so each call
// yields exactly one line. The timestamp must fall between the times taken before and after the
// write.
TEST_F(LogTest, LineFormIsUnixSecondsThenMessageAsGiven) {
    const auto before = std::time(nullptr);
    write_log("Démarrage v1.7.1");
    write_log("deux\nlignes");
    const std::string text = read_file(log_file());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(\[([0-9]+)\] Démarrage v1\.7\.1\n\[[0-9]+\] deux\\nlignes\n)")))
        << text;
    const long long secs = std::stoll(m[1]);
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, std::time(nullptr));
}

// log_text writes \t, \r, \n or \xNN for control bytes, bytes that are not UTF-8 and C1 controls
// such as U+0085. Other UTF-8 of any length is kept, and existing backslashes are left as they
// are. When the next character or escape would pass max bytes, the text stops there and "…" is
// added beyond the cap. For example, 299 'p' plus "/" reaches 300, so the escape for "\n" does not
// fit.
TEST(LogText, ControlCharactersAndBrokenUtf8AreEscapedAndLongTextsCut) {
    struct Case {
        const char* name;
        std::string message;
        std::string logged;
        size_t max = kLogTextMax;
    };
    const std::string long_ascii(2000, 'a');
    // "é" is two bytes: a cut that falls inside one drops it whole.
    const std::string accents = std::string(kLogTextMax - 1, 'a') + "éé";
    const Case cases[] = {
        {"plain French text", "Clip enregistré : Skarnel 2026-01-02 10-11-12.mp4", "Clip enregistré : Skarnel 2026-01-02 10-11-12.mp4"},
        {"line feed and carriage return", "a\r\n[1] faux", "a\\r\\n[1] faux"},
        {"tab, escape, NUL and DEL", std::string("t\tq\x1b[0m\0\x7f", 9), "t\\tq\\x1b[0m\\x00\\x7f"},
        {"characters of every length kept", "é € 😀 \u00a0", "é € 😀 \u00a0"},
        {"C1 controls, next line among them", "a\u0085b\u009bc", "a\\xc2\\x85b\\xc2\\x9bc"},
        {"bytes that are not UTF-8", "a\xff b\xc3( c\xed\xa0\x80 d\xf0\x9f", "a\\xff b\\xc3( c\\xed\\xa0\\x80 d\\xf0\\x9f"},
        {"a text already made safe", "a\\nb\\xff…", "a\\nb\\xff…"},
        {"exactly the longest", std::string(kLogTextMax, 'b'), std::string(kLogTextMax, 'b')},
        {"longer than the longest", long_ascii, std::string(kLogTextMax, 'a') + "…"},
        {"cut inside a character", accents, std::string(kLogTextMax - 1, 'a') + "…"},
        {"an escape is never cut", std::string(kLogTextMax - 2, 'a') + "\x1b", std::string(kLogTextMax - 2, 'a') + "…"},
        // A caller's own cap, e.g. for a path named by a peer.
        {"a shorter cap", std::string(299, 'p') + "/\n", std::string(299, 'p') + "/…", 300},
        {"a shorter cap, exactly", std::string(300, 'p'), std::string(300, 'p'), 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(log_text(c.message, c.max), c.logged);
    }
}

TEST_F(LogTest, RotatesOnlyAboveOneMillionBytes) {
    write_file(log_file(), std::string(1'000'000, 'a'));
    write_file(old_log(), "previous old log");
    write_log("x");
    // The size equals 1,000,000 plus the appended tail, so the new line went to the end of the
    // same file.
    EXPECT_EQ(fs::file_size(log_file()), 1'000'000u + read_file(log_file()).substr(1'000'000).size());
    EXPECT_EQ(read_file(old_log()), "previous old log") << "exactly 1,000,000 bytes is not moved";

    // Now above the limit: moved aside (replacing the old one) before the next line.
    const std::string big = read_file(log_file());
    ASSERT_GT(big.size(), 1'000'000u);
    write_log("nouveau");
    EXPECT_EQ(read_file(old_log()), big);
    EXPECT_THAT(read_file(log_file()), ::testing::MatchesRegex(R"(\[[0-9]+\] nouveau)" "\n"));
}

// One byte over the limit is enough: all 1,000,001 bytes move, and the new file holds only the new
// line.
TEST_F(LogTest, RotatesAtOneMillionAndOneBytes) {
    write_file(log_file(), std::string(1'000'001, 'b'));
    write_log("y");
    EXPECT_EQ(fs::file_size(old_log()), 1'000'001u);
    EXPECT_THAT(read_file(log_file()), ::testing::MatchesRegex(R"(\[[0-9]+\] y)" "\n"));
}

// Eight threads each write 100 lines of more than 400 bytes. Every line must match the full form
// and each thread's numbers must arrive in order, so no line is split, merged or lost; the total
// must be 800.
TEST_F(LogTest, ThreadsWritingAtOnceGiveOnlyWholeLines) {
    constexpr int kThreads = 8, kLines = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                write_log("t" + std::to_string(t) + " l" + std::to_string(i) + " " + std::string(400, char('a' + t)));
        });
    }
    for (auto& th : threads) th.join();

    std::istringstream in(read_file(log_file()));
    std::string line;
    std::map<int, int> next;  // each thread's lines come in its own order
    int count = 0;
    const std::regex form(R"(\[[0-9]+\] t([0-9]) l([0-9]+) ([a-h])\3{399})");
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line.substr(0, 80);
        int t = std::stoi(m[1]);
        // next[t] starts at 0 for a new key, so thread t's first line must be l0.
        EXPECT_EQ(std::stoi(m[2]), next[t]++);
        EXPECT_EQ(m[3].str()[0], char('a' + t));
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

// Returns the message part of each log line that begins with FFmpeg, without its timestamp, in
// file order.
std::vector<std::string> media_lines(const std::string& log) {
    std::vector<std::string> out;
    std::istringstream in(log);
    const std::regex form(R"(\[[0-9]+\] (FFmpeg.*))");
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_match(line, m, form)) out.push_back(m[1]);
    }
    return out;
}

// FFmpeg's messages as the program's log takes them: warnings and worse,
// each a whole line even when it comes in pieces or from several threads at
// once, named after the object that spoke; nothing below a warning.
TEST_F(LogTest, MediaLibraryWarningsBecomeWholeLogLines) {
    log_media_messages();
    // INFO and VERBOSE are below warning level, so the final checks expect neither line in the
    // file.
    av_log(nullptr, AV_LOG_INFO, "x264 [info]: using cpu capabilities: MMX2 SSE2Fast\n");
    av_log(nullptr, AV_LOG_VERBOSE, "a detail\n");
    // Two pieces with no newline in between must be joined into the first media line.
    av_log(nullptr, AV_LOG_WARNING, "first piece, ");
    av_log(nullptr, AV_LOG_WARNING, "second piece\n");
    AVCodecContext* codec = avcodec_alloc_context3(avcodec_find_encoder_by_name("aac"));
    ASSERT_TRUE(codec);
    // A message from a codec context is labelled with that codec's name, here [aac].
    av_log(codec, AV_LOG_ERROR, "from the encoder %d\n", 42);
    avcodec_free_context(&codec);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        // Each thread sends its line in two pieces. The 12 resulting lines may come in any order,
        // so they are compared as a multiset, but each line must pair pieces from the same thread.
        threads.emplace_back([t] {
            for (int i = 0; i < 3; ++i) {
                av_log(nullptr, AV_LOG_WARNING, "thread %d ", t);
                av_log(nullptr, AV_LOG_WARNING, "line %d\n", i);
            }
        });
    }
    for (auto& th : threads) th.join();
    // A real one: an MP4 file without its index, as a killed save leaves it.
    write_file(tmp_.path() / "torn.mp4", std::string("\0\0\0\x10" "ftypisom\0\0\0\0\0\0\0\x10" "mdatabcdefgh", 32));
    EXPECT_FALSE(platform::open_mp4_source(tmp_.path() / "torn.mp4").ok());

    const auto lines = media_lines(read_file(log_file()));
    // At least 2 + 12 + 1 lines are expected: the two single lines, the threaded ones, and at
    // least one from the failed open.
    ASSERT_GE(lines.size(), 15u) << read_file(log_file());
    EXPECT_EQ(lines[0], "FFmpeg : first piece, second piece");
    EXPECT_EQ(lines[1], "FFmpeg [aac] : from the encoder 42");
    std::multiset<std::string> threaded(lines.begin() + 2, lines.begin() + 14), expected;
    for (int t = 0; t < 4; ++t)
        for (int i = 0; i < 3; ++i) expected.insert("FFmpeg : thread " + std::to_string(t) + " line " + std::to_string(i));
    EXPECT_EQ(threaded, expected);
    const bool index_missing = std::any_of(lines.begin() + 14, lines.end(), [](const std::string& line) {
        // rfind with position 0 checks that the line starts with the demuxer's label.
        return line.rfind("FFmpeg [mov,mp4", 0) == 0 && line.find("moov atom not found") != std::string::npos;
    });
    EXPECT_TRUE(index_missing) << "named after the demuxer\n" << read_file(log_file());
    EXPECT_THAT(read_file(log_file()), ::testing::Not(::testing::HasSubstr("cpu capabilities")));
    EXPECT_THAT(read_file(log_file()), ::testing::Not(::testing::HasSubstr("a detail")));
}

TEST_F(LogTest, AMediaLibraryWarningInALoopIsHeldToAFewLinesAMinute) {
    log_media_messages();
    // Of 500 warnings sent in a burst, at most 30 may reach the file, and the first of them must
    // be kept.
    for (int i = 0; i < 500; ++i) av_log(nullptr, AV_LOG_WARNING, "damaged frame %d\n", i);
    // Thirty a minute for the whole process, other tests' lines included.
    const auto lines = media_lines(read_file(log_file()));
    ASSERT_FALSE(lines.empty());
    EXPECT_LE(lines.size(), 30u);
    EXPECT_EQ(lines.front(), "FFmpeg : damaged frame 0");
}

TEST_F(LogTest, RemovedDataFolderIsMadeAgain) {
    fs::remove_all(data());
    // data() was removed, so this write must create it again before it can append.
    write_log("encore là");
    EXPECT_THAT(read_file(log_file()), ::testing::HasSubstr("] encore là\n"));
}

}  // namespace
}  // namespace tarvo
