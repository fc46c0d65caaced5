// Leak checking in the host tests: the toolkits (fontconfig, Pango, GTK,
// WebKitGTK, GLib, D-Bus...) keep process-lifetime allocations that they never
// hand back, so those are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig\nleak:libgtk-3\nleak:libgdk-3\nleak:libwebkit2gtk\nleak:libjavascriptcoregtk\n"
           "leak:libglib-2.0\nleak:libgobject-2.0\nleak:libgio-2.0\nleak:libpango\nleak:libcairo\n"
           "leak:libharfbuzz\nleak:libsoup\nleak:libEGL\nleak:libepoxy\nleak:libX11\nleak:libatk\n"
           "leak:libgdk_pixbuf\nleak:libgmodule\nleak:librsvg\nleak:libxkbcommon\nleak:libwayland\n"
           "leak:libdbus-1\nleak:libatk-bridge\nleak:libatspi\n";
}
