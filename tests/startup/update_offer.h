// The program installed as its installer leaves it, and a version 1.9.0
// offered by the fake site's releases folder, whose program only notes how
// it was started: what the update tests of the whole program start from.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "fake_site.h"
#include "testkit/run_tool.h"
#include "testkit/testkit.h"

namespace tarvo::test {

struct UpdateOffer {
    std::filesystem::path root;     // the install: "app-1.7.1", the link "current", "tarvo-install.json"
    std::filesystem::path started;  // written whole by version 1.9.0 with its arguments when it starts
    // The package is sent only once this is raised: raised too when the
    // offer ends, so that the site's thread never waits past the test.
    std::shared_ptr<std::atomic<bool>> send = std::make_shared<std::atomic<bool>>(false);

    UpdateOffer() = default;
    UpdateOffer(const UpdateOffer&) = delete;
    UpdateOffer& operator=(const UpdateOffer&) = delete;
    ~UpdateOffer() { *send = true; }

    std::filesystem::path program() const { return root / "current" / "tarvostudio"; }
};

// Installs the program under `work`/install, makes version 1.9.0's package
// in `work` and has `site`'s feed offer it (TARVO_STUDIO_FEED set in `env`).
inline void offer_update(FakeSite& site, ScopedEnv& env, const std::filesystem::path& work, UpdateOffer& offer) {
    namespace fs = std::filesystem;
    offer.root = work / "install";
    fs::create_directories(offer.root / "app-1.7.1");
    const fs::path installed = offer.root / "app-1.7.1" / "tarvostudio";
    std::error_code ec;
    fs::create_hard_link(TARVO_STUDIO_PROGRAM, installed, ec);
    if (ec) {
        ASSERT_TRUE(fs::copy_file(TARVO_STUDIO_PROGRAM, installed));
    }
    fs::create_directory_symlink("app-1.7.1", offer.root / "current");
    write_file(offer.root / "tarvo-install.json", R"({"id":"TarvoStudio","channel":"linux","stagingId":""})");

    // Written whole under another name, then renamed: a test reads it as
    // soon as it is there.
    offer.started = work / "started-1.9.0";
    const fs::path release = work / "release";
    write_file(release / "tarvostudio", "#!/bin/sh\necho \"$*\" > " + shell_quote(offer.started.string() + ".part") +
                                            " && mv " + shell_quote(offer.started.string() + ".part") + " " +
                                            shell_quote(offer.started.string()) + "\n");
    fs::permissions(release / "tarvostudio", fs::perms::owner_all);
    const fs::path package_file = work / "TarvoStudio-1.9.0-full.tar.gz";
    ASSERT_EQ(run_tool("tar czf " + shell_quote(package_file.string()) + " -C " + shell_quote(release.string()) +
                       " tarvostudio 2>&1")
                  .exit_code,
              0);
    const std::string package = read_file(package_file);
    const std::string sha256 = run_tool("sha256sum " + shell_quote(package_file.string())).out.substr(0, 64);
    const std::string feed = "/wp-content/uploads/tarvo-studio/releases";
    site.reply("GET " + feed + "/releases.linux.json",
               FakeReply::json({{"Assets",
                                 {{{"PackageId", "TarvoStudio"},
                                   {"Version", "1.9.0"},
                                   {"Type", "Full"},
                                   {"FileName", package_file.filename().string()},
                                   {"SHA1", ""},
                                   {"SHA256", sha256},
                                   {"Size", package.size()},
                                   {"NotesMarkdown", ""},
                                   {"NotesHtml", ""}}}}}));
    site.handle("GET " + feed + "/" + package_file.filename().string(), [send = offer.send, package](const auto&) {
        wait_until([&] { return send->load(); }, std::chrono::seconds(300));
        return FakeReply::raw(200, package, "application/octet-stream");
    });
    env.set("TARVO_STUDIO_FEED", site.origin() + feed);
}

}  // namespace tarvo::test
