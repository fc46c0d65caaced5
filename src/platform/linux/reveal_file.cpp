// The file manager's D-Bus interface (org.freedesktop.FileManager1.ShowItems)
// with the file's URI; the folder through GIO's default handler otherwise.
// Runs on a thread of its own so the caller never waits for the desktop.
#include "platform/reveal_file.h"

#include "platform/open_url.h"

#include <filesystem>
#include <string>
#include <thread>

#include <gio/gio.h>

namespace tarvo::platform {

namespace {

std::string file_uri(const std::filesystem::path& p) {
    gchar* uri = g_filename_to_uri(p.c_str(), nullptr, nullptr);
    if (!uri) return {};
    std::string out(uri);
    g_free(uri);
    return out;
}

bool show_items(const std::string& uri) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
    if (!bus) return false;
    const gchar* uris[] = {uri.c_str(), nullptr};
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(
        bus, "org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1",
        "ShowItems", g_variant_new("(^ass)", uris, ""), nullptr, G_DBUS_CALL_FLAGS_NONE, 10000, nullptr, &error);
    g_object_unref(bus);
    if (error) g_error_free(error);
    if (!reply) return false;
    g_variant_unref(reply);
    return true;
}

void open_folder(const std::filesystem::path& folder) {
    std::string uri = file_uri(folder);
    if (!uri.empty()) launch_default_uri(uri);
}

}  // namespace

void reveal_file(std::string_view path) {
    std::error_code ec;
    std::filesystem::path p = std::filesystem::absolute(std::filesystem::path(path), ec);
    if (ec || p.empty()) return;
    std::thread([p] {
        std::string uri = file_uri(p);
        if (!uri.empty() && show_items(uri)) return;
        open_folder(p.parent_path());
    }).detach();
}

}  // namespace tarvo::platform
