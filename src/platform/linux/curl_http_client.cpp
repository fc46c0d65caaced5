// The HTTP transport over libcurl: a fresh easy handle per request.
#include "platform/http_client.h"

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string_view>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

#include <curl/curl.h>

#include "platform/disk_space.h"

namespace tarvo::platform {

namespace {

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// libcurl's global state (and the TLS library's, with the per-thread state
// its start-up leaves behind) is made as the program loads, on its main
// thread before any other thread runs, as libcurl asks; not by whichever
// worker happens to send the first request.
[[maybe_unused]] const bool kGlobalInit = (global_init_once(), true);

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

// What one transfer keeps while it runs: where the body goes, how much of
// it came, and why the transfer was ended early.
struct Transfer {
    CURL* curl = nullptr;
    std::string* body = nullptr;
    std::FILE* file = nullptr;
    uint64_t cap = 0;
    uint64_t taken = 0;
    bool too_large = false;
    bool write_failed = false;
    // The free space kept on the reply file's file system, and what was
    // last read of it: the free bytes then and the bytes written since.
    uint64_t keep_free = 0;
    std::optional<uint64_t> free_seen;
    uint64_t written_since = 0;
    bool no_room = false;
    long status = 0;  // of the reply whose headers are coming in
    std::optional<std::string> refused_redirect;
};

// The free space is read again after this many bytes, so that another
// writer on the same file system is seen while the body comes in.
constexpr uint64_t kFreeSpaceRecheck = 1u << 20;

// Whether n more bytes may go into the reply file: once the rest of the
// announced body (at least these n bytes) is written, its file system must
// still have keep_free bytes free. The free space is read through the open
// file, with what stdio holds written out first, so that it counts every
// byte written so far; and it is read again before saying no.
bool room_for(Transfer* t, size_t n) {
    curl_off_t announced = -1;
    curl_easy_getinfo(t->curl, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &announced);
    const uint64_t rest = announced > 0 && static_cast<uint64_t>(announced) > t->taken
                              ? std::max<uint64_t>(n, static_cast<uint64_t>(announced) - t->taken)
                              : n;
    const auto fits = [&] {
        return *t->free_seen >= t->written_since && *t->free_seen - t->written_since >= t->keep_free &&
               *t->free_seen - t->written_since - t->keep_free >= rest;
    };
    if (t->free_seen && t->written_since < kFreeSpaceRecheck && fits()) return true;
    t->free_seen = std::fflush(t->file) == 0 ? free_disk_bytes_of_open_file(fileno(t->file)) : std::nullopt;
    t->written_since = 0;
    if (!t->free_seen) {
        t->write_failed = true;
        return false;
    }
    return fits();
}

size_t take_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    if (n > t->cap - t->taken) {
        t->too_large = true;
        return 0;  // ends the transfer
    }
    if (t->file && t->keep_free > 0 && !room_for(t, n)) {
        t->no_room = !t->write_failed;
        return 0;
    }
    if (t->file) {
        if (std::fwrite(data, 1, n, t->file) != n) {
            t->write_failed = true;
            return 0;
        }
        t->written_since += n;
    } else if (t->body) {
        t->body->append(data, n);
    }
    t->taken += n;
    return n;
}

bool starts_with_nocase(std::string_view line, std::string_view prefix) {
    if (line.size() < prefix.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(line[i])) != prefix[i]) return false;
    }
    return true;
}

// The absolute form of a Location value, relative to the address asked.
std::optional<std::string> resolve_location(const char* base, std::string_view location) {
    CURLU* u = curl_url();
    if (!u) return std::nullopt;
    std::optional<std::string> out;
    const std::string loc(location);
    char* full = nullptr;
    if (curl_url_set(u, CURLUPART_URL, base, 0) == CURLUE_OK &&
        curl_url_set(u, CURLUPART_URL, loc.c_str(), 0) == CURLUE_OK &&
        curl_url_get(u, CURLUPART_URL, &full, 0) == CURLUE_OK) {
        out = full;
    }
    curl_free(full);
    curl_url_cleanup(u);
    return out;
}

// Sees every header line: the status line of each reply, and the Location
// of a redirect, which is checked before libcurl follows it.
size_t watch_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const size_t n = size * count;
    std::string_view line(data, n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
        const auto space = line.find(' ');
        t->status = space == std::string_view::npos ? 0 : std::atol(std::string(line.substr(space + 1, 3)).c_str());
        return n;
    }
    if (t->status >= 300 && t->status < 400 && starts_with_nocase(line, "location:")) {
        std::string_view value = line.substr(9);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
        char* current = nullptr;
        curl_easy_getinfo(t->curl, CURLINFO_EFFECTIVE_URL, &current);
        const auto target = current ? resolve_location(current, value) : std::nullopt;
        if (!target || !redirect_allowed(current, *target)) {
            t->refused_redirect = "redirection refusée vers une autre adresse (hôte, port ou http)";
            return 0;
        }
    }
    return n;
}

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

