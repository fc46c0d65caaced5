/*
 * Turns each request head the loopback server receives into wire bytes. The head is parsed, the
 * method is checked, and the first path segment is compared with the secret. The rest goes to the
 * card pictures, to the page server's overlay answers or to a streamed clip. A clip body is not
 * built whole: the answer carries a callback that reads further pieces from a shared stream. The
 * listener makes a fresh secret, starts the server with a lambda holding a copy of it, and keeps
 * the base address the players put before their requests.
 */
#include "host/clip_http_listener.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <memory>
#include <stdexcept>

#include "host/clip_pictures.h"
#include "host/http_request.h"
#include "host/page_server.h"
#include "platform/loopback_http_server.h"

namespace tarvo {

namespace {

// A clip's body goes out in pieces of this size, so that a connection holds
// no more than that of the file in memory.
constexpr std::size_t kClipPiece = 256 * 1024;

// Phrases for the statuses these answers can carry; any other code still gets a status line, with
// the phrase Unknown.
const char* reason_phrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 416: return "Range Not Satisfiable";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 505: return "HTTP Version Not Supported";
    default: return "Unknown";
    }
}

// Equal only when the lengths match and the secret is non-empty. CRYPTO_memcmp takes the same time
// wherever the bytes differ, so timing does not tell how much of a guess was right. The length
// test comes first because it reads secret.size() bytes of both.
bool same_secret(std::string_view given, std::string_view secret) {
    return given.size() == secret.size() && !secret.empty() &&
           CRYPTO_memcmp(given.data(), secret.data(), secret.size()) == 0;
}

}  // namespace

// Any content-length or connection header the response carries is dropped (only lower-case names
// match) and replaced, so the length always matches what follows: a 206 with 5 body bytes and 995
// left in the file gets content-length: 1000.
std::string http_head_bytes(const PageResponse& response, uint64_t content_length) {
    std::string out = "HTTP/1.1 " + std::to_string(response.status) + " " + reason_phrase(response.status) + "\r\n";
    for (const auto& [name, value] : response.headers)
        if (name != "content-length" && name != "connection") out += name + ": " + value + "\r\n";
    out += "content-length: " + std::to_string(content_length) + "\r\n";
    out += "connection: close\r\n\r\n";
    return out;
}

std::string http_response_bytes(const PageResponse& response, bool head_only) {
    std::string out = http_head_bytes(response, response.body.size());
    if (!head_only) out += response.body;
    return out;
}

LoopbackHttpServer::Answer answer_clip_http(std::string_view head, bool complete, std::string_view secret) {
    auto refuse = [](int status) { return http_response_bytes(text_response(status, "text/plain", ""), false); };
    // A head that never completed is refused with 431 when it already passed kMaxHttpHead bytes,
    // else with 400.
    if (!complete) return {refuse(head.size() > kMaxHttpHead ? 431 : 400)};
    auto parsed = parse_http_request(head);
    if (auto* refusal = std::get_if<HttpRefusal>(&parsed)) return {refuse(refusal->status)};
    const IncomingRequest& request = std::get<IncomingRequest>(parsed);

    const bool head_only = request.method == "HEAD";
    if (request.method != "GET" && !head_only) {
        PageResponse r = text_response(405, "text/plain", "");
        r.headers.emplace_back("allow", "GET, HEAD");
        return {http_response_bytes(r, false)};
    }
    // "/{secret}/" and a known address; a wrong secret looks like any
    // unknown address.
    std::string_view target = request.target;
    // parse_http_request only accepts targets that start with '/', so dropping one byte leaves the
    // secret in front: /ab12/clip?f=x gives ab12/clip?f=x, with the slash at 4.
    target.remove_prefix(1);
    const auto slash = target.find('/');
    if (slash == std::string_view::npos || !same_secret(target.substr(0, slash), secret))
        return {http_response_bytes(text_response(404, "text/plain", "introuvable"), head_only)};
    // rest keeps its leading slash, here /clip?f=x, the same shape as a page address.
    const RequestTarget rest = split_target(target.substr(slash));
    const auto file = file_parameter(rest.query);
    if (rest.path == "/picture")
        return {http_response_bytes(
            serve_clip_picture(file ? std::optional<std::string_view>(*file) : std::nullopt), head_only)};
    // The studio's overlay images: the same answers as the page's scheme.
    // What the page polls (the preview, the chat list) comes from its own
    // scheme only: this listener is another origin, whose answers its script
    // may not read, and each request here costs the web view's network
    // process a connection.
    if (rest.path == "/overlay")
        return {http_response_bytes(serve_page_request(target.substr(slash), std::nullopt), head_only)};
    if (rest.path != "/clip") return {http_response_bytes(text_response(404, "text/plain", "introuvable"), head_only)};
    const auto range = request.range ? std::optional<std::string_view>(*request.range) : std::nullopt;
    auto stream = std::make_shared<ClipStream>(
        stream_clip_request(file ? std::optional<std::string_view>(*file) : std::nullopt, range));
    const PageResponse& response = stream->response;
    // The announced length is the part of the body already read plus the bytes the stream still
    // has to deliver.
    LoopbackHttpServer::Answer answer{http_head_bytes(response, response.body.size() + stream->left)};
    if (head_only) return answer;
    answer.bytes += response.body;
    // The callback owns a share of the stream, so the stream lives as long as the callback does;
    // each call asks read_clip_piece for kClipPiece bytes.
    if (stream->left > 0)
        answer.more = [stream](std::string& piece) { return read_clip_piece(*stream, piece, kClipPiece); };
    return answer;
}

std::string make_listener_secret() {
    unsigned char bytes[16];
    // No secret is made from a failed generator; start turns the exception into its error text.
    if (RAND_bytes(bytes, sizeof bytes) != 1) throw std::runtime_error("générateur aléatoire indisponible");
    static const char digits[] = "0123456789abcdef";
    std::string secret;
    // Each random byte becomes two digits, high nibble first: 0xa7 gives a7, so 16 bytes make 32
    // digits.
    for (unsigned char b : bytes) {
        secret.push_back(digits[b >> 4]);
        secret.push_back(digits[b & 15]);
    }
    return secret;
}

std::unique_ptr<ClipHttpListener> ClipHttpListener::start(std::string& error) {
    std::string secret;
    try {
        secret = make_listener_secret();
    } catch (const std::exception& e) {
        error = e.what();
        return nullptr;
    }
    std::unique_ptr<ClipHttpListener> listener(new ClipHttpListener());
    auto server = LoopbackHttpServer::start(
        [secret](std::string_view head, bool complete) { return answer_clip_http(head, complete, secret); },
        kMaxHttpHead);
    if (!server) {
        error = server.error().text();
        return nullptr;
    }
    listener->server_ = std::move(*server);
    listener->base_ = "http://127.0.0.1:" + std::to_string(listener->server_->port()) + "/" + secret + "/";
    return listener;
}

ClipHttpListener::~ClipHttpListener() = default;

}  // namespace tarvo
