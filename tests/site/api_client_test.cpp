/*
 * Checks the site API client against a fake site run by the fixture. Each api_get, api_post_json,
 * api_delete and storage_put goes out over HTTP, the fake site records what arrived, and the test
 * compares those records with the returned ApiResult or ApiError. Replies are queued per method
 * and route with site.reply before the call that reads them, and env_ can point the client
 * elsewhere through TARVO_STUDIO_API. Failures fall into three kinds, Unauthorized, Server and
 * Network, and api_error_text gives the French text shown to the user. Stand-alone tests cover the
 * redirect rule and storage servers that break off mid-body.
 */
#include "site/api_client.h"

#include <atomic>
#include <fstream>
#include <memory>
#include <random>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "base/clock.h"
#include "broken_peer.h"
#include "platform/http_client.h"
#include "site/schedule.h"
#include "site/site_address.h"
#include "site/stream_access.h"
#include "site_fixture.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::FakeReply;
using test::FakeSite;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class ApiClientTest : public test::SiteTest {};

// A request without nc reads as 0, which then fails the time bounds below.
uint64_t nc_of(const test::RecordedRequest& r) { return std::stoull(r.param("nc").value_or("0")); }

// nc must lie between two clock readings taken around the calls, so it is the Unix time in
// milliseconds at sending. This gives each GET a different URL. It is appended with "&" or "?"
// depending on whether the route already has a query.
TEST_F(ApiClientTest, GetCarriesTokenUserAgentAndCacheBuster) {
    uint64_t before = unix_millis();
    ApiResult kills = api_get("/clipper/kills?since=5", "tok-123");
    ApiResult state = api_get("/stream/state", "tok-123");
    uint64_t after = unix_millis();
    ASSERT_TRUE(kills.ok());
    ASSERT_TRUE(state.ok());
    EXPECT_EQ(state.reply()["status"], "approved");

    auto reqs = site.requests();
    ASSERT_EQ(reqs.size(), 2u);
    // "&" after a query, "?" without one.
    EXPECT_EQ(reqs[0].route, "/clipper/kills");
    EXPECT_THAT(reqs[0].query, StartsWith("since=5&nc="));
    EXPECT_EQ(reqs[1].route, "/stream/state");
    EXPECT_THAT(reqs[1].query, StartsWith("nc="));
    for (const auto& r : reqs) {
        EXPECT_EQ(r.method, "GET");
        EXPECT_EQ(r.header("Authorization"), "Bearer tok-123");
        EXPECT_EQ(r.header("User-Agent"), "TarvoStudio/1.7.1");
        EXPECT_GE(nc_of(r), before);
        EXPECT_LE(nc_of(r), after);
    }
}

TEST_F(ApiClientTest, GetWithoutTokenStillSendsBearerHeader) {
    ASSERT_TRUE(api_get("/clipper/me", "").ok());
    auto r = site.requests("GET /clipper/me");
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].header_count("Authorization"), 1u);
    // The server trims the trailing space of "Bearer ".
    EXPECT_THAT(*r[0].header("Authorization"), StartsWith("Bearer"));
    // This only proves that every character of the header is a letter of "Bearer" or a space, so
    // both "Bearer" and "Bearer " pass.
    EXPECT_EQ(r[0].header("Authorization")->find_first_not_of("Bearer "), std::string::npos);
}

