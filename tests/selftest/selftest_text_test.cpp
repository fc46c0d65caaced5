// The self-test's pure parts: number arguments, the encoder list, the number
// formats, byte dumps, the sound peak, the half-size
// picture and the report file.
#include "app/selftest.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "studio/hex_dump.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

// The cases pin down what number_argument accepts: at most one leading plus sign, then decimal
// digits only, parsed as an unsigned 64-bit value. Anything else returns the fallback passed in,
// here 10. That covers a minus sign, a doubled sign, spaces, a unit suffix, a hex prefix or a
// value past 18446744073709551615. "0" and "+0" give 0, so zero is a real count and not a failure.
TEST(SelftestNumberArgument, DigitsWithAnOptionalPlusElseTheDefault) {
    struct Case {
        std::string text;
        uint64_t expected;
    };
    const Case cases[] = {
        {"", 10},
        {"+", 10},
        {"-", 10},
        {"-5", 10},
        {"+15", 15},
        {"15", 15},
        {"0", 0},
        {"+0", 0},
        {"007", 7},
        {"++5", 10},
        {"+-5", 10},
        {" 5", 10},
        {"5 ", 10},
        {"5s", 10},
        {"abc", 10},
        {"0x10", 10},
        {"1234567890123456789012345", 10},
        {"18446744073709551615", 18446744073709551615ull},
        {"+18446744073709551615", 18446744073709551615ull},
        {"18446744073709551616", 10},
    };
    // The text is printed inside quotes on failure, so cases that differ only by a leading or
    // trailing space can still be told apart.
    for (const auto& c : cases) EXPECT_EQ(number_argument(c.text, 10), c.expected) << '"' << c.text << '"';

    const std::vector<std::string> args = {"+15"};
    // number_argument_at applies the same rule to args[index]. Index 1 lies past the single
    // element, so the fallback 20 comes back and nothing past the end is read.
    EXPECT_EQ(number_argument_at(args, 0, 20), 15u);
    EXPECT_EQ(number_argument_at(args, 1, 20), 20u);  // missing
}

TEST(SelftestEncoderList, BracketedQuotedNamesWithEscapes) {
    struct Case {
        std::vector<std::string> names;
        std::string expected;
    };
    const Case cases[] = {
        {{}, "[]"},
        {{"x264 (logiciel)"}, R"x(["x264 (logiciel)"])x"},
        {{"a", "b", "c"}, R"x(["a", "b", "c"])x"},
        {{"dit \"rapide\""}, R"x(["dit \"rapide\""])x"},
        {{"C:\\enc"}, R"x(["C:\\enc"])x"},
        {{"l1\nl2\r\t"}, R"x(["l1\nl2\r\t"])x"},
        {{std::string("nul\0x", 5)}, R"x(["nul\0x"])x"},
        {{"esc\x1b" "bell\x07" "del\x7f"}, R"x(["esc\u{1b}bell\u{7}del\u{7f}"])x"},
        {{"c1\xc2\x85" "fin"}, R"x(["c1\u{85}fin"])x"},
        {{"encodeur matériel", ""}, R"x(["encodeur matériel", ""])x"},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted_list(c.names), c.expected);
}

TEST(SelftestFormats, DurationsTwoDecimalsPeaksThree) {
    struct Case {
        double value;
        int decimals;
        std::string expected;
    };
    const Case cases[] = {
        {0.0, 2, "0.00"},       {4.98333, 2, "4.98"},  {5.0, 2, "5.00"},       {12.345678, 2, "12.35"},
        {-0.5, 2, "-0.50"},     {1e6, 2, "1000000.00"}, {0.0, 3, "0.000"},     {1.0, 3, "1.000"},
        {0.12345, 3, "0.123"},  {0.99999, 3, "1.000"}, {30.5 / 32768, 3, "0.001"},
    };
    for (const auto& c : cases) EXPECT_EQ(fixed_decimals(c.value, c.decimals), c.expected) << c.value;
}

