#include "fake_site.h"

#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

#include <httplib.h>
#include <openssl/evp.h>

#include "irc_relay.h"

namespace tarvo::test {

namespace {

// The streamer's Twitch login, in the stream's state and as the chat relay's nick.
constexpr const char* kFakeStreamerLogin = "fakestreamer";

// Compares case-insensitively; each char goes through unsigned char first because std::tolower on
// a negative char value is undefined. Strings of different lengths fail before any char is
// compared.
bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

// Splits on every '/' and keeps empty parts: "/a/b" gives "", "a", "b"; "/a/" gives "", "a", "";
// an empty path gives one empty part. Because empty parts count, a trailing slash changes the part
// count and stops a route from matching. The views point into path, which must outlive them.
std::vector<std::string_view> split_path(std::string_view path) {
    std::vector<std::string_view> parts;
    size_t start = 0;
    // The "<=" lets a path ending in '/' yield its final empty part; after the last part, start
    // becomes size+1 and the loop ends.
    while (start <= path.size()) {
        size_t slash = path.find('/', start);
        if (slash == std::string_view::npos) slash = path.size();
        parts.push_back(path.substr(start, slash - start));
        start = slash + 1;
    }
    return parts;
}

// Accepts one optional leading '-' followed by at least one ASCII digit: "42" and "-7" pass, while
// "-", "" and "4a" fail.
bool is_integer(std::string_view s) {
    if (!s.empty() && s[0] == '-') s.remove_prefix(1);
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// RAII wrapper around an OpenSSL EVP SHA-256 context: it is fed through update, and hex finalizes
// the context.
class Sha256 {
public:
    Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
    ~Sha256() { EVP_MD_CTX_free(ctx_); }
    void update(const char* data, size_t size) { EVP_DigestUpdate(ctx_, data, size); }
    // Finalizes and writes each digest byte as two lower-case hex digits, high nibble first, so
    // SHA-256's 32 bytes give 64 characters; 0x3a becomes "3a".
    std::string hex() {
        unsigned char digest[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_DigestFinal_ex(ctx_, digest, &len);
        static const char* digits = "0123456789abcdef";
        std::string out;
        for (unsigned int i = 0; i < len; ++i) {
            out += digits[digest[i] >> 4];
            out += digits[digest[i] & 15];
        }
        return out;
    }

private:
    EVP_MD_CTX* ctx_;
};

// Returns the text after the last '/', or the whole path when there is none:
// "/storage/clip-1001.mp4" gives "clip-1001.mp4", and a path ending in '/' gives "".
std::string last_segment(std::string_view path) {
    auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

}  // namespace

// The pattern is "METHOD /path". The method must match exactly, case included, and both paths must
// have the same number of '/'-separated parts. A "{}" part matches any part that is_integer
// accepts; other parts must be equal. So "POST /clipper/clips/{}/complete" matches POST
// "/clipper/clips/1001/complete" but not "/clipper/clips/abc/complete". A pattern with no space
// never matches.
bool route_matches(std::string_view pattern, std::string_view method, std::string_view route) {
    auto space = pattern.find(' ');
    if (space == std::string_view::npos || pattern.substr(0, space) != method) return false;
    auto want = split_path(pattern.substr(space + 1));
    auto got = split_path(route);
    if (want.size() != got.size()) return false;
    for (size_t i = 0; i < want.size(); ++i) {
        if (want[i] == "{}" ? !is_integer(got[i]) : want[i] != got[i]) return false;
    }
    return true;
}

// Scans linearly in stored order, so among repeated headers the first one wins; header_count
// counts them all.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
        if (iequals(k, name)) return v;
    }
    return std::nullopt;
}

size_t RecordedRequest::header_count(std::string_view name) const {
    return std::count_if(headers.begin(), headers.end(), [&](const auto& h) { return iequals(h.first, name); });
}

// Walks the raw query split on '&'. The key is compared undecoded, while the value is URL-decoded
// with '+' read as a space. The first matching pair wins, and a key without '=' (asking for "a" in
// "a&b=1") gives an empty string rather than nullopt.
std::optional<std::string> RecordedRequest::param(std::string_view name) const {
    std::istringstream in(query);
    std::string pair;
    while (std::getline(in, pair, '&')) {
        auto eq = pair.find('=');
        std::string key = pair.substr(0, eq);
        if (key == name) return eq == std::string::npos ? std::string() : httplib::detail::decode_url(pair.substr(eq + 1), true);
    }
    return std::nullopt;
}

// Parsing without exceptions yields a discarded value on bad or empty input; that becomes a null
// json, so callers can test is_object.
nlohmann::json RecordedRequest::json_body() const {
    auto v = nlohmann::json::parse(body, nullptr, false);
    return v.is_discarded() ? nlohmann::json() : v;
}

FakeReply FakeReply::json(const nlohmann::json& value, int status) {
    FakeReply r;
    r.status = status;
    r.body = value.dump();
    return r;
}

FakeReply FakeReply::raw(int status, std::string body, std::string content_type) {
    FakeReply r;
    r.status = status;
    r.body = std::move(body);
    r.content_type = std::move(content_type);
    return r;
}

// The body stays empty; the client finds the target only in the Location header.
FakeReply FakeReply::redirect(std::string location, int status) {
    FakeReply r;
    r.status = status;
    r.content_type = "text/plain";
    r.headers.emplace_back("Location", std::move(location));
    return r;
}

// A missing counter is replaced by a fresh one so the content provider can always add to *sent; a
// caller that wants to read the count passes its own.
FakeReply FakeReply::generated(uint64_t size, bool chunked, std::shared_ptr<std::atomic<uint64_t>> sent,
                               std::string content_type) {
    FakeReply r;
    r.generated_size = size;
    r.chunked = chunked;
    r.sent = sent ? std::move(sent) : std::make_shared<std::atomic<uint64_t>>(0);
    r.content_type = std::move(content_type);
    return r;
}

FakeSite::FakeSite() : FakeSite(Options{}) {}

// The steps run in order: the relay and server object are made, handlers are registered, the port
// is bound, and only then does the serving thread start. Any failure along the way leaves port_ at
// 0 with no thread, so running() is false.
FakeSite::FakeSite(Options options) : options_(std::move(options)) {
    // The relay exists only when an irc address is set; without it, "/stream/chat" gets the
    // generic ok reply further down.
    if (!options_.irc.empty()) relay_ = std::make_unique<IrcRelay>(options_.irc, options_.irc_password, kFakeStreamerLogin);
    if (!options_.cert_file.empty() && !options_.key_file.empty()) {
        server_ = std::make_unique<httplib::SSLServer>(options_.cert_file.c_str(), options_.key_file.c_str());
        scheme_ = "https";
    } else {
        server_ = std::make_unique<httplib::Server>();
    }
    // An SSLServer whose certificate or key failed to load is not valid; construction stops here
    // with port_ at 0.
    if (!server_->is_valid()) return;
    // SO_REUSEADDR only: cpp-httplib's own default adds SO_REUSEPORT, with
    // which this server would bind a port another such server holds and
    // share its connections instead of failing.
    server_->set_socket_options([](socket_t sock) {
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });

    // Shared by all four method handlers. It fills in method, path, route, query and headers, asks
    // answer for a reply, waits out its delay, records the request and writes the response.
    // Recording comes after answer, so a handler never sees the current request in requests(). It
    // also comes after the delay, so wait_for counts a request only once its reply is about to go
    // out.
    auto serve = [this](const httplib::Request& req, httplib::Response& res, RecordedRequest recorded) {
        recorded.method = req.method;
        recorded.path = req.path;
        std::string_view ns = kApiNamespace;
        // rfind(ns, 0) == 0 is a starts-with test: "/wp-json/tarvo-skarnel/v1/stream/state"
        // becomes "/stream/state", while "/storage/clip-1001.mp4" keeps its whole path.
        recorded.route = req.path.rfind(ns, 0) == 0 ? req.path.substr(ns.size()) : req.path;
        auto q = req.target.find('?');
        if (q != std::string::npos) recorded.query = req.target.substr(q + 1);
        for (const auto& [k, v] : req.headers) {
            // cpp-httplib adds these two for the handler's own use.
            if (iequals(k, "REMOTE_ADDR") || iequals(k, "REMOTE_PORT") || iequals(k, "LOCAL_ADDR") ||
                iequals(k, "LOCAL_PORT")) {
                continue;
            }
            recorded.headers.emplace_back(k, v);
        }
        FakeReply reply = answer(recorded);
        // The wait ends early when stop() sets stopping_. Notifications from record() also wake
        // it, but the predicate sends it back to waiting until the delay has passed.
        if (reply.delay.count() > 0) {
            std::unique_lock lock(mutex_);
            changed_.wait_for(lock, reply.delay, [&] { return stopping_; });
        }
        record(std::move(recorded));
        res.status = reply.status;
        for (const auto& [k, v] : reply.headers) res.set_header(k, v);
        if (reply.generated_size > 0) {
            // The bytes are made as the connection takes them; a closed
            // connection ends the reply.
            const uint64_t total = reply.generated_size;
            auto sent = reply.sent;
            // One 64 KiB block of 'z' is shared by every call of the provider, and each call
            // writes at most one block. For 100000 bytes: 65536 at offset 0, then 34464 at offset
            // 65536, after which offset reaches total.
            auto block = std::make_shared<std::string>(64 * 1024, 'z');
            auto produce = [total, sent, block](size_t offset, httplib::DataSink& sink) {
                // Returning false, here or after a failed write, ends the response; sent grows
                // only by bytes the sink accepted.
                if (offset >= total) return false;
                const size_t n = static_cast<size_t>(std::min<uint64_t>(block->size(), total - offset));
                if (!sink.write(block->data(), n)) return false;
                sent->fetch_add(n);
                return true;
            };
            // In chunked mode there is no Content-Length, and once offset reaches total the
            // provider calls done() to send the final chunk. Otherwise the length is announced up
            // front and the provider returns false at total.
            if (reply.chunked) {
                res.set_chunked_content_provider(reply.content_type,
                                                 [produce, total, sent](size_t offset, httplib::DataSink& sink) {
                                                     if (offset >= total) {
                                                         sink.done();
                                                         return true;
                                                     }
                                                     return produce(offset, sink);
                                                 });
            } else {
                res.set_content_provider(total, reply.content_type,
                                         [produce](size_t offset, size_t, httplib::DataSink& sink) {
                                             return produce(offset, sink);
                                         });
            }
            // Returning here skips set_content, so reply.body is ignored for generated replies.
            return;
        }
        res.set_content(reply.body, reply.content_type);
    };

    // GET, POST and DELETE bodies arrive whole in req.body, so they are hashed in one go and kept
    // in memory whatever upload_dir says.
    auto with_body = [serve](const httplib::Request& req, httplib::Response& res) {
        RecordedRequest r;
        Sha256 sha;
        sha.update(req.body.data(), req.body.size());
        r.body = req.body;
        r.body_size = req.body.size();
        r.body_sha256 = sha.hex();
        serve(req, res, std::move(r));
    };
    server_->Get(".*", with_body);
    server_->Post(".*", with_body);
    server_->Delete(".*", with_body);
    // Registering PUT with a ContentReader makes httplib hand the body over in pieces instead of
    // filling req.body.
    server_->Put(".*", [this, serve](const httplib::Request& req, httplib::Response& res,
                                     const httplib::ContentReader& reader) {
        // Uploads are read chunk by chunk: hashed, and kept in memory or
        // written to a file.
        RecordedRequest r;
        Sha256 sha;
        std::ofstream file;
        if (!options_.upload_dir.empty()) {
            // The file is named after the request path's last segment and truncated, so a second
            // upload under the same name replaces the first. If the file fails to open, the bytes
            // go to r.body instead.
            file.open(options_.upload_dir / last_segment(req.path), std::ios::binary | std::ios::trunc);
        }
        // The hook is copied under the lock and called without it, so it can call FakeSite members
        // that take mutex_ without deadlocking. A hook set during an upload applies from the next
        // upload on.
        std::function<void(uint64_t)> progress;
        {
            std::lock_guard lock(mutex_);
            progress = upload_progress_;
        }
        // Returning true for each piece asks for more. body_size counts bytes received whether
        // they went to the file or to memory, so progress gets a running total.
        reader([&](const char* data, size_t size) {
            sha.update(data, size);
            r.body_size += size;
            if (file.is_open()) file.write(data, static_cast<std::streamsize>(size));
            else r.body.append(data, size);
            if (progress) progress(r.body_size);
            return true;
        });
        r.body_sha256 = sha.hex();
        serve(req, res, std::move(r));
    });

    // A fixed port either binds or leaves port_ at 0. With port 0, bind_to_any_port picks a free
    // port and returns it, or a negative value on failure. Only the loopback address is bound.
    if (options_.port > 0) port_ = server_->bind_to_port("127.0.0.1", options_.port) ? options_.port : 0;
    else port_ = server_->bind_to_any_port("127.0.0.1");
    if (port_ <= 0) {
        port_ = 0;
        return;
    }
    // serve_after_bind waits for the loop to be running, so a stop() right after construction does
    // end it.
    thread_ = serve_after_bind(*server_);
}

FakeSite::~FakeSite() { stop(); }

// stopping_ is set under the lock before notifying, so a delayed reply waiting on changed_ cannot
// miss the wake-up. Then the server is stopped and its thread joined.
void FakeSite::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    changed_.notify_all();
    if (server_) server_->stop();
    if (thread_.joinable()) thread_.join();
}

// Uses port_ as stored, so after a failed bind the origin has port 0, and after stop() it still
// has the old port.
std::string FakeSite::origin() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }
std::string FakeSite::api_base() const { return origin() + kApiNamespace; }
std::string FakeSite::storage_url(std::string_view name) const { return origin() + "/storage/" + std::string(name); }

