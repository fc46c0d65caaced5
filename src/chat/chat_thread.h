// Starting the chat client's one thread.
#pragma once

namespace tarvo {

// Starts the chat thread detached; false when it could not be created.
// Called by the chat ring with its lock held.
bool launch_chat_thread();

}  // namespace tarvo
