// The loopback HTTP listener through which the page's video players read
// clip files (the web view's media player does not take the page's own
// scheme) and the clip list's cards get their pictures. It answers only GET
// and HEAD of "/{secret}/clip?f=..." with the clip server's replies and of
// "/{secret}/picture?f=..." with the card pictures, and of
// "/{secret}/overlay?f=..." with the studio's overlay images; the secret is made afresh
// at each start so that no other local program can read clips through it.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "library/page_response.h"
#include "platform/loopback_http_server.h"

namespace tarvo {

// The answer, as bytes on the wire, to one request head received by the
// listener whose secret is `secret`. `complete` is false when the head did
// not arrive whole. A clip's body follows its head piece by piece, read from
// the file while it is sent; a range is answered to its end, however long.
LoopbackHttpServer::Answer answer_clip_http(std::string_view head, bool complete, std::string_view secret);

// The head of an HTTP/1.1 answer: its status line, its headers with
// "content-length" = `content_length` and "connection: close".
std::string http_head_bytes(const PageResponse& response, uint64_t content_length);

// An HTTP/1.1 answer with Content-Length and "Connection: close"; without
// the body for HEAD.
std::string http_response_bytes(const PageResponse& response, bool head_only);

// A new secret: 32 lower-case hexadecimal digits from 16 random bytes.
std::string make_listener_secret();

class ClipHttpListener {
public:
    // Starts listening on 127.0.0.1; nullptr with `error` set on failure.
    static std::unique_ptr<ClipHttpListener> start(std::string& error);
    ~ClipHttpListener();

    // "http://127.0.0.1:{port}/{secret}/", the base of the players' addresses.
    const std::string& media_base() const { return base_; }

private:
    ClipHttpListener() = default;
    std::unique_ptr<LoopbackHttpServer> server_;
    std::string base_;
};

}  // namespace tarvo
