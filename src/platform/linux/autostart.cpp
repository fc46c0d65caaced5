// XDG autostart: $XDG_CONFIG_HOME/autostart/<id>.desktop (default ~/.config).
#include "platform/autostart.h"

#include <cstdlib>
#include <string>
#include <system_error>

#include "platform/file_read.h"
#include "platform/file_replace.h"
#include "platform/linux/desktop_entry.h"

namespace tarvo::platform {

namespace fs = std::filesystem;

namespace {

// The XDG variable counts only when it holds an absolute path (a relative "cfg" is ignored);
// otherwise HOME/.config is used, and nothing when HOME is unset or empty.
std::optional<fs::path> autostart_folder() {
    if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x == '/') return fs::path(x) / "autostart";
    if (const char* h = std::getenv("HOME"); h && *h) return fs::path(h) / ".config" / "autostart";
    return std::nullopt;
}

// For id "app" this gives <folder>/app.desktop; the id is taken as given.
std::optional<fs::path> entry_path(std::string_view id) {
    auto folder = autostart_folder();
    if (!folder) return std::nullopt;
    return *folder / (std::string(id) + ".desktop");
}

}  // namespace

bool autostart_entry_present(std::string_view id) {
    auto path = entry_path(id);
    if (!path) return false;
    // A file that cannot be read, or that the desktop entry check rejects, counts as no entry.
    auto text = read_whole_file(*path);
    return text && desktop_entry_starts_program(*text);
}

bool write_autostart_entry(std::string_view id, std::string_view name, const fs::path& exe) {
    auto path = entry_path(id);
    if (!path) return false;
    std::error_code ec;
    // A failure here is not reported itself: replace_file then fails and yields false.
    fs::create_directories(path->parent_path(), ec);
    // The temporary name does not end in ".desktop": the session never reads it.
    fs::path temp = path->parent_path() / ("." + std::string(id) + ".desktop.tmp");
    using fs::perms;
    // Mode 0644, unlike replace_file's owner-only default.
    return replace_file(*path, temp, desktop_entry_text(name, {exe.string()}),
                        perms::owner_read | perms::owner_write | perms::group_read | perms::others_read)
        .ok();
}

bool remove_autostart_entry(std::string_view id) {
    auto path = entry_path(id);
    // Without a folder there can be no entry, so removal counts as done.
    if (!path) return true;
    std::error_code ec;
    // Removing a missing file sets no error, so an absent entry also gives true.
    fs::remove(*path, ec);
    return !ec;
}

std::optional<fs::path> current_executable() {
    std::error_code ec;
    // The kernel's link to the running program's file; an unreadable or empty target gives
    // nothing.
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    return exe;
}

}  // namespace tarvo::platform