TEST_F(ApiClientTest, PostSendsSortedCompactJsonAndTokenOnlyWhenSet) {
    nlohmann::json body;
    body["zeta"] = {{"y", true}, {"b", nlohmann::json::array({1, {{"k", "é"}, {"a", nullptr}}})}};
    body["alpha"] = 1.5;
    body["Alpha"] = "Ça \"marche\"";
    ASSERT_TRUE(api_post_json("/stream/profile", "", body).ok());
    ASSERT_TRUE(api_post_json("/stream/profile", "tok", {{"b", 2}, {"a", 1}}).ok());

    auto reqs = site.requests("POST /stream/profile");
    ASSERT_EQ(reqs.size(), 2u);
    EXPECT_EQ(reqs[0].body, R"({"Alpha":"Ça \"marche\"","alpha":1.5,"zeta":{"b":[1,{"a":null,"k":"é"}],"y":true}})");
    EXPECT_EQ(reqs[0].header_count("Authorization"), 0u);
    EXPECT_EQ(reqs[0].header("Content-Type"), "application/json");
    EXPECT_EQ(reqs[0].header("User-Agent"), "TarvoStudio/1.7.1");
    EXPECT_TRUE(reqs[0].query.empty());
    EXPECT_EQ(reqs[1].body, R"({"a":1,"b":2})");
    EXPECT_EQ(reqs[1].header("Authorization"), "Bearer tok");
}

TEST_F(ApiClientTest, DeleteCarriesTokenWithoutBodyOrCacheBuster) {
    ApiResult r = api_delete("/schedule/slot/42", "tok");
    ASSERT_TRUE(r.ok());
    // The route pattern with {} matches the numeric id, while the recorded route keeps the real
    // one.
    auto reqs = site.requests("DELETE /schedule/slot/{}");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].route, "/schedule/slot/42");
    EXPECT_TRUE(reqs[0].query.empty());
    EXPECT_TRUE(reqs[0].body.empty());
    EXPECT_EQ(reqs[0].header("Authorization"), "Bearer tok");
    EXPECT_EQ(reqs[0].header("User-Agent"), "TarvoStudio/1.7.1");
}

