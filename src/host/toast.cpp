/*
 * Shows one desktop toast titled "Tarvo Studio" and ignores whether it appeared.
 */
#include "host/toast.h"

#include "platform/desktop_toast.h"

namespace tarvo {

void toast_thread(std::string text) { (void)platform::show_desktop_toast("Tarvo Studio", text); }

}  // namespace tarvo