// Only a script with the very same route string is replaced. The new one goes to the end, so among
// different patterns matching one request, the one registered earlier wins. next starts at 0, so
// replacing a script restarts its sequence.
void FakeSite::script(std::string route, std::vector<FakeReply> replies) {
    std::lock_guard lock(mutex_);
    std::erase_if(scripts_, [&](const Script& s) { return s.route == route; });
    scripts_.push_back(Script{std::move(route), std::move(replies), 0, {}});
}

// Follows the same replacement rule as script, with an empty reply list; answer checks the handler
// before the list.
void FakeSite::handle(std::string route, FakeHandler handler) {
    std::lock_guard lock(mutex_);
    std::erase_if(scripts_, [&](const Script& s) { return s.route == route; });
    scripts_.push_back(Script{std::move(route), {}, 0, std::move(handler)});
}

// Uses the first script whose pattern matches. A fixed list returns reply min(next, size-1) and
// advances next, so with three replies successive requests get 0, 1, 2, 2, 2; an empty list falls
// through to default_reply. A handler is copied out and called after the lock is released, so it
// can use requests() or other locked members.
FakeReply FakeSite::answer(const RecordedRequest& request) {
    FakeHandler handler;
    {
        std::lock_guard lock(mutex_);
        for (Script& s : scripts_) {
            if (!route_matches(s.route, request.method, request.route)) continue;
            if (s.handler) {
                handler = s.handler;
                break;
            }
            if (s.replies.empty()) break;
            FakeReply r = s.replies[std::min(s.next, s.replies.size() - 1)];
            ++s.next;
            return r;
        }
    }
    return handler ? handler(request) : default_reply(request);
}

