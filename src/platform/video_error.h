// The failure of one call into the display server, the scaler or the video
// codec: the system's message for the code and the code itself. Its text is
// "message (0xXXXXXXXX)", or the code alone when there is no message.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <utility>
#include <variant>

namespace tarvo::platform {

struct VideoError {
    uint32_t code = 0;
    std::string message;

    std::string text() const {
        char hex[16];
        std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(code));
        if (message.empty()) return hex;
        return message + " (" + hex + ")";
    }
};

// A value or the VideoError that prevented it.
template <class T>
class VideoResult {
public:
    VideoResult(T value) : v_(std::in_place_index<0>, std::move(value)) {}
    VideoResult(VideoError error) : v_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() { return std::get<0>(v_); }
    const T& value() const { return std::get<0>(v_); }
    T& operator*() { return value(); }
    T* operator->() { return &value(); }
    const VideoError& error() const { return std::get<1>(v_); }

private:
    std::variant<T, VideoError> v_;
};

}  // namespace tarvo::platform
