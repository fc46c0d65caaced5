#include "library/clip_serve.h"

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace tarvo {
namespace {

using Headers = std::vector<std::pair<std::string, std::string>>;

struct RangeCase {
    const char* name;
    std::optional<std::string> range;
    int status;
    std::optional<std::string> content_range;
    std::string body;
};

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
    PageResponse r = serve_clip(path.string(), c.range ? std::optional<std::string_view>(*c.range) : std::nullopt);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body);
    if (c.status == 416) {
        EXPECT_EQ(r.headers, (Headers{{"content-range", *c.content_range}}));
        return;
    }
    Headers want{{"content-type", "video/mp4"}, {"accept-ranges", "bytes"}, {"content-length", std::to_string(c.body.size())}};
    if (c.content_range) want.emplace_back("content-range", *c.content_range);
    EXPECT_EQ(r.headers, want);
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
    EXPECT_TRUE(r.body == data.substr(0, 4'194'304));

    r = serve_clip(path.string(), "bytes=8388608-");
    EXPECT_EQ(r.status, 206);
    EXPECT_EQ(*r.header("content-range"), "bytes 8388608-10485759/10485760");
    EXPECT_TRUE(r.body == data.substr(8'388'608));

    r = serve_clip(path.string(), "bytes=100-100000000");
    EXPECT_EQ(*r.header("content-range"), "bytes 100-4194403/10485760");
    EXPECT_TRUE(r.body == data.substr(100, 4'194'304));

    r = serve_clip(path.string(), std::nullopt);  // no range: the whole file
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(*r.header("content-length"), "10485760");
    EXPECT_TRUE(r.body == data);
}

TEST(ServeClipTest, MissingFileIsNotFound) {
    test::TempDir dir;
    PageResponse r = serve_clip((dir / "none.mp4").string(), "bytes=0-");
    EXPECT_EQ(r.status, 404);
    EXPECT_EQ(r.headers, (Headers{{"content-type", "text/plain"}, {"cache-control", "no-store"}}));
    EXPECT_EQ(r.body, "introuvable");
}

TEST(ServeClipTest, EmptyFileIsAnEmptyBodyOrUnsatisfiable) {
    test::TempDir dir;
    const auto path = dir / "empty.mp4";
    test::write_file(path, "");

    PageResponse r = serve_clip(path.string(), std::nullopt);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers, (Headers{{"content-type", "video/mp4"}, {"accept-ranges", "bytes"}, {"content-length", "0"}}));
    EXPECT_TRUE(r.body.empty());

    for (const char* range : {"bytes=0-", "bytes=-5", "bytes=0-0"}) {
        r = serve_clip(path.string(), range);
        EXPECT_EQ(r.status, 416) << range;
        EXPECT_EQ(r.headers, (Headers{{"content-range", "bytes */0"}})) << range;
    }
    EXPECT_EQ(serve_clip(path.string(), "bytes=x").status, 200);
}

TEST(ServeClipTest, UnreadableSpanIsAServerError) {
    test::TempDir dir;  // a folder opens for reading here, but its bytes cannot be read
    for (std::optional<std::string_view> range : {std::optional<std::string_view>("bytes=0-"), std::optional<std::string_view>()}) {
        PageResponse r = serve_clip(dir.path().string(), range);
        if (r.status == 404 || r.status == 416) GTEST_SKIP() << "this file system gives folders no readable size";
        EXPECT_EQ(r.status, 500);
        EXPECT_EQ(r.headers, (Headers{{"content-type", "text/plain"}, {"cache-control", "no-store"}}));
        EXPECT_EQ(r.body, "lecture impossible");
    }
}

TEST(TextResponseTest, CarriesTypeAndNoStore) {
    PageResponse r = text_response(403, "text/plain", "interdit");
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.headers, (Headers{{"content-type", "text/plain"}, {"cache-control", "no-store"}}));
    EXPECT_EQ(r.body, "interdit");
}

}  // namespace
}  // namespace tarvo