// A week of the shared schedule as the site answers it: the dates of Monday
// to Sunday of the asked week (this week is the one of today, UTC), a few
// slots of every kind on this week only, and the share address with the look.
nlohmann::json FakeSite::fake_week(int64_t offset) const {
    using json = nlohmann::json;
    using namespace std::chrono;
    const sys_days today = floor<days>(system_clock::now());
    const weekday wd{today};
    // c_encoding gives 0 for Sunday and 1 for Monday, so (c+6)%7 counts days since Monday: Monday
    // 0, Wednesday 2, Sunday 6. Each step of offset moves a whole week; offset -1 gives the
    // previous week's Monday.
    const sys_days monday = today - days((wd.c_encoding() + 6) % 7) + days(7 * offset);
    auto ymd_text = [](sys_days d) {
        year_month_day ymd{d};
        char buf[16];
        std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                      static_cast<unsigned>(ymd.day()));
        return std::string(buf);
    };
    // The list starts with a null, so days[1] to days[7] are Monday to Sunday.
    json days_list = json::array({nullptr});
    for (int i = 0; i < 7; ++i) days_list.push_back(ymd_text(monday + days(i)));
    json items = json::array();
    // Only the current week gets the fixed sample slots: one ends after midnight and carries
    // next_day, and one on Monday is marked done.
    if (offset == 0) {
        const std::string d = ymd_text(today);
        const std::string next = ymd_text(today + days(1));
        items.push_back({{"id", 7}, {"date", d}, {"start", "21:00"}, {"end", "23:00"}, {"kind", "stream"}, {"mine", true},
                         {"game", "Skarnel"}, {"recurring", true}, {"done", false}});
        items.push_back({{"id", 8}, {"date", next}, {"start", "18:00"}, {"end", "20:00"}, {"kind", "skarnel"},
                         {"mine", true}, {"squad", "Les Loups"}, {"done", false}, {"recurring", false}});
        items.push_back({{"date", next}, {"start", "23:00"}, {"end", "01:30"}, {"next_day", "01:30"},
                         {"kind", "skarnel"}, {"who", "Zed"}, {"mine", false}, {"done", false}, {"recurring", false}});
        items.push_back({{"date", ymd_text(monday)}, {"start", "20:00"}, {"end", "21:10"}, {"kind", "stream"},
                         {"mine", true}, {"done", true}, {"game", "Skarnel"}, {"recurring", false}});
    }
    json share = {{"url", origin() + "/planning/fakestreamer"}};
    {
        // Taken under the lock because the look and slot routes change these members from request
        // handlers.
        std::lock_guard lock(mutex_);
        if (!schedule_look_.is_null()) share["look"] = schedule_look_;
        // The user's own slots added through "POST /schedule/slot", on their
        // date's week, and every week on their weekday when they repeat.
        for (const json& slot : added_slots_) {
            const std::string date = slot.value("date", "");
            int y = 0;
            unsigned m = 0, d = 0;
            // A slot whose date does not parse as three numbers is left out of every week.
            if (std::sscanf(date.c_str(), "%d-%u-%u", &y, &m, &d) != 3) continue;
            const sys_days day{year{y} / month{m} / d};
            const sys_days sunday = monday + days(6);
            json shown = slot;
            // A recurring slot shows in any week whose Sunday is on or after its own date, moved
            // to the same weekday. A recurring slot dated on a Thursday appears at monday + 3 in
            // that week and every later one, never in earlier weeks. A one-off slot shows,
            // unchanged, only in the week that contains its date.
            if (slot.value("recurring", false) && day <= sunday) {
                shown["date"] = ymd_text(monday + days((weekday{day}.c_encoding() + 6) % 7));
            } else if (day < monday || day > sunday) {
                continue;
            }
            items.push_back(shown);
        }
    }
    return {{"offset", offset}, {"today", ymd_text(today)}, {"days", days_list}, {"items", items},
            {"share", share}, {"can_stream", true}, {"upcoming", json::array()}};
}

