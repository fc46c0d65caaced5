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

    char error_buffer[CURL_ERROR_SIZE] = {};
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

    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, error_buffer);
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
        return failure(error_buffer[0] ? std::string(error_buffer) : std::string(curl_easy_strerror(code)));
    }
    long status = 0;
    curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);
    HttpResponse r;
    r.status = status;
    r.body = std::move(body);
    return r;
}

}  // namespace tarvo::platform
