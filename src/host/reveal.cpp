/*
 * Passes the path straight to the platform's reveal_file, unchecked.
 */
#include "host/reveal.h"

#include "platform/reveal_file.h"

namespace tarvo {

void reveal_in_explorer(std::string_view path) { platform::reveal_file(path); }

}  // namespace tarvo
