// The HTTP transport over libcurl: a fresh easy handle per request.
#include "platform/http_client.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <system_error>

#include <curl/curl.h>

namespace tarvo::platform {

namespace {

void global_init_once() {
    static std::once_flag once;
    std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct CurlDeleter {
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct SlistDeleter {
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};
struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

size_t collect_body(char* data, size_t size, size_t count, void* user) {
    static_cast<std::string*>(user)->append(data, size * count);
    return size * count;
}

size_t discard_body(char*, size_t size, size_t count, void*) { return size * count; }

size_t read_file_chunk(char* buffer, size_t size, size_t count, void* user) {
    return std::fread(buffer, 1, size * count, static_cast<std::FILE*>(user));
}

// Lets libcurl send the file again after a redirect.
int seek_file(void* user, curl_off_t offset, int origin) {
    return std::fseek(static_cast<std::FILE*>(user), static_cast<long>(offset), origin) == 0 ? CURL_SEEKFUNC_OK
                                                                                            : CURL_SEEKFUNC_CANTSEEK;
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
    std::unique_ptr<std::FILE, FileCloser> file;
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

    if (request.body_file) {
        std::error_code ec;
        auto size = std::filesystem::file_size(*request.body_file, ec);
        if (ec) return failure("lecture du fichier impossible : " + ec.message());
        file.reset(std::fopen(request.body_file->c_str(), "rb"));
        if (!file) return failure("lecture du fichier impossible");
        curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
        curl_easy_setopt(c, CURLOPT_READFUNCTION, read_file_chunk);
        curl_easy_setopt(c, CURLOPT_READDATA, file.get());
        curl_easy_setopt(c, CURLOPT_SEEKFUNCTION, seek_file);
        curl_easy_setopt(c, CURLOPT_SEEKDATA, file.get());
        curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(size));
    } else if (request.body) {
        curl_easy_setopt(c, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
    }
    // GET, POST (with a body) and PUT (with a file) are libcurl's own
    // methods; any other goes as a custom method name.
    bool own_method = (request.method == "GET" && !request.body && !request.body_file) ||
                      (request.method == "POST" && request.body) || (request.method == "PUT" && request.body_file);
    if (!own_method) curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, request.method.c_str());
    curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());
    if (request.read_reply_body) {
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_body);
        curl_easy_setopt(c, CURLOPT_WRITEDATA, &body);
    } else {
        curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, discard_body);
    }

    CURLcode code = curl_easy_perform(c);
    if (code != CURLE_OK) {
        return failure(transfer_error_text(code, c, request.url));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

}  // namespace tarvo::platform
