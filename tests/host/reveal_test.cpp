/*
 * Checks how reveal_in_explorer shows a file. With a mock org.freedesktop.FileManager1 service on
 * the session bus, it must call ShowItems once with a single percent-encoded file URI. With that
 * bus name held away, it must open the containing folder through the desktop's default
 * inode/directory handler instead.
 */
#include "host/reveal.h"

#include <gtest/gtest.h>

#include "testkit/dbus_mock.h"

namespace tarvo {
namespace {

// Gathers the URI array of every recorded ShowItems call, one inner vector per call, so a test can
// check both the call count and what each call carried.
std::vector<std::vector<std::string>> shown_items(test::DBusMock& mock) {
    std::vector<std::vector<std::string>> out;
    for (GVariant* call : mock.calls("ShowItems")) {
        GVariant* uris = g_variant_get_child_value(call, 0);
        std::vector<std::string> list;
        for (gsize i = 0; i < g_variant_n_children(uris); ++i) {
            const gchar* s = nullptr;
            // The "&s" format gives a pointer into uris rather than a copy, so it is copied into a
            // std::string before uris is unreffed.
            g_variant_get_child(uris, i, "&s", &s);
            list.push_back(s);
        }
        out.push_back(list);
        g_variant_unref(uris);
        g_variant_unref(call);
    }
    return out;
}

TEST(Reveal, FileManagerGetsTheFileUri) {
    TARVO_REQUIRE_PEER(test::session_bus_present(), "bus de session D-Bus");
    test::DBusMock mock("org.freedesktop.FileManager1", "/org/freedesktop/FileManager1",
                        {"org.freedesktop.FileManager1", "/org/freedesktop/FileManager1", "org.freedesktop.FileManager1"});
    TARVO_REQUIRE_PEER(mock.ready(), "python3-dbusmock (gestionnaire de fichiers)");
    ASSERT_TRUE(mock.add_method("org.freedesktop.FileManager1", "ShowItems", "ass", "", ""));

    // Spaces, quotes and shell characters stay data: one URI, percent-encoded.
    reveal_in_explorer("/home/joueur/Vidéos/Tarvo Studio/Skarnel \"1\" $(x);& 2026.mp4");
    // The call reaches the mock asynchronously, so the test polls until one is recorded before
    // counting.
    ASSERT_TRUE(test::wait_until([&] { return !shown_items(mock).empty(); }));
    auto calls = shown_items(mock);
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 1u);
    // Traced: é becomes its UTF-8 bytes %C3%A9, spaces become %20, quotes %22 and ; becomes %3B,
    // while $, the parentheses and & stay literal.
    EXPECT_EQ(calls[0][0],
              "file:///home/joueur/Vid%C3%A9os/Tarvo%20Studio/Skarnel%20%221%22%20$(x)%3B&%202026.mp4");
}

TEST(Reveal, WithoutFileManagerTheFolderOpensWithTheDefaultHandler) {
    TARVO_REQUIRE_PEER(test::session_bus_present(), "bus de session D-Bus");
    test::BusNameLock lock("org.freedesktop.FileManager1");  // no file manager on the bus meanwhile
    test::TempDir tmp;
    // A folder handler of the desktop that records what it was asked to open.
    std::filesystem::create_directories(tmp / "data/applications");
    std::filesystem::create_directories(tmp / "config");
    std::filesystem::create_directories(tmp / "clips dir");
    const auto record = tmp / "opened.txt";
    // The script writes a .tmp file and renames it, so the record appears whole and the polling
    // below never reads a half-written file.
    test::write_file(tmp / "handler.sh", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + record.string() + ".tmp' && mv '" +
                                             record.string() + ".tmp' '" + record.string() + "'\n");
    std::filesystem::permissions(tmp / "handler.sh", std::filesystem::perms::owner_all);
    test::write_file(tmp / "data/applications/tarvo-test-folders.desktop",
                     "[Desktop Entry]\nType=Application\nName=Dossiers\nExec=" + (tmp / "handler.sh").string() +
                         " %u\nMimeType=inode/directory;\n");
    // This makes the test entry the default for inode/directory, and %u in its Exec line passes
    // the target as one argument.
    test::write_file(tmp / "config/mimeapps.list", "[Default Applications]\ninode/directory=tarvo-test-folders.desktop\n");
    test::ScopedEnv env;
    env.set("XDG_DATA_HOME", (tmp / "data").string());
    env.set("XDG_CONFIG_HOME", (tmp / "config").string());
    // Pointing XDG_DATA_DIRS at the temporary tree hides the system's own folder handlers, so only
    // the test entry can be picked.
    env.set("XDG_DATA_DIRS", (tmp / "data").string());

    reveal_in_explorer((tmp / "clips dir/Skarnel 2026.mp4").string());
    ASSERT_TRUE(test::wait_until([&] { return std::filesystem::exists(record); }, std::chrono::seconds(10)))
        << "the folder handler was not started";
    std::string opened = test::read_file(record);
    std::string folder = (tmp / "clips dir").string();
    // The handler gets the folder as one argument (a path or its file URI).
    EXPECT_TRUE(opened == folder + "\n" || opened.find("clips%20dir") != std::string::npos) << opened;
}

}  // namespace
}  // namespace tarvo
