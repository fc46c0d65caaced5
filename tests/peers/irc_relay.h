// What the community site does with a chat line the program hands it: it says
// the line in the streamer's channel on an IRC server, under the streamer's
// own name, over one connection that it keeps (registered once, joined to
// each channel once, PINGs answered before each line).
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <set>
#include <string>

namespace tarvo::test {

class IrcRelay {
public:
    // The server at host:port, logging in with `password` (none when empty)
    // as `nick`.
    IrcRelay(std::string host_port, std::string password, std::string nick);
    ~IrcRelay();
    IrcRelay(const IrcRelay&) = delete;
    IrcRelay& operator=(const IrcRelay&) = delete;

    // Says the text in #channel; false (with the reason in `error`) when the
    // server cannot be reached or does not register the nick. A connection
    // the server dropped meanwhile is made again once.
    bool say(const std::string& channel, const std::string& text, std::string& error);

private:
    bool connect(std::string& error);
    void disconnect();
    // Reads what is waiting, answering PINGs; false when the server closed.
    bool drain();
    // Reads lines until one has `code` as its second word, or the time runs out.
    bool wait_for(const std::string& code, std::chrono::milliseconds limit, std::string& error);
    bool send(const std::string& line);

    std::string host_;
    uint16_t port_ = 0;
    std::string password_;
    std::string nick_;
    std::mutex mutex_;
    int fd_ = -1;
    std::string pending_;  // bytes read and not yet a whole line
    std::set<std::string> joined_;
};

}  // namespace tarvo::test
