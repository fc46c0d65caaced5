// The body of a toast thread: one desktop notification titled "Tarvo Studio".
#pragma once

#include <string>

namespace tarvo {

// Shows the text as one silent desktop notification titled "Tarvo Studio",
// exactly as given (no trimming, no length limit). Whether it was shown is
// not reported: a desktop without notifications simply shows nothing.
void toast_thread(std::string text);

}  // namespace tarvo
