// A hostile local peer of a loopback server, run as another user by the tests.
//
//   connection_flood idle PORT COUNT SECONDS
//     keeps COUNT connections open that send nothing; each one the server
//     ends is opened again at once.
//   connection_flood churn PORT MAX SECONDS
//     connects and closes again as fast as it can, at most MAX times.
//
// Prints "ready" once the flood is on (COUNT connections open, or the first
// thousand made), then, when its standard input closes or SECONDS have
// passed, the number of connections it made, and ends.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "testkit/loopback_fetch.h"

namespace {

using Clock = std::chrono::steady_clock;

uint16_t port = 0;

// A full accept queue holds a connect up: given up after a second, tried again later.
int open_one() { return tarvo::test::connect_to(port, 0, 1); }

bool input_closed() {
    pollfd p{0, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
}

void say(const std::string& line) {
    std::fputs((line + "\n").c_str(), stdout);
    std::fflush(stdout);
}

long idle(int count, Clock::time_point until) {
    rlimit lim{};
    getrlimit(RLIMIT_NOFILE, &lim);
    lim.rlim_cur = lim.rlim_max;
    setrlimit(RLIMIT_NOFILE, &lim);
    std::vector<pollfd> fds(static_cast<size_t>(count) + 1, pollfd{-1, POLLIN, 0});
    fds[0].fd = 0;
    long made = 0;
    bool ready = false;
    while (Clock::now() < until) {
        // Every place without a connection gets one.
        int open = 0;
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].fd < 0 && (fds[i].fd = open_one()) >= 0) ++made;
            if (fds[i].fd >= 0) ++open;
        }
        if (!ready && open == count) {
            ready = true;
            say("ready");
        }
        if (poll(fds.data(), fds.size(), 100) < 0) continue;
        if (fds[0].revents != 0) break;
        // A readable connection is one the server ended.
        for (size_t i = 1; i < fds.size(); ++i) {
            if (fds[i].fd >= 0 && fds[i].revents != 0) {
                close(fds[i].fd);
                fds[i].fd = -1;
            }
        }
    }
    for (size_t i = 1; i < fds.size(); ++i)
        if (fds[i].fd >= 0) close(fds[i].fd);
    return made;
}

long churn(long max, Clock::time_point until) {
    long made = 0;
    bool ready = false;
    while (made < max && Clock::now() < until) {
        const int fd = open_one();
        if (fd >= 0) {
            close(fd);
            ++made;
        }
        if (!ready && made >= 1000) {
            ready = true;
            say("ready");
        }
        if (made % 256 == 0 && input_closed()) break;
    }
    return made;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 5) return 2;
    const std::string mode = argv[1];
    port = static_cast<uint16_t>(std::atoi(argv[2]));
    const long amount = std::atol(argv[3]);
    const auto until = Clock::now() + std::chrono::seconds(std::atol(argv[4]));
    long made = 0;
    if (mode == "idle") {
        made = idle(static_cast<int>(amount), until);
    } else if (mode == "churn") {
        made = churn(amount, until);
    } else {
        return 2;
    }
    say(std::to_string(made));
    return 0;
}