// The body source with the offset of its next piece.
struct BodyReader {
    const HttpBodySource* source = nullptr;
    uint64_t offset = 0;
};

size_t read_body_piece(char* buffer, size_t size, size_t count, void* user) {
    auto* r = static_cast<BodyReader*>(user);
    const uint64_t left = r->source->size - std::min(r->offset, r->source->size);
    const size_t want = static_cast<size_t>(std::min<uint64_t>(size * count, left));
    if (want == 0) return 0;
    const std::optional<size_t> got = r->source->read(r->offset, std::span<char>(buffer, want));
    // A source that fails or ends early ends the transfer: the length
    // announced is never made up with other bytes.
    if (!got || *got == 0 || *got > want) return CURL_READFUNC_ABORT;
    r->offset += *got;
    return *got;
}

// Lets libcurl send the body again after a redirect.
int seek_body(void* user, curl_off_t offset, int origin) {
    auto* r = static_cast<BodyReader*>(user);
    if (origin != SEEK_SET || offset < 0) return CURL_SEEKFUNC_CANTSEEK;
    r->offset = static_cast<uint64_t>(offset);
    return CURL_SEEKFUNC_OK;
}

HttpResponse failure(std::string text) {
    HttpResponse r;
    r.error = std::move(text);
    return r;
}

// The host of the request's address, for the messages.
std::string host_of(const std::string& url) {
    std::string host;
    if (CURLU* u = curl_url()) {
        char* part = nullptr;
        if (curl_url_set(u, CURLUPART_URL, url.c_str(), 0) == CURLUE_OK &&
            curl_url_get(u, CURLUPART_HOST, &part, 0) == CURLUE_OK && part) {
            host = part;
            curl_free(part);
        }
        curl_url_cleanup(u);
    }
    return host.empty() ? std::string("le serveur") : host;
}

// A failed transfer said in French as a Linux user would read it, with
// libcurl's number (and the system's, where one caused it) for the log.
std::string transfer_error_text(CURLcode code, CURL* c, const std::string& url) {
    long os_errno = 0;
    curl_easy_getinfo(c, CURLINFO_OS_ERRNO, &os_errno);
    const std::string host = host_of(url);
    std::string text;
    switch (code) {
        case CURLE_COULDNT_RESOLVE_HOST:
            text = "adresse " + host + " introuvable (pas de réseau ou DNS)";
            break;
        case CURLE_COULDNT_RESOLVE_PROXY:
            text = "proxy introuvable";
            break;
        case CURLE_COULDNT_CONNECT:
            text = "connexion à " + host + " impossible";
            break;
        case CURLE_OPERATION_TIMEDOUT:
            text = host + " ne répond pas à temps";
            break;
        case CURLE_SSL_CONNECT_ERROR:
        case CURLE_PEER_FAILED_VERIFICATION:
        case CURLE_SSL_CERTPROBLEM:
        case CURLE_SSL_CACERT_BADFILE:
        case CURLE_SSL_ISSUER_ERROR:
            text = "connexion sécurisée à " + host + " impossible (certificat refusé ou échange TLS raté)";
            break;
        case CURLE_SEND_ERROR:
        case CURLE_RECV_ERROR:
        case CURLE_GOT_NOTHING:
        case CURLE_PARTIAL_FILE:
            text = "connexion à " + host + " coupée pendant l'échange";
            break;
        case CURLE_TOO_MANY_REDIRECTS:
            text = "trop de redirections depuis " + host;
            break;
        case CURLE_UNSUPPORTED_PROTOCOL:
            text = "adresse refusée (protocole non pris en charge)";
            break;
        case CURLE_WRITE_ERROR:
        case CURLE_ABORTED_BY_CALLBACK:
            text = "réponse de " + host + " refusée";
            break;
        case CURLE_FILESIZE_EXCEEDED:
            text = "réponse de " + host + " trop grande";
            break;
        default:
            text = "échange avec " + host + " raté";
            break;
    }
    text += " (curl " + std::to_string(static_cast<int>(code));
    if (os_errno > 0) {
        text += " ; " + std::system_category().message(static_cast<int>(os_errno)) + ", erreur " +
                std::to_string(os_errno);
    }
    return text + ")";
}

}  // namespace

