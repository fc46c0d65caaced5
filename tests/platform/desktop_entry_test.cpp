/*
 * Tests writing and reading the Exec line of a desktop entry. Each awkward path is quoted by
 * desktop_exec_value and must come back as exactly one argument, both from parse_desktop_exec and
 * from GLib's own key-file and shell parsing. desktop_entry_starts_program must accept an entry
 * only when it is a visible Application with a non-empty Exec.
 */
#include "platform/linux/desktop_entry.h"

#include <glib.h>

#include <gtest/gtest.h>

namespace tarvo {
namespace {

using platform::desktop_entry_starts_program;
using platform::desktop_entry_text;
using platform::desktop_exec_value;
using platform::parse_desktop_exec;

// Paths with spaces, quotes, non-ASCII letters, shell substitutions, percent field codes,
// backslashes, shell metacharacters and a leading space.
const std::vector<std::string> kAwkwardPaths = {
    "/usr/bin/tarvostudio",
    "/opt/Tarvo Studio/tarvo studio",
    "/home/zoé/\"quoted\"/it's/app",
    "/home/u/$HOME/$(rm -rf ~)/`id`/app",
    "/home/u/100%/%f %u %%/app",
    "/home/u/back\\slash\\\\double\\/app\\",
    "/home/u/semi;colon|pipe&amp>gt<lt*star?q#hash~tilde(par)/app",
    " /leading space",
};

// GLib's reading of an Exec key: string escapes, %% expanded, then shell quoting.
std::vector<std::string> glib_argv(const std::string& entry) {
    GKeyFile* kf = g_key_file_new();
    std::vector<std::string> out;
    if (g_key_file_load_from_data(kf, entry.data(), entry.size(), G_KEY_FILE_NONE, nullptr)) {
        gchar* exec = g_key_file_get_string(kf, "Desktop Entry", "Exec", nullptr);
        std::string expanded;
        for (const char* p = exec; p && *p; ++p) {
            expanded += *p;
            // Collapses each %% to one % and leaves other percent codes alone, so "100%%" becomes
            // "100%".
            if (*p == '%' && p[1] == '%') ++p;
        }
        gchar** argv = nullptr;
        // If GLib cannot parse the line, the vector stays empty and cannot match a one-path list.
        if (g_shell_parse_argv(expanded.c_str(), nullptr, &argv, nullptr)) {
            for (gchar** a = argv; *a; ++a) out.emplace_back(*a);
            g_strfreev(argv);
        }
        g_free(exec);
    }
    g_key_file_free(kf);
    return out;
}

TEST(DesktopEntry, AwkwardPathsRunExactlyThatProgram) {
    for (const auto& path : kAwkwardPaths) {
        SCOPED_TRACE(path);
        // Each path must survive three readers: this code's own parser, GLib's, and the entry
        // check.
        const std::string value = desktop_exec_value({path});
        EXPECT_EQ(parse_desktop_exec(value), std::vector<std::string>{path});
        const std::string entry = desktop_entry_text("Tarvo Studio", {path});
        EXPECT_EQ(glib_argv(entry), std::vector<std::string>{path});
        EXPECT_TRUE(desktop_entry_starts_program(entry));
    }
    // Every argument is quoted, and a backslash is doubled twice, once for Exec quoting and once
    // for the key file's string escapes.
    EXPECT_EQ(desktop_exec_value({"/a b/c\\d", "--restart"}), R"("/a b/c\\\\d" "--restart")");
    // A dollar sign gets an escaping backslash (doubled by the key file) and a percent sign is
    // doubled.
    EXPECT_EQ(desktop_exec_value({"/a/$x/100%"}), R"("/a/\\$x/100%%")");
}

TEST(DesktopEntry, ExecValuesAsOthersWriteThem) {
    using V = std::vector<std::string>;
    EXPECT_EQ(parse_desktop_exec("tarvostudio --restart"), (V{"tarvostudio", "--restart"}));
    // Runs of spaces separate words and are otherwise dropped; quotes group a path that holds
    // spaces.
    EXPECT_EQ(parse_desktop_exec("  \"/opt/a b/x\"   y "), (V{"/opt/a b/x", "y"}));
    // An unterminated quote or a value with no words gives no result at all.
    EXPECT_FALSE(parse_desktop_exec("\"/opt/unterminated"));
    EXPECT_FALSE(parse_desktop_exec(""));
    EXPECT_FALSE(parse_desktop_exec("   "));
}

TEST(DesktopEntry, OnlyVisibleApplicationsWithExecStart) {
    const struct {
        const char* text;
        bool starts;
    } cases[] = {
        {"[Desktop Entry]\nType=Application\nName=X\nExec=\"C:\\\\old\\\\path.exe\"\n", true},
        {"# comment\n[Desktop Entry]\nName=X\nType = Application\nExec=/bin/x\n[Desktop Action y]\nExec=\n", true},
        {"[Desktop Entry]\nType=Link\nName=X\nURL=https://x\nExec=/bin/x\n", false},
        {"[Desktop Entry]\nType=Application\nName=X\n", false},
        {"[Desktop Entry]\nType=Application\nName=X\nExec=\n", false},
        {"[Desktop Entry]\nType=Application\nName=X\nExec=/bin/x\nHidden=true\n", false},
        {"[Other]\nType=Application\nExec=/bin/x\n", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(desktop_entry_starts_program(c.text), c.starts) << c.text;
}

}  // namespace
}  // namespace tarvo
