#include "chat/chat_list.h"

#include <nlohmann/json.hpp>

namespace tarvo {

// No chat client runs yet in this build: the chat block is always the empty
// one, with no channel and no connection.
std::string chat_list_json() {
    nlohmann::json body = {{"channel", ""}, {"connected", false}, {"msgs", nlohmann::json::array()}};
    return body.dump();
}

}  // namespace tarvo
