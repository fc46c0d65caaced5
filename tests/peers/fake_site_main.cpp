// tarvo-fake-site [--port N] [--https CERT KEY] [--uploads DIR] [--rtmp URL]
// [--key KEY] [--irc HOST:PORT [--irc-password PASS]] [--run-token TOKEN]:
// serves the fake community site with its default replies until
// interrupted, and prints the API base address to give the program in
// TARVO_STUDIO_API. Pairing completes once its login page is opened; a live
// start hands out the RTMP address and stream key given here; a chat line
// sent through the site is said on the IRC server given here; "GET /run-token"
// answers the token given here. A port that another program holds is an error.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <string>

#include "fake_site.h"

int main(int argc, char** argv) {
    tarvo::test::FakeSite::Options options;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--port" && i + 1 < argc) {
            options.port = std::atoi(argv[++i]);
        } else if (a == "--https" && i + 2 < argc) {
            options.cert_file = argv[++i];
            options.key_file = argv[++i];
        } else if (a == "--uploads" && i + 1 < argc) {
            options.upload_dir = argv[++i];
        } else if (a == "--rtmp" && i + 1 < argc) {
            options.rtmp = argv[++i];
        } else if (a == "--key" && i + 1 < argc) {
            options.stream_key = argv[++i];
        } else if (a == "--irc" && i + 1 < argc) {
            options.irc = argv[++i];
        } else if (a == "--irc-password" && i + 1 < argc) {
            options.irc_password = argv[++i];
        } else if (a == "--run-token" && i + 1 < argc) {
            options.run_token = argv[++i];
        } else {
            std::cerr << "usage: tarvo-fake-site [--port N] [--https CERT KEY] [--uploads DIR] [--rtmp URL] [--key "
                         "KEY] [--irc HOST:PORT] [--irc-password PASS] [--run-token TOKEN]\n";
            return 2;
        }
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGINT);
    sigaddset(&signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);

    tarvo::test::FakeSite site(options);
    if (!site.running()) {
        std::cerr << "tarvo-fake-site: cannot listen\n";
        return 1;
    }
    std::cout << "TARVO_STUDIO_API=" << site.api_base() << std::endl;
    int received = 0;
    sigwait(&signals, &received);
    for (const auto& r : site.requests()) std::cerr << r.method << ' ' << r.path << (r.query.empty() ? "" : "?" + r.query) << '\n';
    return 0;
}
