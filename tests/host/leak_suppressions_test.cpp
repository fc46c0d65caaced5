// Leak checking in the host tests: fontconfig keeps its configuration and
// font caches for the life of the process (Pango never hands them back), so
// those allocations are not leaks of ours.
extern "C" const char* __lsan_default_suppressions() {
    return "leak:libfontconfig.so\n";
}