// hex_dump writes each byte as two lower-case digits, separated by single spaces with none at the
// end. It stops after 48 bytes, so its text is at most 48 × 3 − 1 = 143 characters.
TEST(HexDump, FirstFortyEightBytesInLowerCasePairs) {
    EXPECT_EQ(hex_dump({}), "");
    const std::vector<uint8_t> one = {10};
    EXPECT_EQ(hex_dump(one), "0a");
    const std::vector<uint8_t> start = {0x00, 0x00, 0x00, 0x01, 0x67, 0xAB, 0xFF};
    EXPECT_EQ(hex_dump(start), "00 00 00 01 67 ab ff");

    std::vector<uint8_t> many(100);
    for (size_t i = 0; i < many.size(); ++i) many[i] = static_cast<uint8_t>(i);
    const std::string text = hex_dump(many);
    EXPECT_EQ(text.size(), 48u * 3 - 1);
    EXPECT_EQ(text.substr(0, 6), "00 01 ");
    EXPECT_EQ(text.substr(text.size() - 5), "2e 2f");  // byte 47 is the last
    // Dumping exactly the first 48 bytes gives the same text as dumping all 100, so nothing in the
    // output shows that bytes were dropped.
    EXPECT_EQ(hex_dump(std::span(many).first(48)), text);
}

// pcm16_peak reads little-endian signed 16-bit samples and divides each magnitude by 32768. It
// returns the larger of that and the peak passed in, so the peak can be carried across successive
// blocks. Example: bytes FF FF 10 00 are −1 then 16, and the larger magnitude, 16, gives 16 /
// 32768.
TEST(SelftestPeak, GreatestMagnitudeOfSignedSamples) {
    struct Case {
        std::vector<uint8_t> bytes;
        double before;
        double expected;
    };
    const Case cases[] = {
        {{}, 0.0, 0.0},
        {{0x00, 0x40}, 0.0, 0.5},                    // 16384
        {{0x00, 0x80}, 0.0, 1.0},                    // -32768
        {{0xFF, 0x7F}, 0.0, 32767.0 / 32768},        // 32767
        {{0xFF, 0xFF, 0x10, 0x00}, 0.0, 16.0 / 32768},  // -1, 16
        {{0x00, 0x40, 0xFF}, 0.0, 0.5},              // the odd last byte is skipped
        {{0xFF}, 0.25, 0.25},
        {{0x00, 0x20}, 0.75, 0.75},                  // an earlier, larger peak stays
    };
    for (const auto& c : cases) EXPECT_DOUBLE_EQ(pcm16_peak(c.bytes, c.before), c.expected);
}

// A 4 x 4 frame whose pixel (x, y) holds blue = 10 x + y, green = 100 + the
// same, red = 200 + the same.
std::vector<uint8_t> numbered_frame(uint32_t w, uint32_t h) {
    // Each pixel takes four bytes: blue, green, red, then a filler 0xEE that no expected output
    // contains, so a picture that took the fourth byte would fail. With x below 5 and y below 4,
    // the largest value is 200 + 43 = 243, so nothing wraps in uint8_t.
    std::vector<uint8_t> buf;
    for (uint32_t y = 0; y < h; ++y) {
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t v = static_cast<uint8_t>(10 * x + y);
            buf.insert(buf.end(), {v, static_cast<uint8_t>(100 + v), static_cast<uint8_t>(200 + v), 0xEE});
        }
    }
    return buf;
}

// half_size_picture keeps the pixels whose x and y are both even and writes each one as red,
// green, blue. Example: pixel (2, 0) holds blue 20, green 120 and red 220, so it comes out as 220,
// 120, 20.
TEST(SelftestPicture, EverySecondPixelOfEverySecondRowAsRgb) {
    const auto frame = numbered_frame(4, 4);
    const std::vector<uint8_t> expected = {
        200, 100, 0,   220, 120, 20,  // row 0: pixels (0,0) and (2,0)
        202, 102, 2,   222, 122, 22,  // row 2
    };
    EXPECT_EQ(half_size_picture(frame, 4, 4), expected);

    // Odd sizes drop the last column and row.
    const auto odd = numbered_frame(5, 3);
    // For 5 x 3 the result is 5 / 2 by 3 / 2, that is 2 x 1 pixels, taken from (0, 0) and (2, 0).
    const auto half = half_size_picture(odd, 5, 3);
    ASSERT_EQ(half.size(), 2u * 1 * 3);
    EXPECT_EQ(std::vector<uint8_t>(half.begin() + 3, half.end()), (std::vector<uint8_t>{220, 120, 20}));
}

