// The id of the running process.
#pragma once

#include <cstdint>

namespace tarvo {

uint32_t current_process_id();

}  // namespace tarvo
