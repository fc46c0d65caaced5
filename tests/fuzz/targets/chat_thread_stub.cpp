// The fuzz targets never reach Twitch: the chat thread counts as started
// without connecting anywhere.
#include "chat/chat_thread.h"

namespace tarvo {

bool launch_chat_thread() { return true; }

}  // namespace tarvo
