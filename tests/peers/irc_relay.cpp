/*
 * Relays chat lines to an IRC server over one TCP connection that is opened only when say() first
 * needs it, with a mutex around say(). Each say() drains waiting input so PINGs get answered and a
 * closed connection is noticed. It then connects and registers if needed, joins the channel once
 * and sends one PRIVMSG. connect() and the JOIN step block in wait_for() until the expected
 * numeric reply, an ERROR line, a refusal or the deadline. pending_ carries a partial line from
 * one read to the next, and disconnect() empties it together with the set of joined channels.
 */
#include "irc_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace tarvo::test {

namespace {

// The text stays on one line: CR and LF would start another command.
std::string one_line(std::string text) {
    for (char& c : text) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    return text;
}

}  // namespace

IrcRelay::IrcRelay(std::string host_port, std::string password, std::string nick)
    : password_(std::move(password)), nick_(std::move(nick)) {
    const size_t colon = host_port.rfind(':');
    host_ = host_port.substr(0, colon);
    if (colon != std::string::npos) port_ = static_cast<uint16_t>(std::atoi(host_port.c_str() + colon + 1));
}

IrcRelay::~IrcRelay() { disconnect(); }

// Also forgets the joined channels and any partial line, so a later connection starts clean and
// joins its channels again.
void IrcRelay::disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    pending_.clear();
    joined_.clear();
}

// Appends CRLF and loops because send may write only part of the buffer. MSG_NOSIGNAL turns a peer
// that has closed into a false return instead of SIGPIPE, and a zero-byte write also counts as
// failure.
bool IrcRelay::send(const std::string& line) {
    const std::string bytes = line + "\r\n";
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// The zero poll timeout means this never blocks: it returns true as soon as nothing is waiting.
// Whole lines other than PINGs are thrown away, leaving only a trailing partial line in pending_,
// and recv returning 0 means the server closed.
bool IrcRelay::drain() {
    for (;;) {
        pollfd p{fd_, POLLIN, 0};
        const int r = ::poll(&p, 1, 0);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return true;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) return false;
        pending_.append(buf, static_cast<size_t>(n));
        for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (line.rfind("PING ", 0) == 0 && !send("PONG " + one_line(line.substr(5)))) return false;
        }
    }
}

// Lines already buffered are handled before any read, then poll waits at most for the time left.
// The code must be the second word, so ":srv 001 me :hi" ends a wait for "001". A poll timeout or
// error goes back round the loop, where the deadline check ends the wait.
bool IrcRelay::wait_for(const std::string& code, std::chrono::milliseconds limit, std::string& error) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        for (size_t end; (end = pending_.find('\n')) != std::string::npos;) {
            std::string line = pending_.substr(0, end);
            pending_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            if (line.rfind("PING ", 0) == 0) {
                if (!send("PONG " + line.substr(5))) break;
                continue;
            }
            if (line.rfind("ERROR", 0) == 0) {
                error = line;
                return false;
            }
            const size_t space = line.find(' ');
            if (space != std::string::npos && line.compare(space + 1, code.size() + 1, code + " ") == 0) return true;
            // A refused nick or password ends the wait at once.
            if (space != std::string::npos && (line.compare(space + 1, 4, "433 ") == 0 || line.compare(space + 1, 4, "464 ") == 0)) {
                error = line;
                return false;
            }
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            error = "pas de réponse " + code + " du serveur IRC";
            return false;
        }
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
        char buf[4096];
        const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
        if (n <= 0) {
            error = "le serveur IRC a fermé la connexion";
            return false;
        }
        pending_.append(buf, static_cast<size_t>(n));
    }
}

bool IrcRelay::connect(std::string& error) {
    disconnect();
    // inet_pton with AF_INET parses no host names, so the host must be a numeric IPv4 address.
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port_);
    if (fd_ < 0 || ::inet_pton(AF_INET, host_.c_str(), &a.sin_addr) != 1 ||
        ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        error = "serveur IRC injoignable (" + host_ + ":" + std::to_string(port_) + ": " + std::strerror(errno) + ")";
        disconnect();
        return false;
    }
    std::string login;
    // PASS has to come before NICK and USER. send() adds the CRLF after the USER line, and 001 is
    // the IRC welcome reply that confirms registration.
    if (!password_.empty()) login += "PASS " + password_ + "\r\n";
    login += "NICK " + nick_ + "\r\nUSER " + nick_ + " 0 * :" + nick_;
    if (!send(login) || !wait_for("001", std::chrono::seconds(10), error)) {
        // wait_for fills in error itself, so an empty error here means the login could not be
        // sent.
        if (error.empty()) error = "envoi impossible au serveur IRC";
        disconnect();
        return false;
    }
    return true;
}

bool IrcRelay::say(const std::string& channel, const std::string& text, std::string& error) {
    std::lock_guard lock(mutex_);
    // There are two attempts. A failed JOIN or a failed PRIVMSG drops the connection, and the next
    // pass reconnects and joins again; a connection that drain finds closed is reopened within the
    // same attempt. 366 is the IRC reply that ends a join's names list.
    for (int attempt = 0; attempt < 2; ++attempt) {
        error.clear();
        if (fd_ >= 0 && !drain()) disconnect();
        if (fd_ < 0 && !connect(error)) return false;
        const std::string target = "#" + one_line(channel);
        if (!joined_.contains(target)) {
            if (!send("JOIN " + target) || !wait_for("366", std::chrono::seconds(10), error)) {
                disconnect();
                continue;
            }
            joined_.insert(target);
        }
        if (send("PRIVMSG " + target + " :" + one_line(text))) return true;
        disconnect();
    }
    if (error.empty()) error = "envoi impossible au serveur IRC";
    return false;
}

}  // namespace tarvo::test