// Tests run in order, each an exact route_matches; the first hit answers, and anything unmatched
// gets the 404 at the end. Only "POST /stream/chat" appears twice: the relay branch comes first,
// and the generic ok catches it when there is no relay.
FakeReply FakeSite::default_reply(const RecordedRequest& r) {
    using nlohmann::json;
    const std::string& m = r.method;
    auto is = [&](std::string_view pattern) { return route_matches(pattern, m, r.route); };
    // This route exists only when a token is set; otherwise the request falls through to the 404.
    if (!options_.run_token.empty() && is("GET /run-token"))
        return FakeReply::raw(200, options_.run_token + "\n", "text/plain");
    // Storage uploads sit outside the API namespace, so the route is the whole path, tested as a
    // prefix: any name under "/storage/" is accepted.
    if (m == "PUT" && r.route.rfind("/storage/", 0) == 0) return FakeReply::raw(200, "", "text/plain");
    if (is("POST /clipper/pair")) {
        return FakeReply::json({{"code", "K7Q2"}, {"secret", "fake-secret"}, {"url", origin() + "/connexion?code=K7Q2"}});
    }
    if (is("GET /connexion")) {
        // The login page: opening it links the code, as signing in with Steam does on the site.
        const std::string code = r.param("code").value_or("");
        if (code.empty()) return FakeReply::raw(400, "<p>Code manquant.</p>", "text/html; charset=utf-8");
        {
            std::lock_guard lock(mutex_);
            // Recording the code is what makes the next poll with it answer "linked". Codes are
            // never removed, so a code stays linked.
            signed_in_codes_.insert(code);
        }
        return FakeReply::raw(200,
                              "<!doctype html><meta charset=utf-8><title>Orvane (essai)</title>"
                              "<p>Compte relié. Tu peux revenir à Tarvo Studio.</p>",
                              "text/html; charset=utf-8");
    }
    // A code whose page was not opened, a non-object body or a missing code all get "pending".
    // Once linked, the token is "fake-token-" followed by the code.
    if (is("POST /clipper/pair/poll")) {
        const json body = r.json_body();
        const std::string code = body.is_object() ? body.value("code", json("")).get<std::string>() : "";
        bool signed_in = false;
        {
            std::lock_guard lock(mutex_);
            signed_in = signed_in_codes_.contains(code);
        }
        if (!signed_in) return FakeReply::json({{"status", "pending"}});
        return FakeReply::json(
            {{"status", "linked"}, {"token", "fake-token-" + code}, {"steamid", "76561190000000001"}, {"name", "Joueur d'essai"}});
    }
    if (is("GET /clipper/me")) return FakeReply::json({{"profile_url", origin() + "/profil/joueur"}});
    if (is("GET /clipper/kills")) {
        // "now" is the server's current Unix time in seconds.
        return FakeReply::json({{"now", static_cast<int64_t>(std::time(nullptr))}, {"kills", json::array()}});
    }
    // Ids come from one counter starting at 1001: the first clip gets "clip-1001.mp4" and an
    // upload URL on this server's storage route, which the PUT branch above accepts.
    if (is("POST /clipper/clips")) {
        int64_t id;
        {
            std::lock_guard lock(mutex_);
            id = next_clip_id_++;
        }
        std::string name = "clip-" + std::to_string(id) + ".mp4";
        return FakeReply::json({{"id", id}, {"upload_url", storage_url(name)}, {"title", "Clip " + std::to_string(id)}});
    }
    if (is("POST /clipper/clips/{}/complete")) {
        // split_path of "/clipper/clips/1001/complete" gives "", "clipper", "clips", "1001",
        // "complete", so index 3 is the id.
        return FakeReply::json({{"url", origin() + "/clips/" + std::string(split_path(r.route)[3])}});
    }
    if (is("POST /stream/chat") && relay_) {
        // As the site does: the line goes into the streamer's own channel
        // under the streamer's name, and the chat reads it back from there.
        const json body = r.json_body();
        const std::string to = body.is_object() ? body.value("to", json("own")).get<std::string>() : "own";
        const std::string text = body.is_object() ? body.value("message", json("")).get<std::string>() : "";
        // Only a non-empty message to "own" goes to the relay; any other target or an empty
        // message is answered ok without sending. A relay failure becomes a 502 carrying its error
        // text.
        if (to == "own" && !text.empty()) {
            std::string error;
            if (!relay_->say(kFakeStreamerLogin, text, error)) {
                return FakeReply::json({{"message", "Chat indisponible : " + error}}, 502);
            }
        }
        return FakeReply::json({{"ok", true}});
    }
    if (is("DELETE /clipper/clips/{}") || is("POST /schedule/activity") || is("POST /stream/stop") || is("POST /stream/chat")) {
        return FakeReply::json({{"ok", true}});
    }
    if (is("POST /stream/start")) {
        return FakeReply::json({{"rtmp", options_.rtmp},
                                {"key", options_.stream_key},
                                {"login", kFakeStreamerLogin},
                                {"max_quality", "1080p60"}});
    }
    if (is("POST /stream/ping")) return FakeReply::json({{"stop", false}});
    if (is("GET /stream/state")) {
        return FakeReply::json({{"ok", true},
                                {"configured", true},
                                {"status", "approved"},
                                {"twitch", {{"name", "FakeStreamer"}, {"login", kFakeStreamerLogin}}},
                                {"grade", false}});
    }
    if (is("POST /stream/twitch")) return FakeReply::json({{"url", origin() + "/twitch/relier"}});
    if (is("POST /stream/request")) return FakeReply::json({{"ok", true}, {"configured", false}, {"status", "pending"}});
    if (is("POST /stream/profile")) {
        json body = r.json_body();
        return FakeReply::json({{"ok", true},
                                {"configured", true},
                                {"status", "approved"},
                                {"profile", body.is_object() && body.contains("profile") ? body["profile"] : json()}});
    }
    if (is("GET /stream/hub")) {
        auto since = r.param("since");
        // "seq" echoes since through atoll, so a missing parameter gives 0 and non-numeric text
        // also gives 0.
        return FakeReply::json({{"seq", since ? std::atoll(since->c_str()) : 0}, {"msgs", json::array()}});
    }
    if (is("GET /stream/events")) {
        return FakeReply::json({{"followers", json::array()}, {"relink", false}, {"next", json::array()}});
    }
    if (is("POST /schedule/look")) {
        json body = r.json_body();
        // The accent must be a string, while bg and hide_brand default to "" and false. The stored
        // look replaces the previous one entirely and appears in the share part of later GET
        // /schedule replies.
        if (!body.is_object() || !body.contains("accent") || !body["accent"].is_string()) {
            return FakeReply::json({{"message", "Couleur invalide."}}, 400);
        }
        std::lock_guard lock(mutex_);
        schedule_look_ = {{"accent", body["accent"]},
                          {"bg", body.value("bg", json(""))},
                          {"hide_brand", body.value("hide_brand", json(false))}};
        return FakeReply::json({{"ok", true}});
    }
    if (is("POST /schedule/slot")) {
        json body = r.json_body();
        // date, start and end must each be strings; a missing kind defaults to "skarnel" and
        // recurring to false.
        if (!body.is_object() || !body.value("date", json()).is_string() || !body.value("start", json()).is_string() ||
            !body.value("end", json()).is_string()) {
            return FakeReply::json({{"message", "Créneau invalide."}}, 400);
        }
        std::lock_guard lock(mutex_);
        json slot = {{"id", next_slot_id_++},         {"date", body["date"]},
                     {"start", body["start"]},        {"end", body["end"]},
                     {"kind", body.value("kind", "skarnel")}, {"mine", true},
                     {"done", false},                 {"recurring", body.value("recurring", false)}};
        // Times compare as strings, which orders zero-padded "HH:MM" correctly: start "23:00" with
        // end "01:30" gives "01:30" < "23:00", so the slot is marked as ending the next day.
        if (body.value("end", "") < body.value("start", "")) slot["next_day"] = body["end"];
        // game and squad are copied only when they are non-empty strings.
        for (const char* key : {"game", "squad"}) {
            if (body.contains(key) && body[key].is_string() && !body[key].get<std::string>().empty()) slot[key] = body[key];
        }
        added_slots_.push_back(slot);
        return FakeReply::json({{"ok", true}, {"id", slot["id"]}});
    }
    if (is("DELETE /schedule/slot/{}")) {
        // For "/schedule/slot/101", index 3 of the parts is "101". Every added slot with that id
        // is removed, an unknown id still gets ok, and the fixed sample slots cannot be removed.
        const int64_t id = std::atoll(std::string(split_path(r.route)[3]).c_str());
        std::lock_guard lock(mutex_);
        std::erase_if(added_slots_, [&](const json& slot) { return slot.value("id", int64_t{0}) == id; });
        return FakeReply::json({{"ok", true}});
    }
    if (is("GET /schedule")) {
        auto offset = r.param("offset");
        // offset goes through atoll, so a missing or non-numeric value shows the current week.
        return FakeReply::json(fake_week(offset ? std::atoll(offset->c_str()) : 0));
    }
    return FakeReply::json({{"code", "rest_no_route"}, {"message", "Aucune route ne correspond à cette adresse."}}, 404);
}

