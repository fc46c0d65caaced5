/*
 * Implements the shared test helpers. ScopedEnv remembers each variable's value before its first
 * change and puts it back on destruction. TempDir makes a unique folder and force-removes it.
 * TempHomeTest points HOME, the data folder and the XDG variables into its TempDir.
 * process_clips_folder resolves the clips folder once, under a static home of its own.
 */
#include "testkit/testkit.h"

#include "core/paths.h"

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace tarvo::test {

namespace fs = std::filesystem;

ScopedEnv::~ScopedEnv() {
    for (auto& [name, value] : saved_) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

void ScopedEnv::set(const std::string& name, std::optional<std::string> value) {
    // Only the first set of a name records the old value, so repeated sets still restore what the
    // variable was before the scope began.
    if (!saved_.count(name)) {
        const char* old = std::getenv(name.c_str());
        saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
    }
    if (value) ::setenv(name.c_str(), value->c_str(), 1);
    else ::unsetenv(name.c_str());
}

TempDir::TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "tarvo-test.XXXXXX").string();
    char* made = ::mkdtemp(tmpl.data());
    // If mkdtemp fails, path_ holds the template with its XXXXXX unreplaced.
    path_ = made ? fs::path(made) : fs::path(tmpl);
}

TempDir::~TempDir() {
    std::error_code ec;
    // Give back write rights that a test took away, so everything is removed.
    for (auto it = fs::recursive_directory_iterator(path_, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        // Errors land in ec rather than throwing, so cleanup never aborts the destructor.
        fs::permissions(it->path(), fs::perms::owner_all, fs::perm_options::add, ec);
    }
    fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
    fs::remove_all(path_, ec);
}

// tmp_ is declared before env_, so env_ restores the variables before tmp_ deletes the folder.
TempHomeTest::TempHomeTest() {
    fs::create_directories(home());
    fs::create_directories(data_parent());
    env_.set("HOME", home().string());
    env_.set("TARVO_STUDIO_DATA_DIR", data().string());
    env_.set("APPDATA", std::nullopt);
    env_.set("USERPROFILE", std::nullopt);
    env_.set("XDG_CONFIG_HOME", (home() / ".config").string());
    env_.set("XDG_DATA_HOME", (home() / ".local" / "share").string());
}

const fs::path& process_clips_folder() {
    static TempDir dir;
    // The lambda runs once; its ScopedEnv restores the variables when it returns, so only
    // clips_folder() sees the fake home.
    static const fs::path folder = [] {
        const fs::path home = dir.path() / "home";
        fs::create_directories(home);
        ScopedEnv env;
        env.set("HOME", home.string());
        env.set("USERPROFILE", std::nullopt);
        env.set("XDG_CONFIG_HOME", (home / ".config").string());
        env.set("XDG_VIDEOS_DIR", std::nullopt);
        fs::path f = clips_folder();
        fs::create_directories(f);
        return f;
    }();
    return folder;
}

bool peers_expected() {
    const char* v = std::getenv("TARVO_TEST_PEERS");
    // Only the exact value "1" counts; unset or any other value means the test was run by hand.
    return v && std::string(v) == "1";
}

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void write_file(const fs::path& p, const std::string& content) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
}

}  // namespace tarvo::test
