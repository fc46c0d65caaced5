/*
 * Checks, with no real network, the strict parser that turns a request head into an
 * IncomingRequest or an HttpRefusal with its status, and answer_clip_http, which serves clips only
 * under a 32-hex secret path prefix, with byte ranges and only GET and HEAD. Then it starts real
 * ClipHttpListener instances on loopback: each gets a fresh secret, long answers run to their end
 * over several streamed pieces, and dropping a listener closes both the port and every connection
 * still open. split_answer and wire turn an Answer, its first bytes plus an optional more()
 * callback, into status, head and body for all of these checks.
 */
#include "host/clip_http_listener.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <regex>
#include <vector>

#include <gtest/gtest.h>

#include "host/http_request.h"
#include "host/page_server.h"
#include "test_home.h"
#include "testkit/loopback_fetch.h"

namespace tarvo {
namespace {

using test::connect_to;
using test::fetch;
using test::uri_component;

// The Range header name is matched in any letter case and its value comes back with the
// surrounding blanks trimmed, so "range:   bytes=5-  " gives "bytes=5-". Raw UTF-8 bytes in
// another header's value are still accepted.
TEST(HttpRequestParser, AcceptsStrictRequestHeads) {
    const struct {
        std::string head, method, target;
        std::optional<std::string> range;
    } cases[] = {
        {"GET /s/clip?f=x HTTP/1.1\r\nHost: 127.0.0.1\r\nRange: bytes=0-1\r\n\r\n", "GET", "/s/clip?f=x", "bytes=0-1"},
        {"HEAD / HTTP/1.0\r\n\r\n", "HEAD", "/", std::nullopt},
        {"GET /a HTTP/1.1\r\nrange:   bytes=5-  \r\nAccept: */*\r\n\r\n", "GET", "/a", "bytes=5-"},
        {"POST /a HTTP/1.1\r\nX-Odd: caf\xC3\xA9\r\n\r\n", "POST", "/a", std::nullopt},
    };
    for (const auto& c : cases) {
        // Each head must parse to an IncomingRequest; ASSERT stops at the first failure and prints
        // that head.
        auto parsed = parse_http_request(c.head);
        ASSERT_TRUE(std::holds_alternative<IncomingRequest>(parsed)) << c.head;
        const auto& r = std::get<IncomingRequest>(parsed);
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.target, c.target);
        EXPECT_EQ(r.range, c.range);
    }
}

// A refusal is 400 for a malformed head, 505 only for an HTTP version other than 1.0 or 1.1, and
// 431 for a head longer than kMaxHttpHead. A second Range header is refused even when it differs
// only in letter case. The NUL case gives its length, 19, so the string keeps the embedded NUL.
TEST(HttpRequestParser, RefusesMalformedHeads) {
    const struct {
        std::string head;
        int status;
    } cases[] = {
        {"GET / HTTP/1.1\r\n", 400},                              // no empty line
        {"GET / HTTP/1.1\r\n\r\nextra", 400},                     // bytes after the head
        {"\r\n\r\n", 400},
        {"GET  / HTTP/1.1\r\n\r\n", 400},                         // two spaces
        {"GET / HTTP/1.1 \r\n\r\n", 400},
        {"GET /\r\n\r\n", 400},                                   // HTTP/0.9 form
        {"GET http://127.0.0.1/ HTTP/1.1\r\n\r\n", 400},          // absolute form
        {"GET * HTTP/1.1\r\n\r\n", 400},
        {"G(T / HTTP/1.1\r\n\r\n", 400},
        {std::string("GE\0T / HTTP/1.1\r\n\r\n", 19), 400},
        {"GET /a\x7f HTTP/1.1\r\n\r\n", 400},
        {"GET / FTP/1.1\r\n\r\n", 400},
        {"GET / HTTP/2.0\r\n\r\n", 505},
        {"GET / HTTP/1.1\nHost: a\n\n", 400},                     // bare line feeds
        {"GET / HTTP/1.1\r\nHost a\r\n\r\n", 400},                // no colon
        {"GET / HTTP/1.1\r\n: a\r\n\r\n", 400},                   // no name
        {"GET / HTTP/1.1\r\nBad Name: a\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\r\n folded\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\x01\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nHost: a\rb\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nRange: bytes=0-1\r\nrange: bytes=2-3\r\n\r\n", 400},
        {"GET / HTTP/1.1\r\nX: " + std::string(kMaxHttpHead, 'a') + "\r\n\r\n", 431},
    };
    for (const auto& c : cases) {
        auto parsed = parse_http_request(c.head);
        // Only the first 60 bytes are printed, so the oversized case does not flood the output.
        ASSERT_TRUE(std::holds_alternative<HttpRefusal>(parsed)) << c.head.substr(0, 60);
        EXPECT_EQ(std::get<HttpRefusal>(parsed).status, c.status) << c.head.substr(0, 60);
    }
}

// Splits a raw answer into its status line, head and body.
struct RawAnswer {
    int status = 0;
    std::string head, body;
};
// For "HTTP/1.1 206 ..." the three characters after offset 9 give 206. A raw answer with no blank
// line gives an empty head and body and status 0, as does one with another status line.
RawAnswer split_answer(const std::string& raw) {
    RawAnswer a;
    const auto end = raw.find("\r\n\r\n");
    if (end == std::string::npos) return a;
    // The head keeps the CRLF of its last line, so a search for "name: value\r\n" also finds the
    // final header.
    a.head = raw.substr(0, end + 2);
    a.body = raw.substr(end + 4);
    if (raw.starts_with("HTTP/1.1 ")) a.status = std::stoi(raw.substr(9, 3));
    return a;
}

// The bytes an answer puts on the wire, its streamed pieces included.
std::string wire(LoopbackHttpServer::Answer answer) {
    // The first bytes come first. After them, each time more() returns true its piece is appended,
    // so a streamed body is joined as it would reach the socket.
    std::string out = std::move(answer.bytes), piece;
    while (answer.more && answer.more(piece)) out += piece;
    return out;
}
RawAnswer split_answer(LoopbackHttpServer::Answer answer) { return split_answer(wire(std::move(answer))); }

class ClipListenerAnswers : public ::testing::Test {
protected:
    void SetUp() override {
        clips_ = test::shared_clips();
        // The clip name holds a space, which is why its path goes through uri_component. other.mp4
        // sits in the home directory, outside the clips directory.
        test::write_file(clips_ / "game clip.mp4", "abcdefghij");
        test::write_file(test::shared_home() / "other.mp4", "other");
        clip_ = "/" + secret_ + "/clip?f=" + uri_component((clips_ / "game clip.mp4").string());
    }
    RawAnswer ask(const std::string& method, const std::string& target, const std::string& extra = "") {
        return split_answer(
            answer_clip_http(method + " " + target + " HTTP/1.1\r\nHost: x\r\n" + extra + "\r\n", true, secret_));
    }
    std::filesystem::path clips_;
    // 32 lowercase hex characters, the same form make_listener_secret produces.
    std::string secret_ = "0123456789abcdef0123456789abcdef";
    std::string clip_;
};

TEST_F(ClipListenerAnswers, ServesClipsUnderTheSecretOnly) {
    const std::string other = "/" + secret_ + "/clip?f=" + uri_component((test::shared_home() / "other.mp4").string());
    const struct {
        std::string method, target, extra;
        int status;
        std::string body;
        std::vector<std::string> head_lines;
    } cases[] = {
        {"GET", clip_, "", 200, "abcdefghij", {"content-type: video/mp4", "accept-ranges: bytes", "content-length: 10", "connection: close"}},
        {"GET", clip_, "Range: bytes=3-5\r\n", 206, "def", {"content-range: bytes 3-5/10", "content-length: 3"}},
        {"GET", clip_, "Range: bytes=8-\r\n", 206, "ij", {"content-range: bytes 8-9/10"}},
        {"GET", clip_, "Range: bytes=10-\r\n", 416, "", {"content-range: bytes */10"}},
        {"HEAD", clip_, "", 200, "", {"content-length: 10", "content-type: video/mp4"}},
        {"HEAD", clip_, "Range: bytes=0-1\r\n", 206, "", {"content-length: 2"}},
        {"GET", other, "", 403, "interdit", {}},
        {"GET", "/" + secret_ + "/clip", "", 403, "interdit", {}},
        {"GET", "/" + secret_ + "/", "", 404, "introuvable", {}},
        {"GET", "/" + secret_ + "/index.html", "", 404, "introuvable", {}},
        // What the page polls comes from its own scheme only.
        {"GET", "/" + secret_ + "/chat?t=1", "", 404, "introuvable", {}},
        {"GET", "/" + secret_ + "/preview?t=1", "", 404, "introuvable", {}},
        {"GET", "/chat?t=1", "", 404, "introuvable", {}},
        {"GET", "/" + secret_.substr(0, 31) + "/preview?t=1", "", 404, "introuvable", {}},
        {"GET", "/" + secret_ + "/clip/?f=x", "", 404, "introuvable", {}},
        {"GET", "/" + secret_, "", 404, "introuvable", {}},
        {"GET", "/clip?f=" + uri_component((clips_ / "game clip.mp4").string()), "", 404, "introuvable", {}},
        {"GET", "/" + secret_.substr(0, 31) + "/clip?f=x", "", 404, "introuvable", {}},
        {"GET", "/" + secret_ + "0/clip?f=x", "", 404, "introuvable", {}},
        {"GET", "/0123456789ABCDEF0123456789ABCDEF/clip?f=x", "", 404, "introuvable", {}},
        {"POST", clip_, "", 405, "", {"allow: GET, HEAD"}},
        {"OPTIONS", clip_, "", 405, "", {}},
        {"get", clip_, "", 405, "", {}},
    };
    for (const auto& c : cases) {
        const RawAnswer a = ask(c.method, c.target, c.extra);
        const std::string what = c.method + " " + c.target + " " + c.extra;
        EXPECT_EQ(a.status, c.status) << what;
        EXPECT_EQ(a.body, c.body) << what;
        // Each expected line is searched with its CRLF, so a longer value that only starts with
        // the same text does not match.
        for (const auto& line : c.head_lines) EXPECT_NE(a.head.find(line + "\r\n"), std::string::npos) << what << line;
    }
}

TEST_F(ClipListenerAnswers, RefusesBrokenOrIncompleteHeads) {
    // false says the head has not arrived in full, so a head cut short gets 400. An empty secret
    // opens nothing and gets 404. An oversized head gets 431 even when it is not complete.
    EXPECT_EQ(split_answer(answer_clip_http("GET " + clip_ + " HTTP/1.1\r\nHost", false, secret_)).status, 400);
    EXPECT_EQ(split_answer(answer_clip_http("GET " + clip_ + " HTTP/1.1\r\n\r\n", true, "")).status, 404);
    EXPECT_EQ(split_answer(answer_clip_http(std::string(kMaxHttpHead + 1, 'a'), false, secret_)).status, 431);
    EXPECT_EQ(split_answer(answer_clip_http("GET " + clip_ + " HTTP/3\r\n\r\n", true, secret_)).status, 505);
}

TEST(ListenerSecret, IsFreshHexOfSixteenBytes) {
    const std::string a = make_listener_secret(), b = make_listener_secret();
    // Two calls must differ, so the secret cannot be a constant.
    EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}")));
    EXPECT_NE(a, b);
}

