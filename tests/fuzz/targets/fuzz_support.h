// Helpers shared by the fuzz targets: a private scratch folder per process
// and a way to stop on an impossible result (a crash libFuzzer reports).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <unistd.h>

#include <nlohmann/json.hpp>

namespace tarvo::fuzz {

// A folder of its own for this process, emptied at exit by the OS's
// temporary-folder cleaning only: the targets keep it small.
inline const std::filesystem::path& scratch() {
    static const std::filesystem::path dir = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::filesystem::path base = tmp && *tmp ? tmp : "/tmp";
        auto d = base / ("tarvo-fuzz-" + std::to_string(::getpid()));
        std::filesystem::create_directories(d);
        std::atexit([] {
            std::error_code ec;
            std::filesystem::remove_all(scratch(), ec);
        });
        return d;
    }();
    return dir;
}

inline void write_file(const std::filesystem::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every folder the program finds through the environment (data folder and
// its log, clips base, XDG folders) points into the scratch folder, so no
// run touches the user's own files.
inline const bool kPrivateFolders = [] {
    const auto& dir = scratch();
    ::setenv("HOME", (dir / "home").c_str(), 1);
    ::setenv("USERPROFILE", (dir / "home").c_str(), 1);
    ::setenv("APPDATA", (dir / "data").c_str(), 1);
    ::setenv("XDG_DATA_HOME", (dir / "home/.local/share").c_str(), 1);
    ::setenv("XDG_CONFIG_HOME", (dir / "home/.config").c_str(), 1);
    ::setenv("TARVO_STUDIO_API", "http://127.0.0.1:9/api", 1);
    std::filesystem::create_directories(dir / "home");
    std::filesystem::create_directories(dir / "data");
    return true;
}();

// Stops the run with a message: the parser broke a promise of its own.
[[noreturn]] inline void broken(const char* what) {
    std::fprintf(stderr, "broken promise: %s\n", what);
    std::abort();
}

inline void check(bool ok, const char* what) {
    if (!ok) broken(what);
}

// The text up to the first newline (all of it without one); `rest` keeps
// what follows the newline.
inline std::string_view take_line(std::string_view& rest) {
    const size_t lf = rest.find('\n');
    const std::string_view line = rest.substr(0, lf);
    rest = lf == std::string_view::npos ? std::string_view{} : rest.substr(lf + 1);
    return line;
}

// How many arrays and objects a value has one inside the other (0 for a
// scalar). Only for values the program has read, which stay within its limit.
inline size_t json_depth(const nlohmann::json& value) {
    if (!value.is_structured()) return 0;
    size_t inner = 0;
    for (const auto& item : value) inner = std::max(inner, json_depth(item));
    return inner + 1;
}

inline std::string_view as_text(const uint8_t* data, size_t size) {
    return {reinterpret_cast<const char*>(data), size};
}

}  // namespace tarvo::fuzz
