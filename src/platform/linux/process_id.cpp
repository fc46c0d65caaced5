/*
 * Returns this process's id and real user id as unsigned 32-bit values.
 */
#include "platform/process_id.h"

#include <unistd.h>

namespace tarvo {

uint32_t current_process_id() { return static_cast<uint32_t>(::getpid()); }

uint32_t current_user_id() { return static_cast<uint32_t>(::getuid()); }

}  // namespace tarvo
