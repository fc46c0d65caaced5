// A plain TCP connection for line protocols: name resolution (first address
// only), a connect with a time-out, a receive time-out that makes reads
// return so the caller can keep its own clock, and whole writes.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::platform {

class TcpStream {
public:
    enum class ReadStatus { Data, Timeout, Closed, Error };
    struct ReadResult {
        ReadStatus status = ReadStatus::Error;
        std::size_t size = 0;  // bytes read (Data)
        std::string error;     // the system's text (Error)
    };
    struct ConnectResult {
        std::unique_ptr<TcpStream> stream;
        bool no_address = false;  // the name resolved to no address at all
        std::string error;        // the system's text of any other failure
    };

    // Resolves the host, connects to its first address within the time-out.
    static ConnectResult connect(const std::string& host, uint16_t port, std::chrono::milliseconds timeout);

    ~TcpStream();
    TcpStream(const TcpStream&) = delete;
    TcpStream& operator=(const TcpStream&) = delete;

    // Reads then return Timeout after this long without data.
    std::optional<std::string> set_receive_timeout(std::chrono::milliseconds timeout);
    // Writes every byte; the system's text on failure.
    std::optional<std::string> write_all(std::string_view bytes);
    // One receive of up to `capacity` bytes; Closed when the peer closed.
    ReadResult read(char* buffer, std::size_t capacity);

private:
    explicit TcpStream(int fd) : fd_(fd) {}
    int fd_;
};

}  // namespace tarvo::platform
