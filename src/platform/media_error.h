// The failure of one call into the MP4 muxer or demuxer. It has the form of
// the audio codec's errors (the same libraries report both): the system's
// message for the code and the code, "message (0xXXXXXXXX)".
#pragma once

#include "platform/audio_error.h"

namespace tarvo::platform {

using MediaError = AudioError;

}  // namespace tarvo::platform