TEST_F(ApiClientTest, RepliesAndErrorsMapToTheirTexts) {
    enum class Want { Value, Unauthorized, Server, Network };
    struct Case {
        const char* name;
        FakeReply reply;
        Want want;
        std::string text;  // the exact text
    };
    const Case cases[] = {
        {"401 whatever the body", FakeReply::json({{"message", "Jeton révoqué"}}, 401), Want::Unauthorized,
         "Appli non liée. Relie ton compte Steam."},
        {"500 with message", FakeReply::json({{"message", "Le site est en maintenance."}}, 500), Want::Server,
         "Le site est en maintenance."},
        {"403 with message", FakeReply::json({{"message", "Interdit"}}, 403), Want::Server, "Interdit"},
        {"500 without message", FakeReply::json({{"code", "oops"}}, 500), Want::Server, "Erreur 500 du site"},
        {"500 message not text", FakeReply::json({{"message", 12}}, 500), Want::Server, "Erreur 500 du site"},
        {"502 html page", FakeReply::raw(502, "<html><body>Bad gateway</body></html>"), Want::Server,
         "Erreur 502 du site"},
        {"404 empty body", FakeReply::raw(404, ""), Want::Server, "Erreur 404 du site"},
        // A reply that is not JSON is said in French, with where it broke.
        {"200 empty body", FakeReply::raw(200, ""), Want::Network,
         "Connexion impossible à orvane (réponse illisible : JSON invalide (ligne 1, colonne 1))"},
        {"200 html page", FakeReply::raw(200, "<html>ok</html>"), Want::Network,
         "Connexion impossible à orvane (réponse illisible : JSON invalide (ligne 1, colonne 1))"},
        {"200 cut on its second line", FakeReply::raw(200, "{\"status\":\n \"appr", "application/json"), Want::Network,
         "Connexion impossible à orvane (réponse illisible : JSON invalide (ligne 2, colonne 7))"},
        {"200 null", FakeReply::raw(200, "null", "application/json"), Want::Value, "null"},
        {"200 array", FakeReply::raw(200, "[1,2]", "application/json"), Want::Value, "[1,2]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        site.reply("GET /stream/state", c.reply);
        ApiResult r = api_get("/stream/state", "tok");
        if (c.want == Want::Value) {
            ASSERT_TRUE(r.ok());
            EXPECT_EQ(r.reply().dump(), c.text);
            continue;
        }
        ASSERT_FALSE(r.ok());
        // This maps the test's own enum onto ApiError::Kind.
        auto kind = c.want == Want::Unauthorized ? ApiError::Kind::Unauthorized
                    : c.want == Want::Server     ? ApiError::Kind::Server
                                                 : ApiError::Kind::Network;
        EXPECT_EQ(r.error.kind, kind);
        EXPECT_EQ(api_error_text(r.error), c.text);
    }
}

// A reply nested thousands of levels deep is refused before it is built (its
// copy and its freeing would run out of stack): the reader gets the usual
// failure of a reply it cannot read, and the program goes on.
TEST_F(ApiClientTest, DeeplyNestedRepliesAreRefusedWithTheUsualText) {
    // The workers below read the token from the shared config, so one must be set there.
    set_token("tok");
    const std::string refused = "Connexion impossible à orvane (réponse illisible : JSON trop imbriqué (plus de 64 niveaux))";
    struct Case {
        size_t depth;  // of the whole reply: an object around arrays
        bool read;
    };
    // Depth counts the outer object as one level, so each case nests depth − 1 brackets inside it.
    // A total of 64 is read, and 65 is the first refused.
    const Case cases[] = {{100'000, false}, {65, false}, {64, true}};
    size_t refusals = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.depth);
        const std::string body = "{\"status\":\"approved\",\"days\":[],\"deep\":" + std::string(c.depth - 1, '[') +
                                 std::string(c.depth - 1, ']') + "}";
        site.reply("GET /stream/state", FakeReply::raw(200, body, "application/json"));
        site.reply("GET /schedule", FakeReply::raw(200, body, "application/json"));
        // A fresh proxy for each case makes the event counts below start from zero.
        proxy = std::make_shared<test::RecordingProxy>();

        // The client itself.
        ApiResult direct = api_get("/stream/state", "tok");
        ASSERT_EQ(direct.ok(), c.read);
        if (!c.read) {
            EXPECT_EQ(direct.error.kind, ApiError::Kind::Network);
            EXPECT_EQ(api_error_text(direct.error), refused);
        }

        // The stream state read at start logs it; the week's read shows it.
        stream_state_worker(*config, *proxy);
        schedule_fetch_worker(*config, 0, *proxy);
        if (c.read) {
            ASSERT_EQ(proxy->of<ev::StreamInfo>().size(), 1u);
            EXPECT_EQ(proxy->of<ev::StreamInfo>()[0].info["status"], "approved");
            ASSERT_EQ(proxy->of<ev::Schedule>().size(), 1u);
            EXPECT_TRUE(proxy->of<ev::Toast>().empty());
            continue;
        }
        EXPECT_TRUE(proxy->of<ev::StreamInfo>().empty());
        EXPECT_TRUE(proxy->of<ev::Schedule>().empty());
        const std::string log = test::read_file(data() / "tarvostudio.log");
        const std::string line = "État du stream indisponible : " + refused + "\n";
        size_t logged = 0;
        // This counts non-overlapping copies of the line. The log persists across cases, so the
        // count must equal the running number of refusals: 1 after depth 100,000 and 2 after 65.
        for (size_t at = 0; (at = log.find(line, at)) != std::string::npos; at += line.size()) ++logged;
        EXPECT_EQ(logged, ++refusals) << log;
        auto toasts = proxy->of<ev::Toast>();
        ASSERT_EQ(toasts.size(), 1u);
        EXPECT_EQ(toasts[0].text, refused);
        EXPECT_FALSE(toasts[0].ok);
    }
}

// The reply is delayed by 3 s while the limits are in the hundreds of milliseconds. The call must
// give up in under 2 s and keep curl's code 28 in the error text for the log.
TEST_F(ApiClientTest, TransportFailuresAreNetworkErrors) {
    // A reply slower than the overall time-out.
    site.reply("POST /stream/ping", FakeReply::json({{"stop", false}}).after(3s));
    auto start = std::chrono::steady_clock::now();
    ApiResult slow = api_post_json("/stream/ping", "tok", {{"game", "Skarnel"}}, ApiTimeouts{200ms, 300ms});
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
    ASSERT_FALSE(slow.ok());
    EXPECT_EQ(slow.error.kind, ApiError::Kind::Network);
    EXPECT_THAT(api_error_text(slow.error), StartsWith("Connexion impossible à orvane ("));
    EXPECT_THAT(slow.error.text, StartsWith("127.0.0.1 ne répond pas à temps (curl 28"));

    // Nobody listens any more.
    std::string base = site.api_base();
    // After stop, nothing listens on the port. The error keeps curl's code 7 and errno 111, which
    // is ECONNREFUSED on Linux.
    site.stop();
    ApiResult refused = api_get("/stream/state", "tok");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error.kind, ApiError::Kind::Network);
    EXPECT_THAT(api_error_text(refused.error), StartsWith("Connexion impossible à orvane ("));
    // Said in French, with libcurl's and the system's numbers kept for the log.
    EXPECT_THAT(refused.error.text, StartsWith("connexion à 127.0.0.1 impossible (curl 7 ; "));
    EXPECT_THAT(refused.error.text, ::testing::EndsWith(", erreur 111)"));

    // An empty base address gives no usable address at all.
    env_.set("TARVO_STUDIO_API", "");
    ApiResult empty = api_post_json("/clipper/pair", "", nlohmann::json::object());
    ASSERT_FALSE(empty.ok());
    EXPECT_EQ(empty.error.kind, ApiError::Kind::Network);
}

