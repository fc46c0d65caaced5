// The ids of the running process: its own, and the real user's it runs for.
#pragma once

#include <cstdint>

namespace tarvo {

uint32_t current_process_id();
uint32_t current_user_id();

}  // namespace tarvo
