// The chat list that the page polls.
#pragma once

#include <string>

namespace tarvo {

// Compact JSON {"channel": main channel, "connected": bool, "msgs": [...]}
// of the chat block, oldest message first.
std::string chat_list_json();

}  // namespace tarvo
