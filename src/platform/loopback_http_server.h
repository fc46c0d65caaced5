// A TCP listener on 127.0.0.1 that hands each connection's request head to
// a handler and sends back the answer it returns, then closes the connection.
// It costs a fixed number of threads and descriptors however many peers
// connect: one thread waits on every connection, a few run the handler, at
// most a few dozen connections stay open, and a request head must arrive
// within seconds. When a newcomer finds every place taken, a connection that
// has sent no whole request is ended first (the oldest), never one whose
// request is being answered.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "platform/result.h"

namespace tarvo {

class LoopbackHttpServer {
public:
    // Called on one of the server's worker threads with the bytes received up to and
    // including the first empty line ("\r\n\r\n"); `complete` is false when
    // the peer stopped, was too slow or sent more than `max_head` bytes first
    // (the handler then gets what arrived). A peer that leaves without
    // sending a byte is closed without calling it.
    struct Answer {
        std::string bytes;  // sent first
        // When set, called (on a worker thread) for the rest of the answer once `bytes` went out:
        // fills `piece` with the next bytes to send, or returns false when
        // the answer is over (done, or it cannot go on).
        std::function<bool(std::string& piece)> more = nullptr;
    };
    using Handler = std::function<Answer(std::string_view head, bool complete)>;

    // Listens on 127.0.0.1 on a free port; the error when the socket cannot
    // be made.
    static platform::Result<std::unique_ptr<LoopbackHttpServer>> start(Handler handler, size_t max_head);

    // Connections held open at most; the newcomer past them takes a place
    // as described above, or is ended itself.
    static constexpr size_t kMaxOpen = 64;

    // Stops listening and ends the connections still open (an answer being
    // sent is cut off), whatever their peers do.
    virtual ~LoopbackHttpServer() = default;
    virtual uint16_t port() const = 0;
};

}  // namespace tarvo