// A token holding a carriage return or line feed would start a header line of its own. The client
// refuses before connecting, so the fake site records no request at all.
TEST_F(ApiClientTest, TokenWithLineBreakIsNeverSent) {
    ApiResult get = api_get("/stream/state", "tok\r\nX-Injected: 1");
    ApiResult post = api_post_json("/stream/stop", "tok\nX-Injected: 1", nlohmann::json::object());
    EXPECT_EQ(get.error.kind, ApiError::Kind::Network);
    EXPECT_EQ(post.error.kind, ApiError::Kind::Network);
    EXPECT_FALSE(get.ok() || post.ok());
    EXPECT_TRUE(site.requests().empty());
}

// The base is used exactly as given, with no trailing slash trimmed, so a base ending in "/" plus
// a route starting with "/" gives "//". Unset falls back to kSiteApiBase, and so does a value
// holding the bytes FF FE.
TEST_F(ApiClientTest, BaseAddressComesFromTheEnvironmentAsIs) {
    EXPECT_EQ(api_base_url(), site.api_base());
    env_.set("TARVO_STUDIO_API", site.api_base() + "/");
    api_get("/stream/state", "tok");
    auto reqs = site.requests();
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].path, std::string(test::kApiNamespace) + "//stream/state");

    env_.set("TARVO_STUDIO_API", std::nullopt);
    EXPECT_EQ(api_base_url(), kSiteApiBase);
    env_.set("TARVO_STUDIO_API", "http://127.0.0.1:1/\xff\xfe");
    EXPECT_EQ(api_base_url(), kSiteApiBase);
}

// The handshake fails on the self-signed certificate, so the fake site records no request and the
// token never leaves.
TEST_F(ApiClientTest, SelfSignedCertificateIsRefused) {
    FakeSite::Options options;
    options.cert_file = tmp_ / "cert.pem";
    options.key_file = tmp_ / "key.pem";
    TARVO_REQUIRE_PEER(test::make_self_signed_certificate(options.cert_file, options.key_file), "openssl");
    FakeSite secure(options);
    ASSERT_TRUE(secure.running());
    ASSERT_THAT(secure.api_base(), StartsWith("https://127.0.0.1:"));
    env_.set("TARVO_STUDIO_API", secure.api_base());

    ApiResult r = api_get("/stream/state", "tok");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error.kind, ApiError::Kind::Network);
    EXPECT_THAT(r.error.text, HasSubstr("connexion sécurisée à 127.0.0.1 impossible (certificat refusé"));
    EXPECT_TRUE(secure.requests().empty());
}

