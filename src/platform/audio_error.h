// The failure of one call into the sound system or the audio codec.
#pragma once

#include "platform/platform_error.h"

namespace tarvo::platform {

using AudioError = PlatformError;

}  // namespace tarvo::platform