// The notification comes after the lock is released, so wait_for wakes to a count that already
// includes this request.
void FakeSite::record(RecordedRequest request) {
    {
        std::lock_guard lock(mutex_);
        requests_.push_back(std::move(request));
    }
    changed_.notify_all();
}

// Returns a copy, so callers can read it while the server keeps recording.
std::vector<RecordedRequest> FakeSite::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::vector<RecordedRequest> FakeSite::requests(std::string_view route) const {
    std::lock_guard lock(mutex_);
    std::vector<RecordedRequest> out;
    for (const auto& r : requests_) {
        if (route_matches(route, r.method, r.route)) out.push_back(r);
    }
    return out;
}

// The predicate recounts matching requests on each wake-up from record() and gives false when the
// timeout passes first. clear_requests lowers the count without notifying.
bool FakeSite::wait_for(std::string_view route, size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, timeout, [&] {
        return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(), [&](const RecordedRequest& r) {
                   return route_matches(route, r.method, r.route);
               })) >= n;
    });
}

void FakeSite::on_upload_progress(std::function<void(uint64_t)> hook) {
    std::lock_guard lock(mutex_);
    upload_progress_ = std::move(hook);
}

void FakeSite::clear_requests() {
    std::lock_guard lock(mutex_);
    requests_.clear();
}

// The thread holds a reference to server, which must outlive it. is_running is checked every
// millisecond for up to 5000 tries (about five seconds), and the thread is returned whether or not
// the loop started.
std::thread serve_after_bind(httplib::Server& server) {
    std::thread thread([&server] { server.listen_after_bind(); });
    // stop() only ends a server that is already running.
    for (int i = 0; i < 5000 && !server.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return thread;
}

bool make_self_signed_certificate(const std::filesystem::path& cert_file, const std::filesystem::path& key_file) {
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=127.0.0.1 "
                      "-addext subjectAltName=IP:127.0.0.1 -keyout '" +
                      key_file.string() + "' -out '" + cert_file.string() + "' >/dev/null 2>&1";
    return std::system(cmd.c_str()) == 0 && std::filesystem::exists(cert_file) && std::filesystem::exists(key_file);
}

}  // namespace tarvo::test