TEST_F(ApiClientTest, RedirectsAreFollowedOnTheSameSiteOnly) {
    FakeSite other;
    ASSERT_TRUE(other.running());
    struct Case {
        const char* name;
        std::string location;
        bool followed;
    };
    const Case cases[] = {
        {"same site", site.api_base() + "/stream/events", true},
        {"same site, relative", std::string(test::kApiNamespace) + "/stream/events", true},
        {"another port", other.api_base() + "/stream/events", false},
        {"another host name", "http://localhost:" + std::to_string(site.port()) + test::kApiNamespace + "/stream/events",
         false},
        {"another scheme", "file:///etc/passwd", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        site.clear_requests();
        other.clear_requests();
        site.reply("GET /stream/state", FakeReply::redirect(c.location));
        ApiResult r = api_get("/stream/state", "secret-token");
        const auto landed = site.requests("GET /stream/events");
        if (c.followed) {
            ASSERT_TRUE(r.ok()) << api_error_text(r.error);
            ASSERT_EQ(landed.size(), 1u);
            EXPECT_EQ(landed[0].header("Authorization"), "Bearer secret-token");
        } else {
            ASSERT_FALSE(r.ok());
            EXPECT_EQ(r.error.kind, ApiError::Kind::Network);
            EXPECT_TRUE(landed.empty());
            EXPECT_TRUE(other.requests().empty());
        }
    }
}

TEST(RedirectRule, SameHostAndPortAndNeverDownToHttp) {
    struct Case {
        const char* from;
        const char* to;
        bool allowed;
    };
    for (const Case& c : std::initializer_list<Case>{
             {"https://orvane.fr/a", "https://orvane.fr/b", true},
             {"https://orvane.fr/a", "https://ORVANE.fr:443/b?x=1", true},
             {"https://orvane.fr/a", "https://user@orvane.fr/b", true},
             {"http://127.0.0.1:8080/a", "http://127.0.0.1:8080/b", true},
             {"https://orvane.fr/a", "http://orvane.fr/b", false},
             {"https://orvane.fr/a", "http://orvane.fr:443/b", false},
             {"https://orvane.fr/a", "https://cdn.orvane.fr/b", false},
             {"https://orvane.fr/a", "https://orvane.fr:8443/b", false},
             {"https://orvane.fr/a", "https://orvane.fr@evil.example/b", false},
             {"https://orvane.fr/a", "https://orvane.fr.evil.example/b", false},
             {"http://127.0.0.1:8080/a", "http://localhost:8080/b", false},
             {"https://orvane.fr/a", "ftp://orvane.fr/b", false},
             {"https://orvane.fr/a", "/b", false},  // the transport makes it absolute first
         }) {
        EXPECT_EQ(platform::redirect_allowed(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
    }
}

// The generated reply is 256 MiB (256 << 20), and the server must have sent less than 32 MiB. The
// 3 MiB reply that follows is accepted, so the cap lies between the two.
TEST_F(ApiClientTest, ReplyLargerThanItsCapIsRefusedWithoutBeingKept) {
    // Announced with its length, and sent in chunks without one.
    for (bool chunked : {false, true}) {
        SCOPED_TRACE(chunked ? "chunked" : "with length");
        auto sent = std::make_shared<std::atomic<uint64_t>>(0);
        site.reply("GET /stream/state", FakeReply::generated(256ull << 20, chunked, sent));
        ApiResult r = api_get("/stream/state", "tok");
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error.kind, ApiError::Kind::Network);
        EXPECT_THAT(r.error.text, HasSubstr("trop grande"));
        // The server got no further than the cap and what the sockets hold.
        EXPECT_LT(sent->load(), 32ull << 20);
    }
    // A reply within the cap is read whole.
    site.reply("GET /stream/state", FakeReply::json({{"pad", std::string(3 << 20, 'x')}}));
    EXPECT_TRUE(api_get("/stream/state", "tok").ok());
}

// Hex SHA-256 of the bytes, 64 characters, compared with the digest the fake site records for each
// body it receives.
std::string sha256_of(const std::string& bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    std::string hex;
    for (unsigned int i = 0; i < len; ++i) {
        char b[3];
        std::snprintf(b, sizeof b, "%02x", digest[i]);
        hex += b;
    }
    return hex;
}

// A body read from bytes held in memory, as the storage upload reads a clip.
platform::HttpBodySource bytes_body(std::string bytes) {
    // The bytes sit behind a shared pointer so that copies of the source share them and the reader
    // keeps them alive. Each read copies from offset, up to out.size(), limited to what remains,
    // and returns 0 once offset reaches the end.
    auto held = std::make_shared<const std::string>(std::move(bytes));
    return {held->size(), [held](uint64_t offset, std::span<char> out) -> std::optional<size_t> {
                const size_t n = std::min<size_t>(out.size(), held->size() - std::min<size_t>(offset, held->size()));
                std::copy_n(held->data() + offset, n, out.data());
                return n;
            }};
}

// The clip is 3 MiB plus 17 random bytes, seeded with 7 so every run sends the same data. Storage
// uploads send Content-Type video/mp4 and a Content-Length equal to the source's size, with no
// Authorization and no User-Agent.
TEST_F(ApiClientTest, StoragePutStreamsTheFileWithoutToken) {
    std::string bytes(3 * 1024 * 1024 + 17, '\0');
    std::mt19937 rng(7);
    for (auto& b : bytes) b = static_cast<char>(rng());
    const auto clip = bytes_body(bytes);

    auto error = storage_put(site.storage_url("clip-1001.mp4"), clip);
    ASSERT_FALSE(error) << api_error_text(*error);
    auto reqs = site.requests("PUT /storage/clip-1001.mp4");
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0].body_size, bytes.size());
    EXPECT_EQ(reqs[0].body_sha256, sha256_of(bytes));
    EXPECT_EQ(reqs[0].header("Content-Type"), "video/mp4");
    EXPECT_EQ(reqs[0].header("Content-Length"), std::to_string(bytes.size()));
    EXPECT_EQ(reqs[0].header_count("Authorization"), 0u);
    EXPECT_EQ(reqs[0].header_count("User-Agent"), 0u);

    // Sent again whole after a redirect on the same storage host.
    site.reply("PUT /storage/moved.mp4", FakeReply::redirect(site.storage_url("final.mp4"), 307));
    error = storage_put(site.storage_url("moved.mp4"), clip);
    ASSERT_FALSE(error) << api_error_text(*error);
    auto landed = site.requests("PUT /storage/final.mp4");
    ASSERT_EQ(landed.size(), 1u);
    EXPECT_EQ(landed[0].body_sha256, sha256_of(bytes));

    // Never to another host: the clip goes nowhere else.
    FakeSite other;
    ASSERT_TRUE(other.running());
    site.reply("PUT /storage/away.mp4", FakeReply::redirect(other.storage_url("final.mp4"), 307));
    error = storage_put(site.storage_url("away.mp4"), clip);
    ASSERT_TRUE(error);
    EXPECT_EQ(error->kind, ApiError::Kind::Network);
    EXPECT_TRUE(other.requests().empty());
}

