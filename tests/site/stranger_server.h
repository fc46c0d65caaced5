// An HTTP server of another program on a port of 127.0.0.1 that the system
// chooses, set up as cpp-httplib sets up its servers by default: with
// SO_REUSEPORT, so that a second server that sets it too binds the same port
// and shares its connections. Every GET gets its own page, kStrangerPage.
#pragma once

#include <sys/socket.h>

#include <thread>

#include <httplib.h>

#include "fake_site.h"

namespace tarvo::test {

inline constexpr const char* kStrangerPage = "<p>Un autre programme répond ici.</p>";

class StrangerServer {
public:
    StrangerServer() {
        server_.set_socket_options([](socket_t sock) {
            int yes = 1;
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
            ::setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof yes);
        });
        server_.Get(".*", [](const httplib::Request&, httplib::Response& res) {
            res.set_content(kStrangerPage, "text/html; charset=utf-8");
        });
        port_ = server_.bind_to_any_port("127.0.0.1");
        if (port_ <= 0) return;
        thread_ = serve_after_bind(server_);
    }
    ~StrangerServer() {
        server_.stop();
        if (thread_.joinable()) thread_.join();
    }
    StrangerServer(const StrangerServer&) = delete;
    StrangerServer& operator=(const StrangerServer&) = delete;

    // 0 when it could not listen.
    int port() const { return port_ > 0 ? port_ : 0; }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

}  // namespace tarvo::test
