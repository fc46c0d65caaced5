// Files that other programs may write, nested far deeper than any the
// program writes: each reader refuses them the way it refuses any file it
// cannot read, before a value is built (a value nested 100,000 levels deep
// runs out of stack when it is copied), and the program goes on.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <variant>

#include <gtest/gtest.h>

#include "app/updater.h"
#include "core/config.h"
#include "library/library_json.h"
#include "obs/obs_saved_service.h"
#include "obs/obs_settings.h"
#include "platform/data_protection.h"
#include "studio/layers.h"
#include "studio/scene.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;

class DeepJsonTest : public test::TempHomeTest {
protected:
    void SetUp() override { platform::set_key_store(platform::KeyStore::FileOnly); }
    void TearDown() override { platform::set_key_store(platform::KeyStore::SecretService); }
};

// One reader: `read` puts the nested arrays inside `around` levels of the
// file's own and says what the reader made of it: `taken` when it read the
// file, `refused` (its usual failure) when not.
struct Reader {
    const char* name;
    size_t around;
    std::function<std::string(const std::string& deep, const fs::path& data)> read;
    std::string taken;
    std::string refused;
};

// "lu" and what the reader read, or "illisible".
template <class Read, class Shown>
std::string said(const std::optional<Read>& read, Shown shown) {
    return read ? "lu " + shown(*read) : std::string("illisible");
}

TEST_F(DeepJsonTest, EveryFileReaderRefusesPastTheLimitAndReadsUpToIt) {
    const Reader readers[] = {
        {"config.json", 1,
         [](const std::string& deep, const fs::path&) {
             return said(parse_config(R"({"hotkey":"F10","extra":)" + deep + "}"), [](auto& c) { return c.hotkey; });
         },
         "lu F10", "illisible"},
        {"library.json", 2,
         [](const std::string& deep, const fs::path&) {
             return said(parse_library(R"([{"path":"/c/a.mp4","title":"","trigger":"hotkey","clip_id":0,"url":"",)"
                                       R"("game":"","extra":)" + deep + "}]"),
                         [](auto& entries) { return entries.at(0).path; });
         },
         "lu /c/a.mp4", "illisible"},
        {"scene.json", 1,
         [](const std::string& deep, const fs::path&) {
             return said(parse_scene_json(R"({"scene":"desk","extra":)" + deep + "}"), [](auto& s) { return s.scene; });
         },
         "lu desk", "illisible"},
        {"studio.json", 2,
         [](const std::string& deep, const fs::path&) {
             return said(parse_layers_json(R"([{"file":"a.png","extra":)" + deep + "}]"),
                         [](auto& layers) { return layers.at(0).file; });
         },
         "lu a.png", "illisible"},
        {"OBS's websocket config.json", 1,
         [](const std::string& deep, const fs::path&) {
             // An unreadable file leaves OBS's defaults.
             ObsConfig obs = obs_config_from_plugin_json(R"({"server_port":4460,"extra":)" + deep + "}");
             return "port " + std::to_string(obs.port);
         },
         "port 4460", "port 4455"},
        {"obs-service.dat", 1,
         [](const std::string& deep, const fs::path& data) {
             const fs::path file = data / "obs-service.dat";
             auto sealed = platform::protect(R"({"streamServiceType":"rtmp_custom","extra":)" + deep + "}");
             if (!sealed) return std::string("pas de clé");
             test::write_file(file, *sealed);
             return said(load_saved_service(file), [](auto& service) { return service.value("streamServiceType", ""); });
         },
         "lu rtmp_custom", "illisible"},
        {"the update feed's index", 1,
         [](const std::string& deep, const fs::path&) {
             auto index = parse_release_index(R"({"Assets":[],"extra":)" + deep + "}");
             if (auto* failure = std::get_if<std::string>(&index)) return *failure;
             return std::string("lu");
         },
         "lu", "index des versions illisible"},
        {"update-refused.json", 1,
         [](const std::string& deep, const fs::path& data) {
             test::write_file(data / "update-refused.json", R"({"SHA256":"AB12","extra":)" + deep + "}");
             return refused_package_sha256(data).value_or("illisible");
         },
         "ab12", "illisible"},
    };
    struct Depth {
        size_t levels;  // of the whole file
        bool read;
    };
    const Depth depths[] = {{100'000, false}, {65, false}, {64, true}};
    fs::create_directories(data());
    for (const Reader& reader : readers) {
        for (const Depth& depth : depths) {
            SCOPED_TRACE(std::string(reader.name) + ", " + std::to_string(depth.levels) + " levels");
            const size_t arrays = depth.levels - reader.around;
            const std::string deep = std::string(arrays, '[') + std::string(arrays, ']');
            EXPECT_EQ(reader.read(deep, data()), depth.read ? reader.taken : reader.refused);
        }
    }
}

}  // namespace
}  // namespace tarvo
