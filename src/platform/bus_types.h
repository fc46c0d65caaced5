// The toolkit's message-bus types, made ready once for the process.
#pragma once

namespace tarvo::platform {

// Two threads whose first uses of the session bus meet (the tray connecting
// on the UI thread, the keyring asked on a worker) can deadlock inside the
// toolkit's type registration. Called on the main thread before any other
// thread of the program starts, it registers those types at once so that no
// later first use registers them again. Cheap; calling it again does nothing.
void prepare_bus_types();

}  // namespace tarvo::platform