// Whether the other end has ended the connection: what it sent is read
// without waiting, and then comes its end rather than "nothing yet".
bool ended_by_peer(int fd) {
    char buf[65536];
    for (;;) {
        // MSG_DONTWAIT drains what is queued without blocking. A return of 0 is an orderly close,
        // and a reset or broken pipe also counts as ended. Any other failure, such as "would
        // block", means the connection is still open, so the result is false.
        const ssize_t n = recv(fd, buf, sizeof buf, MSG_DONTWAIT);
        if (n > 0) continue;
        return n == 0 || errno == ECONNRESET || errno == EPIPE;
    }
}

TEST(ClipHttpListener, AnswersOverLoopbackWithItsOwnSecret) {
    const auto clips = test::shared_clips();
    std::string big(5 * 1024 * 1024, '\0');
    // i * 7 % 251 gives every offset a byte that varies, so a body taken from the wrong offset
    // does not compare equal.
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 % 251);
    test::write_file(clips / "long clip.mp4", big);

    std::string error;
    auto one = ClipHttpListener::start(error);
    ASSERT_TRUE(one) << error;
    auto two = ClipHttpListener::start(error);
    ASSERT_TRUE(two) << error;
    const std::regex form("http://127\\.0\\.0\\.1:([0-9]+)/([0-9a-f]{32})/");
    std::smatch m1, m2;
    ASSERT_TRUE(std::regex_match(one->media_base(), m1, form)) << one->media_base();
    ASSERT_TRUE(std::regex_match(two->media_base(), m2, form)) << two->media_base();
    // Two listeners running at the same time must have different secrets.
    EXPECT_NE(m1[2].str(), m2[2].str());
    const auto port = static_cast<uint16_t>(std::stoi(m1[1].str()));
    const std::string query = "clip?f=" + uri_component((clips / "long clip.mp4").string());

    // A seek past the first span asks from the middle of the file.
    RawAnswer a = split_answer(
        fetch(port, "GET /" + m1[2].str() + "/" + query + " HTTP/1.1\r\nHost: x\r\nRange: bytes=4194304-\r\n\r\n"));
    EXPECT_EQ(a.status, 206);
    // 4194304 is 4 MiB into the 5242880-byte file, so the body is the last MiB and the range ends
    // at byte 5242879.
    EXPECT_EQ(a.body, big.substr(4194304));
    EXPECT_NE(a.head.find("content-range: bytes 4194304-5242879/5242880\r\n"), std::string::npos);

    // The other listener's secret opens nothing here.
    a = split_answer(fetch(port, "GET /" + m2[2].str() + "/" + query + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    // The path carries the second listener's secret but is sent to the first listener's port, and
    // the answer is 404.
    EXPECT_EQ(a.status, 404);

    // Garbage and a silent peer get an answer and the connection ends.
    EXPECT_EQ(split_answer(fetch(port, "hello\r\n\r\n")).status, 400);
    // A head 100 bytes over the limit that never ends gets 431. No blank line is needed before the
    // listener answers.
    EXPECT_EQ(split_answer(fetch(port, std::string(kMaxHttpHead + 100, 'x'))).status, 431);
}

// A media player takes the length of an answer to "bytes=N-" for the rest of
// the file, so every answer runs to the end it was asked for, over several
// pieces of the file.
TEST(ClipHttpListener, AnswersRunToTheEndOfALongClip) {
    const auto clips = test::shared_clips();
    // 12 MiB plus 5 is 12582917 bytes, so the last byte index in every content-range is 12582916.
    std::string big(12 * 1024 * 1024 + 5, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 11 % 253);
    test::write_file(clips / "full clip.mp4", big);
    std::string error;
    auto listener = ClipHttpListener::start(error);
    ASSERT_TRUE(listener) << error;
    const std::string& base = listener->media_base();
    const auto port = static_cast<uint16_t>(std::stoi(base.substr(17)));
    const std::string target =
        base.substr(base.find('/', 7)) + "clip?f=" + uri_component((clips / "full clip.mp4").string());
    const std::string size = std::to_string(big.size());

    const struct {
        std::string method, range;
        int status;
        size_t from, count;
        std::string content_range;
    } cases[] = {
        {"GET", "", 200, 0, big.size(), ""},
        {"GET", "bytes=0-", 206, 0, big.size(), "bytes 0-12582916/" + size},
        {"GET", "bytes=5000000-", 206, 5'000'000, big.size() - 5'000'000, "bytes 5000000-12582916/" + size},
        {"GET", "bytes=1-9000000", 206, 1, 9'000'000, "bytes 1-9000000/" + size},
        {"HEAD", "bytes=0-", 206, 0, 0, "bytes 0-12582916/" + size},
    };
    for (const auto& c : cases) {
        const std::string what = c.method + " " + c.range;
        const RawAnswer a = split_answer(fetch(port, c.method + " " + target + " HTTP/1.1\r\nHost: x\r\n" +
                                                        (c.range.empty() ? "" : "Range: " + c.range + "\r\n") + "\r\n"));
        EXPECT_EQ(a.status, c.status) << what;
        // For HEAD the expected length is the whole file, which here equals what bytes=0- asks
        // for. The body stays empty because count is 0.
        const size_t length = c.method == "HEAD" ? big.size() : c.count;
        EXPECT_NE(a.head.find("content-length: " + std::to_string(length) + "\r\n"), std::string::npos) << what << a.head;
        if (!c.content_range.empty()) {
            EXPECT_NE(a.head.find("content-range: " + c.content_range + "\r\n"), std::string::npos) << what << a.head;
        }
        EXPECT_EQ(a.body.size(), c.count) << what;
        // EXPECT_TRUE on == keeps gtest from printing two multi-megabyte strings when the check
        // fails.
        EXPECT_TRUE(a.body == big.substr(c.from, c.count)) << what;
    }
}

TEST(ClipHttpListener, StopsListeningWhenDropped) {
    std::string error;
    auto listener = ClipHttpListener::start(error);
    ASSERT_TRUE(listener) << error;
    const auto port = static_cast<uint16_t>(std::stoi(listener->media_base().substr(17)));
    EXPECT_FALSE(fetch(port, "GET / HTTP/1.1\r\n\r\n").empty());
    listener.reset();
    // Once the listener is dropped, nothing answers on the port, and fetch is expected to give an
    // empty string.
    EXPECT_EQ(fetch(port, "GET / HTTP/1.1\r\n\r\n"), "");
}

TEST(ClipHttpListener, DroppingItEndsTheConnectionsStillOpen) {
    const auto clips = test::shared_clips();
    // 8 MiB is enough that the answer cannot fit in the socket buffers, so the server is left
    // waiting on a reader that has stopped.
    test::write_file(clips / "stalled clip.mp4", std::string(8 * 1024 * 1024, 'v'));
    std::string error;
    auto listener = ClipHttpListener::start(error);
    ASSERT_TRUE(listener) << error;
    const auto port = static_cast<uint16_t>(std::stoi(listener->media_base().substr(17)));
    const std::string& base = listener->media_base();  // "http://127.0.0.1:{port}/{secret}/"
    const std::string get = "GET " + base.substr(base.find('/', 7)) + "clip?f=" +
                            uri_component((clips / "stalled clip.mp4").string()) + " HTTP/1.1\r\nHost: x\r\n\r\n";

    const struct {
        const char* peer;
        std::string sends;
        int receive_buffer;
    } cases[] = {
        {"silent", "", 0},
        {"half a head", "GET / HTTP/1.1\r\nHost:", 0},
        {"stopped reading a long answer", get, 4096},
    };
    std::vector<int> fds;
    for (const auto& c : cases) {
        // The third peer asks for a 4096-byte receive buffer, so the server's sending stalls soon
        // after the answer starts.
        const int fd = connect_to(port, c.receive_buffer);
        ASSERT_GE(fd, 0) << c.peer;
        if (!c.sends.empty()) {
            ASSERT_EQ(send(fd, c.sends.data(), c.sends.size(), MSG_NOSIGNAL), ssize_t(c.sends.size())) << c.peer;
        }
        fds.push_back(fd);
    }
    // The long answer is on its way and held up by its reader.
    char first[1];
    // Reading one byte proves the long answer had started before the listener is dropped.
    ASSERT_EQ(recv(fds[2], first, 1, 0), 1);

    listener.reset();
    for (size_t i = 0; i < fds.size(); ++i) {
        // Every peer has to see the end from the server side: the silent one, the one with half a
        // head, and the one with a stalled reader.
        EXPECT_TRUE(ended_by_peer(fds[i])) << cases[i].peer;
        close(fds[i]);
    }
}

}  // namespace
}  // namespace tarvo
