#include "core/log.h"

#include <regex>
#include <sstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using test::read_file;
using test::write_file;

class LogTest : public test::TempHomeTest {
protected:
    fs::path log_file() const { return data() / "tarvostudio.log"; }
    fs::path old_log() const { return data() / "tarvostudio.old.log"; }
};

TEST_F(LogTest, LineFormIsUnixSecondsThenMessageAsGiven) {
    const auto before = std::time(nullptr);
    write_log("Démarrage v1.7.1");
    write_log("deux\nlignes");
    const std::string text = read_file(log_file());
    std::smatch m;
    ASSERT_TRUE(std::regex_match(text, m, std::regex(R"(\[([0-9]+)\] Démarrage v1\.7\.1\n\[[0-9]+\] deux\nlignes\n)")))
        << text;
    const long long secs = std::stoll(m[1]);
    EXPECT_GE(secs, before);
    EXPECT_LE(secs, std::time(nullptr));
}

TEST_F(LogTest, RotatesOnlyAboveOneMillionBytes) {
    write_file(log_file(), std::string(1'000'000, 'a'));
    write_file(old_log(), "previous old log");
    write_log("x");
    EXPECT_EQ(fs::file_size(log_file()), 1'000'000u + read_file(log_file()).substr(1'000'000).size());
    EXPECT_EQ(read_file(old_log()), "previous old log") << "exactly 1,000,000 bytes is not moved";

    // Now above the limit: moved aside (replacing the old one) before the next line.
    const std::string big = read_file(log_file());
    ASSERT_GT(big.size(), 1'000'000u);
    write_log("nouveau");
    EXPECT_EQ(read_file(old_log()), big);
    EXPECT_THAT(read_file(log_file()), ::testing::MatchesRegex(R"(\[[0-9]+\] nouveau)" "\n"));
}

TEST_F(LogTest, RotatesAtOneMillionAndOneBytes) {
    write_file(log_file(), std::string(1'000'001, 'b'));
    write_log("y");
    EXPECT_EQ(fs::file_size(old_log()), 1'000'001u);
    EXPECT_THAT(read_file(log_file()), ::testing::MatchesRegex(R"(\[[0-9]+\] y)" "\n"));
}

TEST_F(LogTest, ThreadsWritingAtOnceGiveOnlyWholeLines) {
    constexpr int kThreads = 8, kLines = 100;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                write_log("t" + std::to_string(t) + " l" + std::to_string(i) + " " + std::string(900, char('a' + t)));
        });
    }
    for (auto& th : threads) th.join();

    std::istringstream in(read_file(log_file()));
    std::string line;
    std::map<int, int> next;  // each thread's lines come in its own order
    int count = 0;
    const std::regex form(R"(\[[0-9]+\] t([0-9]) l([0-9]+) ([a-h])\3{899})");
    while (std::getline(in, line)) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line.substr(0, 80);
        int t = std::stoi(m[1]);
        EXPECT_EQ(std::stoi(m[2]), next[t]++);
        EXPECT_EQ(m[3].str()[0], char('a' + t));
        ++count;
    }
    EXPECT_EQ(count, kThreads * kLines);
}

TEST_F(LogTest, RemovedDataFolderIsMadeAgain) {
    fs::remove_all(data());
    write_log("encore là");
    EXPECT_THAT(read_file(log_file()), ::testing::HasSubstr("] encore là\n"));
}

}  // namespace
}  // namespace tarvo
