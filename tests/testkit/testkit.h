// Helpers shared by the tests: a fresh temporary home for each test and
// environment variables restored at the end of a scope.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

namespace tarvo::test {

// Sets (or with nullopt unsets) an environment variable until the end of the scope.
class ScopedEnv {
public:
    ScopedEnv() = default;
    ScopedEnv(const std::string& name, std::optional<std::string> value) { set(name, std::move(value)); }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;
    ~ScopedEnv();
    void set(const std::string& name, std::optional<std::string> value);

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// A temporary folder, removed with everything in it at the end of the scope.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }
    std::filesystem::path operator/(const std::string& p) const { return path_ / p; }

private:
    std::filesystem::path path_;
};

// A fixture whose test runs with HOME, the data folder and the XDG folders
// pointing into a fresh temporary folder:
//   home()          = tmp/home (HOME)
//   data()          = tmp/data/TarvoStudio (TARVO_STUDIO_DATA_DIR, so data_dir())
//   data_parent()   = tmp/data, where the previous product's folder lies
//   XDG_CONFIG_HOME = tmp/home/.config, XDG_DATA_HOME = tmp/home/.local/share
// APPDATA and USERPROFILE are unset, so the runner's own never leak in.
class TempHomeTest : public ::testing::Test {
protected:
    TempHomeTest();
    std::filesystem::path home() const { return tmp_.path() / "home"; }
    std::filesystem::path data_parent() const { return tmp_.path() / "data"; }
    std::filesystem::path data() const { return data_parent() / "TarvoStudio"; }
    TempDir tmp_;
    ScopedEnv env_;
};

// The clips folder of the test program, which the process resolves once:
// resolved here, on first use, under a home of its own that lives until the
// program ends (the folder exists), whatever HOME each test sets.
const std::filesystem::path& process_clips_folder();

// True when scripts/test started the peers (TARVO_TEST_PEERS=1).
bool peers_expected();

// In a test body: skips with a message when a peer is missing and the test
// was run by hand; fails when scripts/test should have started it.
#define TARVO_REQUIRE_PEER(available, what)                                          \
    do {                                                                               \
        if (!(available)) {                                                            \
            if (::tarvo::test::peers_expected()) FAIL() << "pair absent : " << (what); \
            GTEST_SKIP() << "pair absent (lancer scripts/test) : " << (what);          \
        }                                                                              \
    } while (0)

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& content);

// encodeURIComponent of the page.
inline std::string uri_component(std::string_view text) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
            std::string_view("-_.!~*'()").find(static_cast<char>(c)) != std::string_view::npos) {
            out.push_back(static_cast<char>(c));
        } else {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        }
    }
    return out;
}

}  // namespace tarvo::test