TEST_F(ApiClientTest, StoragePutErrors) {
    const auto clip = bytes_body("mp4 bytes");

    site.reply("PUT /storage/clip.mp4", FakeReply::raw(403, "<Error>AccessDenied</Error>", "application/xml"));
    auto refused = storage_put(site.storage_url("clip.mp4"), clip);
    ASSERT_TRUE(refused);
    // A storage refusal is a Server error with a fixed text naming the status, and the XML body is
    // not shown.
    EXPECT_EQ(*refused, ApiError::server("Le stockage a refusé le clip (erreur 403)"));

    struct Case {
        const char* name;
        std::string url;
        platform::HttpBodySource body;
    };
    const std::string local = (tmp_ / "clip.mp4").string();
    test::write_file(local, "mp4 bytes");
    // A source that fails, or whose bytes end before its size, ends the
    // request: the storage never gets a body made up to the announced length.
    platform::HttpBodySource failing = clip;
    // A read that returns nullopt signals failure; the request must end with no body bytes
    // received.
    failing.read = [](uint64_t, std::span<char>) -> std::optional<size_t> { return std::nullopt; };
    platform::HttpBodySource short_one = clip;
    // The source claims 1009 bytes but holds only 9, so at most 9 may arrive.
    short_one.size += 1000;
    const Case cases[] = {
        {"ftp address", "ftp://127.0.0.1:" + std::to_string(site.port()) + "/clip.mp4", clip},
        {"file address", "file://" + local, clip},
        {"source that fails", site.storage_url("failing.mp4"), failing},
        {"source shorter than its size", site.storage_url("short.mp4"), short_one},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto e = storage_put(c.url, c.body, StorageTimeouts{5s, 30s, 5s});
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, ApiError::Kind::Network);
    }
    for (const auto& r : site.requests("PUT /storage/failing.mp4")) EXPECT_EQ(r.body_size, 0u);
    for (const auto& r : site.requests("PUT /storage/short.mp4")) EXPECT_LE(r.body_size, 9u) << "nothing made up";

    // A redirect to another scheme is not followed either.
    site.reply("PUT /storage/moved.mp4", FakeReply::redirect("file://" + local, 307));
    auto moved = storage_put(site.storage_url("moved.mp4"), clip);
    ASSERT_TRUE(moved);
    EXPECT_EQ(moved->kind, ApiError::Kind::Network);
}