TEST(SelftestPicture, StrideComesFromTheBufferLengthAndNothingBeyondItIsRead) {
    // Rows padded to 24 bytes (4 pixels + 8 bytes): stride = 48 / 2.
    std::vector<uint8_t> padded(48, 0);
    padded[0] = 1, padded[1] = 2, padded[2] = 3;
    padded[8] = 4, padded[9] = 5, padded[10] = 6;
    // With a stride of 24, the kept pixel (2, 0) starts at byte 8 and row 1 is never sampled. The
    // output is therefore bytes 2, 1, 0 and then 10, 9, 8, with red and blue swapped back.
    EXPECT_EQ(half_size_picture(padded, 4, 2), (std::vector<uint8_t>{3, 2, 1, 6, 5, 4}));

    // A buffer too short for its frame: the pixels it lacks stay black.
    auto frame = numbered_frame(4, 4);
    std::vector<uint8_t> short_buffer(frame.begin(), frame.begin() + 20);  // stride 5; pixel (1, 1) from 18..20
    // Height 4 splits 20 bytes into rows of 5. The output is 2 x 2 pixels: the first comes from
    // bytes 0..2, and the last comes from source pixel (2, 2) at 2 × 5 + 2 × 4 = 18.
    const auto half = half_size_picture(short_buffer, 4, 4);
    ASSERT_EQ(half.size(), 12u);
    EXPECT_EQ(std::vector<uint8_t>(half.begin(), half.begin() + 3), (std::vector<uint8_t>{200, 100, 0}));
    EXPECT_EQ(std::vector<uint8_t>(half.begin() + 9, half.end()), (std::vector<uint8_t>{0, 0, 0}));

    // An empty buffer still yields the full 2 x 2 × 3 = 12 bytes, all zero. A height of 0, or a
    // width of 1 (which halves to no columns), yields an empty picture.
    EXPECT_TRUE(half_size_picture({}, 4, 4) == std::vector<uint8_t>(12, 0));
    EXPECT_TRUE(half_size_picture(frame, 4, 0).empty());
    EXPECT_TRUE(half_size_picture(frame, 1, 4).empty());
}

// The expected text shows max_video_time 49'833'333 printed as 4.98 s, that is divided by ten
// million and rounded to two places. The peak 0.2509 prints as 0.251, and a default ClipReadback
// prints every count and decimal as zero.
TEST(SelftestReadbackLine, AllCountsAndFormats) {
    ClipReadback r;
    r.width = 1280;
    r.height = 720;
    r.video_packets = 299;
    r.max_video_time = 49'833'333;
    r.decoded = 150;
    r.aac_packets = 235;
    r.pcm_blocks = 234;
    r.peak = 0.2509;
    EXPECT_EQ(readback_line(r), "Relecture : 1280x720, 299 images (150 décodées), 4.98 s, 235 paquets AAC, "
                                "234 blocs PCM, crête son 0.251");
    EXPECT_EQ(readback_line(ClipReadback{}),
              "Relecture : 0x0, 0 images (0 décodées), 0.00 s, 0 paquets AAC, 0 blocs PCM, crête son 0.000");
}

// Each call appends the line and a newline to the report in memory and writes the whole report to
// the file. That is why the older, longer content disappears entirely instead of leaving a tail,
// and why the file equals the report after each line. No selftest.txt.tmp is left beside it.
TEST(SelftestReport, FileHoldsEveryLineSoFarAfterEachLine) {
    test::TempDir dir;
    const fs::path file = dir / "selftest.txt";
    test::write_file(file, "une ancienne version bien plus longue que le nouveau rapport\n");
    std::string report;
    selftest_report_line(report, file, "Encodeurs : []");
    EXPECT_EQ(test::read_file(file), "Encodeurs : []\n");
    selftest_report_line(report, file, "Fenêtre « jeu » introuvable");
    EXPECT_EQ(test::read_file(file), "Encodeurs : []\nFenêtre « jeu » introuvable\n");
    EXPECT_EQ(report, test::read_file(file));
    EXPECT_FALSE(fs::exists(dir / "selftest.txt.tmp"));
}

// When the file cannot be written, the line still reaches the report in memory and the later lines
// keep coming. The two cases are a missing folder, or a directory standing at the file's path. The
// missing path is not created, the directory stays a directory, and no .tmp file is left next to
// it.
TEST(SelftestReport, UnwritableFileLeavesItAsItWasAndTheReportGoesOn) {
    test::TempDir dir;
    const fs::path file = dir / "missing-folder" / "selftest.txt";
    std::string report;
    selftest_report_line(report, file, "un");
    selftest_report_line(report, file, "deux");
    EXPECT_EQ(report, "un\ndeux\n");
    EXPECT_FALSE(fs::exists(file));

    // A folder standing where the file should be is left alone.
    const fs::path taken = dir / "taken";
    fs::create_directory(taken);
    selftest_report_line(report, taken, "trois");
    EXPECT_TRUE(fs::is_directory(taken));
    EXPECT_FALSE(fs::exists(dir / "taken.tmp"));
    EXPECT_EQ(report, "un\ndeux\ntrois\n");
}

}  // namespace
}  // namespace tarvo
