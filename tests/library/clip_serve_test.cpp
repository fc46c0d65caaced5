/*
 * Checks the two ways a clip file is answered over HTTP. serve_clip builds the whole answer at
 * once. stream_clip returns the headers plus a count of bytes left, which read_clip_piece drains
 * in bounded pieces. Most tests run the same cases through both by way of kServers, so any
 * difference in status, headers or body fails under the server's name. The range cases fix how a
 * single Range value is parsed, clamped or ignored on a ten-byte file, while the larger files show
 * the 4 MiB cap of serve_clip and the lack of one when streaming.
 */
#include "library/clip_serve.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace tarvo {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

// stream_clip's answer with its body read out in pieces of at most `max`
// bytes, the way the listener sends it.
PageResponse streamed_with(const std::string& path, std::optional<std::string_view> range, std::size_t max) {
    // The announced count is read before any piece is taken, since reading lowers s.left as it
    // goes; a drained stream ends with left at zero.
    ClipStream s = stream_clip(path, range);
    PageResponse r = std::move(s.response);
    const uint64_t announced = s.left;
    std::string piece;
    // read_clip_piece fills `piece` with up to `max` bytes and returns false once nothing is left,
    // so this loop rebuilds the body piece by piece as it would be sent.
    while (read_clip_piece(s, piece, max)) {
        EXPECT_LE(piece.size(), max);
        r.body += piece;
    }
    // Only answers below 300 are held to the announced length; for 4xx and 5xx the expected value
    // is the body's own size, so the check passes whatever the body.
    EXPECT_EQ(r.body.size(), r.status < 300 ? announced : r.body.size()) << "body cut short";
    return r;
}
PageResponse streamed(const std::string& path, std::optional<std::string_view> range) {
    return streamed_with(path, range, 65536);
}

using ClipServer = PageResponse (*)(const std::string&, std::optional<std::string_view>);
// Loops over this table run each case once per answer style, and the name goes into SCOPED_TRACE
// or the failure message.
const struct {
    const char* name;
    ClipServer serve;
} kServers[] = {{"in memory", serve_clip}, {"streamed", streamed}};

// One Range case: the header as sent (none when nullopt), the wanted status, the wanted
// content-range and the exact body.
struct RangeCase {
    const char* name;
    std::optional<std::string> range;
    int status;
    std::optional<std::string> content_range;
    std::string body;
};

// Lets gtest show a failing case by its name instead of dumping the struct's bytes.
void PrintTo(const RangeCase& c, std::ostream* os) { *os << c.name; }

const std::string kTen = "0123456789";

class ServeRangeTest : public ::testing::TestWithParam<RangeCase> {
protected:
    test::TempDir dir_;
};

TEST_P(ServeRangeTest, AnswersTheRangeOfATenByteFile) {
    const RangeCase& c = GetParam();
    const auto path = dir_ / "clip.mp4";
    test::write_file(path, kTen);
    for (const auto& server : kServers) {
        SCOPED_TRACE(server.name);
        // The case's optional<string> becomes an optional<string_view> into that string, which
        // outlives the call.
        PageResponse r = server.serve(path.string(), c.range ? std::optional<std::string_view>(*c.range) : std::nullopt);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.body, c.body);
        // An unsatisfiable range carries only content-range and an empty body, with no type or
        // length.
        if (c.status == 416) {
            EXPECT_EQ(r.headers, (Headers{{"content-range", *c.content_range}}));
            continue;
        }
        // Headers are compared as an ordered list, so order counts: type, accept-ranges and
        // length, then content-range only on a 206.
        Headers want{{"content-type", "video/mp4"}, {"accept-ranges", "bytes"}, {"content-length", std::to_string(c.body.size())}};
        if (c.content_range) want.emplace_back("content-range", *c.content_range);
        EXPECT_EQ(r.headers, want);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ServeRangeTest,
    ::testing::Values(RangeCase{"absent", std::nullopt, 200, std::nullopt, kTen},
                      RangeCase{"from_zero", "bytes=0-", 206, "bytes 0-9/10", kTen},
                      RangeCase{"first_byte", "bytes=0-0", 206, "bytes 0-0/10", "0"},
                      RangeCase{"from_five", "bytes=5-", 206, "bytes 5-9/10", "56789"},
                      RangeCase{"end_past_file", "bytes=3-100", 206, "bytes 3-9/10", "3456789"},
                      RangeCase{"suffix", "bytes=-3", 206, "bytes 7-9/10", "789"},
                      RangeCase{"suffix_past_file", "bytes=-20", 206, "bytes 0-9/10", kTen},
                      RangeCase{"plus_sign", "bytes=+2-4", 206, "bytes 2-4/10", "234"},
                      RangeCase{"plus_sign_end", "bytes=2-+4", 206, "bytes 2-4/10", "234"},
                      RangeCase{"huge_end", "bytes=1-18446744073709551615", 206, "bytes 1-9/10", "123456789"},
                      RangeCase{"start_at_size", "bytes=10-", 416, "bytes */10", ""},
                      RangeCase{"start_after_end", "bytes=5-3", 416, "bytes */10", ""},
                      RangeCase{"empty_suffix", "bytes=-0", 416, "bytes */10", ""},
                      RangeCase{"dash_only", "bytes=-", 200, std::nullopt, kTen},
                      RangeCase{"no_dash", "bytes=abc", 200, std::nullopt, kTen},
                      RangeCase{"letters", "bytes=a-3", 200, std::nullopt, kTen},
                      RangeCase{"two_ranges", "bytes=0-1,4-5", 200, std::nullopt, kTen},
                      RangeCase{"upper_case_unit", "Bytes=0-4", 200, std::nullopt, kTen},
                      RangeCase{"space", "bytes= 0-4", 200, std::nullopt, kTen},
                      RangeCase{"double_sign", "bytes=++1-4", 200, std::nullopt, kTen},
                      RangeCase{"negative_suffix", "bytes=--3", 200, std::nullopt, kTen},
                      RangeCase{"overflow", "bytes=18446744073709551616-", 200, std::nullopt, kTen},
                      RangeCase{"other_unit", "items=0-4", 200, std::nullopt, kTen}),
    [](const auto& info) { return std::string(info.param.name); });

