/*
 * Turns a Wine process's command line into the Windows program it runs. wine_program takes the
 * first argument ending in ".exe", wine_unix_path turns it into a Linux path, and the part after
 * the last slash becomes the name. A drive letter other than Z: is resolved through the prefix's
 * dosdevices links, Z: maps straight onto the root, and a relative name is joined to the working
 * folder.
 */
#include "platform/linux/wine_exe.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace tarvo::platform {

namespace fs = std::filesystem;

namespace {

// Only ASCII capitals change, whatever the locale: adding 32 turns 'A' into 'a', and every other
// byte passes through unchanged.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c; }

bool ends_with_exe(std::string_view s) {
    if (s.size() < 4) return false;
    std::string tail(s.substr(s.size() - 4));
    std::transform(tail.begin(), tail.end(), tail.begin(), ascii_lower);
    return tail == ".exe";
}

std::string forward_slashes(std::string_view s) {
    std::string out(s);
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

std::string join(std::string_view base, std::string_view rest) {
    std::string out(base);
    while (!out.empty() && out.back() == '/') out.pop_back();
    std::string_view r = rest;
    while (!r.empty() && r.front() == '/') r.remove_prefix(1);
    out += '/';
    out += r;
    return out;
}

}  // namespace

bool is_wine_loader(std::string_view exe_name) {
    return exe_name == "wine" || exe_name == "wine64" || exe_name == "wine-preloader" ||
           exe_name == "wine64-preloader";
}

std::string wine_unix_path(std::string_view windows_path, std::string_view wine_prefix, std::string_view cwd) {
    std::string p = forward_slashes(windows_path);
    bool has_drive = p.size() >= 2 && p[1] == ':' &&
                     ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'));
    if (has_drive) {
        char drive = ascii_lower(p[0]);
        std::string rest = p.substr(2);
        if (drive == 'z') return join("/", rest);
        if (wine_prefix.empty()) return p;
        fs::path link = fs::path(std::string(wine_prefix)) / "dosdevices" / (std::string(1, drive) + ":");
        std::error_code ec;
        fs::path target = fs::read_symlink(link, ec);
        // When the link cannot be read, the path is still placed under the dosdevices entry
        // itself.
        if (ec) return join(link.string(), rest);
        // A relative target such as "../drive_c" is taken from the dosdevices folder, and
        // normalizing then turns it into <prefix>/drive_c.
        if (target.is_relative()) target = link.parent_path() / target;
        return join(target.lexically_normal().string(), rest);
    }
    if (!p.empty() && p.front() == '/') return p;
    if (cwd.empty()) return p;
    return join(cwd, p);
}

std::optional<WineProgram> wine_program(const std::vector<std::string>& argv, std::string_view wine_prefix,
                                        std::string_view cwd) {
    const std::string* exe = nullptr;
    for (const auto& arg : argv) {
        if (ends_with_exe(arg)) {
            exe = &arg;
            break;
        }
    }
    if (!exe) return std::nullopt;
    std::string path = wine_unix_path(*exe, wine_prefix, cwd);
    auto slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    if (name.empty()) return std::nullopt;
    return WineProgram{name, path};
}

}  // namespace tarvo::platform