// A storage server that breaks off: a reset in the middle of the body, or a
// server that takes the request and then neither reads nor answers. Both are
// transport failures, and a stalled one ends after its stall time instead of
// holding the upload for the whole hour the transfer may take.
TEST_F(ApiClientTest, StoragePutEndsOnAResetOrAStallMidBody) {
    // Each case needs a peer that has read some of the 4,000,000-byte body but not all of it. The
    // upload is given an hour for the transfer and 1 s for the stall, and it must end in under 30
    // s.
    const auto clip = bytes_body(std::string(4'000'000, 'm'));
    struct Case {
        const char* name;
        test::BrokenPeer::Mode mode;
    };
    for (const Case& c : {Case{"reset", test::BrokenPeer::Mode::ResetAfter}, Case{"stall", test::BrokenPeer::Mode::Stall}}) {
        SCOPED_TRACE(c.name);
        test::BrokenPeer peer(c.mode, 200'000);
        ASSERT_TRUE(peer.running());
        const auto start = std::chrono::steady_clock::now();
        auto e = storage_put(peer.url("/storage/clip.mp4"), clip, StorageTimeouts{5s, 3600s, 1s});
        const auto took = std::chrono::steady_clock::now() - start;
        ASSERT_TRUE(e);
        EXPECT_EQ(e->kind, ApiError::Kind::Network);
        EXPECT_THAT(api_error_text(*e), StartsWith("Connexion impossible à orvane ("));
        EXPECT_LT(took, 30s);
        EXPECT_GT(peer.bytes_read(), 0u);
        EXPECT_LT(peer.bytes_read(), 4'000'000u) << "the whole body went through";
    }
}

}  // namespace
}  // namespace tarvo