HttpResponse http_send(const HttpRequest& request) {
    global_init_once();
    for (const auto& h : request.headers) {
        if (h.find_first_of("\r\n") != std::string::npos) return failure("en-tête HTTP invalide");
    }
    if (request.user_agent && request.user_agent->find_first_of("\r\n") != std::string::npos) {
        return failure("en-tête HTTP invalide");
    }

    std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
    if (!curl) return failure("libcurl indisponible");
    CURL* c = curl.get();

    std::string body;
    BodyReader body_reader;
    std::unique_ptr<std::FILE, FileCloser> reply_file;
    std::unique_ptr<curl_slist, SlistDeleter> headers;
    auto add_header = [&](const std::string& line) {
        curl_slist* next = curl_slist_append(headers.get(), line.c_str());
        if (next) {
            (void)headers.release();
            headers.reset(next);
        }
    };
    for (const auto& h : request.headers) add_header(h);
    // No "Expect: 100-continue" round trip before a body.
    add_header("Expect:");

    curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(c, CURLOPT_MAXREDIRS, 5L);
    curl_easy_setopt(c, CURLOPT_UNRESTRICTED_AUTH, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(request.connect_timeout.count()));
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(request.total_timeout.count()));
    if (request.stall_timeout) {
        const long seconds = std::max<long>(1, static_cast<long>(request.stall_timeout->count() / 1000));
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_LIMIT, 1L);
        curl_easy_setopt(c, CURLOPT_LOW_SPEED_TIME, seconds);
    }
    if (request.user_agent) curl_easy_setopt(c, CURLOPT_USERAGENT, request.user_agent->c_str());

    if (request.body_source) {
        if (!request.body_source->read) return failure("corps de requête sans lecteur");
        body_reader.source = &*request.body_source;
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, read_body_piece);
        curl_easy_setopt(c, CURLOPT_READDATA, &body_reader);
        curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, seek_body);
        curl_easy_setopt(c, CURLOPT_SEEKDATA, &body_reader);
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(request.body_source->size));
    } else if (request.body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    // GET, POST (with a body) and PUT (with a file) are libcurl's own
    // methods; any other goes as a custom method name.
    bool own_method = (request.method == "GET" && !request.body && !request.body_source) ||
                      (request.method == "POST" && request.body) || (request.method == "PUT" && request.body_source);
    if (!own_method) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    Transfer transfer;
    transfer.curl = c;
    transfer.cap = request.max_body_bytes;
    curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, watch_header);
    curl_easy_setopt(c, CURLOPT_HEADERDATA, &transfer);
    if (request.read_reply_body) {
        if (request.reply_file) {
            reply_file.reset(std::fopen(request.reply_file->c_str(), "wb"));
            if (!reply_file) return failure("écriture de " + request.reply_file->string() + " impossible");
            transfer.file = reply_file.get();
            transfer.keep_free = request.reply_file_keep_free;
        } else {
            transfer.body = &body;
        }
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, take_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &transfer);
        // A larger announced length ends the request before any body byte.
        if (request.max_body_bytes < static_cast<uint64_t>(INT64_MAX)) {
            curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(request.max_body_bytes));
        }
    } else {
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
    }

    CURLcode code = curl_easy_perform(c);
    if (reply_file && std::fflush(reply_file.get()) != 0) transfer.write_failed = true;
    const auto too_large_text = [&] {
        return "réponse trop grande (plus de " + std::to_string(request.max_body_bytes) + " octets)";
    };
    if (code == CURLE_FILESIZE_EXCEEDED) transfer.too_large = true;
    if (code != CURLE_OK || transfer.write_failed) {
        HttpResponse r;
        r.body_bytes = transfer.taken;
        r.too_large = transfer.too_large;
        r.no_room = transfer.no_room;
        if (transfer.refused_redirect) {
            r.error = *transfer.refused_redirect;
        } else if (transfer.too_large) {
            r.error = too_large_text();
        } else if (transfer.no_room) {
            r.error = "place insuffisante pour " + request.reply_file->string() + " (" +
                      std::to_string(request.reply_file_keep_free) + " octets à garder libres)";
        } else if (transfer.write_failed) {
            r.error = "écriture de " + request.reply_file->string() + " impossible";
        } else {
            r.error = transfer_error_text(code, c, request.url);
        }
        return r;
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    r.body_bytes = transfer.taken;
    return r;
}

}  // namespace tarvo::platform
