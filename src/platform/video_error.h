// The failure of one call into the display server, the scaler or the video
// codec, and a value that may be one.
#pragma once

#include <utility>
#include <variant>

#include "platform/platform_error.h"

namespace tarvo::platform {

using VideoError = PlatformError;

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
