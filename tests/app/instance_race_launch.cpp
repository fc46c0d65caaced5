// A launch of the program reduced to its single-instance step, for tests
// that start several launches at the same moment. It waits until its
// standard input ends (the test's starting gun), claims the instance as the
// program does and says "handed over" or "instance". The instance then
// writes "got {line}" for each of the first N requests (N, the first
// argument, 1 by default) and ends, leaving its socket file behind as an
// instance that ends does.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "base/sleeper.h"
#include "app/instance_guard.h"

int main(int argc, char** argv) {
    using namespace tarvo;
    ::alarm(60);  // a launch the test lost track of does not stay
    const int wanted = argc > 1 ? std::atoi(argv[1]) : 1;
    char c;
    while (::read(0, &c, 1) > 0) {
    }

    InstanceClaim claim = claim_single_instance(false, *real_sleeper());
    if (!claim.is_instance) {
        std::puts("handed over");
        return 0;
    }
    if (!claim.lock || !claim.show_socket) {
        std::puts("instance without its lock or socket");
        return 1;
    }
    std::puts("instance");
    std::fflush(stdout);
    for (int n = 0; n < wanted; ++n) {
        auto caller = claim.show_socket->next_request();
        std::printf("got %s\n", caller ? caller->line().c_str() : "nothing");
        std::fflush(stdout);
        if (caller) caller->answer();
    }
    return 0;
}
