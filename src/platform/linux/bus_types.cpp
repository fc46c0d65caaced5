// GLib registers a type on its first use. Registering GDBusConnection adds
// interfaces to it under the class-initialisation lock, while a class being
// initialised on another thread (the Secret Service proxy, whose parent
// class names the connection type) holds that lock and waits for the
// connection type's one-time registration: neither goes on. The types are
// registered here, and the Secret Service class initialised, on one thread.
#include "platform/bus_types.h"

#include <initializer_list>

#include <gio/gio.h>
#include <libsecret/secret.h>

namespace tarvo::platform {

void prepare_bus_types() {
    g_type_ensure(G_TYPE_DBUS_CONNECTION);
    g_type_ensure(G_TYPE_DBUS_PROXY);
    g_type_ensure(G_TYPE_DBUS_MESSAGE);
    g_type_ensure(G_TYPE_DBUS_OBJECT_MANAGER_CLIENT);
    for (GType type : {SECRET_TYPE_SERVICE, SECRET_TYPE_COLLECTION, SECRET_TYPE_ITEM, SECRET_TYPE_PROMPT})
        g_type_class_unref(g_type_class_ref(type));
}

}  // namespace tarvo::platform