// serve_clip caps a partial answer at 4 MiB (4,194,304 bytes), while a 200 with no range still
// carries the whole 10 MiB file.
TEST(ServeClipTest, PartialAnswersStopAtFourMebibytes) {
    test::TempDir dir;
    const auto path = dir / "big.mp4";
    std::string data(10'485'760, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    test::write_file(path, data);

    PageResponse r = serve_clip(path.string(), "bytes=0-");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(*r.header("content-range"), "bytes 0-4194303/10485760");
    EXPECT_EQ(*r.header("content-length"), "4194304");
    // Comparing with == inside EXPECT_TRUE keeps gtest from printing megabytes of body when it
    // fails.
    EXPECT_TRUE(r.body == data.substr(0, 4'194'304));

    // From 8 MiB only 2,097,152 bytes remain, which is under the cap, so the answer runs to the
    // last byte 10485759.
    r = serve_clip(path.string(), "bytes=8388608-");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(*r.header("content-range"), "bytes 8388608-10485759/10485760");
    EXPECT_TRUE(r.body == data.substr(8'388'608));

    r = serve_clip(path.string(), "bytes=100-100000000");
    // The asked end lies past both the cap and the file, so the answer stops at 100 + 4,194,304 -
    // 1 = 4,194,403.
    EXPECT_EQ(*r.header("content-range"), "bytes 100-4194403/10485760");
    EXPECT_TRUE(r.body == data.substr(100, 4'194'304));

    r = serve_clip(path.string(), std::nullopt);  // no range: the whole file
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(*r.header("content-length"), "10485760");
    EXPECT_TRUE(r.body == data);
}

// What a media player reading an answer to its end needs: every range runs
// to the end it asks for, however far (its answer's length is taken for the
// rest of the file), and no more of the file is held than one piece.
TEST(StreamClipTest, RangesRunToTheirEndOnALongFile) {
    test::TempDir dir;
    const auto path = dir / "long.mp4";
    std::string data(10'485'760, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>((i * 7 + i / 4096) & 0xFF);
    test::write_file(path, data);

    // Unlike serve_clip, stream_clip applies no 4 MiB cap: 'bytes=0-' answers all 10,485,760
    // bytes. The suffix case starts at 10,485,760 - 6,000,000 = 4,485,760, and the last case is a
    // one-byte range at the final offset.
    const struct {
        std::optional<std::string> range;
        int status;
        std::optional<std::string> content_range;
        std::size_t from, count;
    } cases[] = {
        {std::nullopt, 200, std::nullopt, 0, 10'485'760},
        {"bytes=0-", 206, "bytes 0-10485759/10485760", 0, 10'485'760},
        {"bytes=8388608-", 206, "bytes 8388608-10485759/10485760", 8'388'608, 2'097'152},
        {"bytes=100-9000099", 206, "bytes 100-9000099/10485760", 100, 9'000'000},
        {"bytes=-6000000", 206, "bytes 4485760-10485759/10485760", 4'485'760, 6'000'000},
        {"bytes=10485759-", 206, "bytes 10485759-10485759/10485760", 10'485'759, 1},
    };
    for (const auto& c : cases) {
        const std::string what = c.range.value_or("(sans Range)");
        // streamed_with also checks that each piece stays within 300,000 bytes and that the body
        // reaches the announced length.
        PageResponse r = streamed_with(path.string(), c.range, 300'000);
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(*r.header("content-length"), std::to_string(c.count)) << what;
        if (c.content_range) {
            ASSERT_TRUE(r.header("content-range")) << what;
            EXPECT_EQ(*r.header("content-range"), *c.content_range) << what;
        } else {
            // A 200 without a range must carry no content-range header at all.
            EXPECT_FALSE(r.header("content-range")) << what;
        }
        EXPECT_TRUE(r.body == data.substr(c.from, c.count)) << what;
    }
}

TEST(StreamClipTest, AFileCutShortWhileSentEndsTheBodyEarly) {
    test::TempDir dir;
    const auto path = dir / "cut.mp4";
    std::string data(1'048'576, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 13 % 251);
    test::write_file(path, data);

    // The stream's length is fixed when it is opened. Shrinking the file after the first piece
    // means later reads must stop at what the file still holds, not pad the body out to the
    // announced length.
    ClipStream s = stream_clip(path.string(), "bytes=0-");
    ASSERT_EQ(s.response.status, 206);
    ASSERT_EQ(s.left, data.size());
    std::string body, piece;
    ASSERT_TRUE(read_clip_piece(s, piece, 65536));
    body += piece;
    std::filesystem::resize_file(path, 200'000);  // e.g. replaced by a trimmed copy
    while (read_clip_piece(s, piece, 65536)) body += piece;
    EXPECT_LT(body.size(), data.size());
    EXPECT_TRUE(body == data.substr(0, body.size())) << "bytes made up past the end of the file";
    // Once reading stops short, left drops to zero and further reads keep returning false.
    EXPECT_EQ(s.left, 0u);
    EXPECT_FALSE(read_clip_piece(s, piece, 65536));
}

TEST(ServeClipTest, MissingFileIsNotFound) {
    test::TempDir dir;
    for (const auto& server : kServers) {
        // The range on a missing file is never applied: both servers answer 404 with the
        // plain-text, no-store headers.
        PageResponse r = server.serve((dir / "none.mp4").string(), "bytes=0-");
        EXPECT_EQ(r.status, 404) << server.name;
        EXPECT_EQ(r.headers, (Headers{{"content-type", "text/plain"}, {"cache-control", "no-store"}})) << server.name;
        EXPECT_EQ(r.body, "introuvable") << server.name;
    }
}

TEST(ServeClipTest, EmptyFileIsAnEmptyBodyOrUnsatisfiable) {
    test::TempDir dir;
    const auto path = dir / "empty.mp4";
    test::write_file(path, "");

    for (const auto& server : kServers) {
        SCOPED_TRACE(server.name);
        PageResponse r = server.serve(path.string(), std::nullopt);
        EXPECT_EQ(r.status, 200);
        EXPECT_EQ(r.headers, (Headers{{"content-type", "video/mp4"}, {"accept-ranges", "bytes"}, {"content-length", "0"}}));
        EXPECT_TRUE(r.body.empty());

        for (const char* range : {"bytes=0-", "bytes=-5", "bytes=0-0"}) {
            r = server.serve(path.string(), range);
            EXPECT_EQ(r.status, 416) << range;
            EXPECT_EQ(r.headers, (Headers{{"content-range", "bytes */0"}})) << range;
        }
        EXPECT_EQ(server.serve(path.string(), "bytes=x").status, 200);
    }
}

TEST(ServeClipTest, UnreadableSpanIsAServerError) {
    test::TempDir dir;  // a folder opens for reading here, but its bytes cannot be read
    for (const auto& server : kServers) {
        for (std::optional<std::string_view> range : {std::optional<std::string_view>("bytes=0-"), std::optional<std::string_view>()}) {
            // A folder path is served. If the platform reports no usable size, the answer is 404
            // or 416 and the test is skipped. Otherwise the read fails, and both servers answer
            // 500 with and without a range.
            PageResponse r = server.serve(dir.path().string(), range);
            if (r.status == 404 || r.status == 416) GTEST_SKIP() << "this file system gives folders no readable size";
            EXPECT_EQ(r.status, 500) << server.name;
            EXPECT_EQ(r.headers, (Headers{{"content-type", "text/plain"}, {"cache-control", "no-store"}})) << server.name;
            EXPECT_EQ(r.body, "lecture impossible") << server.name;
        }
    }
}

TEST(TextResponseTest, CarriesTypeAndNoStore) {
    // text_response gives the status and body it is passed, with its content-type and
    // cache-control no-store, the same header pair as the 404 and 500 answers above.
    PageResponse r = text_response(403, "text/plain", "interdit");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.headers, (Headers{{"content-type", "text/plain"}, {"cache-control", "no-store"}}));
    EXPECT_EQ(r.body, "interdit");
}

}  // namespace
}  // namespace tarvo
