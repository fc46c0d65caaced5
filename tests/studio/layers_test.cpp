/*
 * Tests the overlay layers: strict JSON reading of rows given as objects or as arrays, a writer
 * whose shortest-float text reads back to the same floats, clamping, name rules and LayerStore.
 * LayerStore gets the data folder, the overlays folder and a log sink through callbacks. It loads
 * studio.json keeping only safe names of existing files, and raises a counter on each real change.
 * On set it writes the file, and on a readable list it prunes overlay files that no layer names.
 * It imports data-URL images under size and count limits.
 */
#include "studio/layers.h"

#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "base/base64.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The temporary stream is flushed and closed at the end of this statement, so the file is complete
// before the next line reads it.
void write_file(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

// These defaults are what a row giving only a file reads as (x 0.02, y 0.03, w 0.18, full opacity,
// on), so layer(file) compares equal to such a row.
Layer layer(std::string file, float x = 0.02f, float y = 0.03f, float w = 0.18f, float opacity = 1.0f, bool on = true) {
    return Layer{std::move(file), x, y, w, opacity, on};
}

TEST(LayerReader, ReadsObjectsAndArraysStrictly) {
    struct Case {
        std::string text;
        std::optional<std::vector<Layer>> expected;
    };
    // An array row lists file, x, y, w, opacity, on in that order, and a short one takes defaults
    // for the rest. Unknown keys such as z are ignored. Each nullopt text is refused whole, never
    // read in part: a seventh field, a repeated key, a stray number, wrong types, null, 1e300
    // (beyond a float), a top-level object, trailing text, a byte-order mark and invalid UTF-8.
    const std::vector<Case> cases = {
        {"[]", std::vector<Layer>{}},
        {R"([{"file":"a.png"}])", std::vector<Layer>{layer("a.png")}},
        {R"([{"file":"a.png","x":1,"y":-0.5,"w":0.25,"opacity":0.5,"on":false,"z":[1]}])",
         std::vector<Layer>{layer("a.png", 1.0f, -0.5f, 0.25f, 0.5f, false)}},
        {R"([["a.png",0.5]])", std::vector<Layer>{layer("a.png", 0.5f)}},
        {R"([["a.png",0.5,0.1,0.2,0.3,true]])", std::vector<Layer>{layer("a.png", 0.5f, 0.1f, 0.2f, 0.3f, true)}},
        {R"([["a.png",0.5,0.1,0.2,0.3,true,1]])", std::nullopt},
        {R"([{"file":"a.png","file":"b.png"}])", std::nullopt},
        {R"([{"file":"a.png"},5])", std::nullopt},
        {R"([{"x":"0.5"}])", std::nullopt},
        {R"([{"on":1}])", std::nullopt},
        {R"([{"file":null}])", std::nullopt},
        {R"([{"w":1e300}])", std::nullopt},
        {R"({"file":"a.png"})", std::nullopt},
        {"[] x", std::nullopt},
        {"\xEF\xBB\xBF[]", std::nullopt},
        {"[\"\xFF\"]", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse_layers_json(c.text), c.expected) << c.text;
    }
    // A null json value yields no list at all rather than an empty one.
    EXPECT_FALSE(layers_from_value(json()).has_value());
    EXPECT_EQ(layers_from_value(json::parse(R"([["b.gif"]])")), std::vector<Layer>{layer("b.gif")});
}

TEST(LayerWriter, WritesShortestFloatsAndReadsBack) {
    const std::vector<Layer> layers = {layer("Mon \"logo\".png", 0.02f, -0.5f, 1.0f, 0.05f, true),
                                       layer("b.gif", 0.1f, 0.3f, 0.333333343f, 1.0f, false)};
    const std::string expected =
        "[\n"
        "  {\n"
        "    \"file\": \"Mon \\\"logo\\\".png\",\n"
        "    \"x\": 0.02,\n"
        "    \"y\": -0.5,\n"
        "    \"w\": 1.0,\n"
        "    \"opacity\": 0.05,\n"
        "    \"on\": true\n"
        "  },\n"
        "  {\n"
        "    \"file\": \"b.gif\",\n"
        "    \"x\": 0.1,\n"
        "    \"y\": 0.3,\n"
        "    \"w\": 0.33333334,\n"
        "    \"opacity\": 1.0,\n"
        "    \"on\": false\n"
        "  }\n"
        "]";
    // Each float is printed in its shortest round-trip form, so 0.333333343f becomes 0.33333334
    // and whole values keep a .0. The empty list is written as [] with no line break.
    EXPECT_EQ(layers_file_text(layers), expected);
    EXPECT_EQ(layers_file_text({}), "[]");
    EXPECT_EQ(parse_layers_json(expected), layers);
    // The page gets the same decimals, and what it sends back reads as the same floats.
    const json v = layers_to_value(layers);
    // layers_to_value uses the same shortest decimals, so 0.02f dumps as 0.02 rather than as the
    // double nearest to it.
    EXPECT_EQ(v[0]["x"].dump(), "0.02");
    EXPECT_EQ(layers_from_value(json::parse(v.dump())), layers);
}

TEST(LayerRules, ClampsNamesAndImportNames) {
    // The worked bounds are x in [-0.98, 0.98], y in [-0.5, 0.98], w in [0.02, 1] and opacity in
    // [0.05, 1]. The third call shows that values already in range pass through unchanged.
    EXPECT_EQ(clamp_layer(layer("a", -3, -3, 5, 0)), layer("a", -0.98f, -0.5f, 1.0f, 0.05f));
    EXPECT_EQ(clamp_layer(layer("a", 2, 2, 0.001f, 7)), layer("a", 0.98f, 0.98f, 0.02f, 1.0f));
    EXPECT_EQ(clamp_layer(layer("a", -0.2f, 0.5f, 0.3f, 0.5f)), layer("a", -0.2f, 0.5f, 0.3f, 0.5f));

    // Refused: empty and dot names, any slash or backslash, '..' anywhere (even inside x..png),
    // newline and DEL. Non-ASCII letters are allowed.
    for (const char* bad : {"", ".", "..", "..\\x.png", "a/b.png", "a\\b.png", "x..png", "a\nb.png", "\x7F.png"}) {
        EXPECT_FALSE(safe_layer_name(bad)) << bad;
    }
    EXPECT_TRUE(safe_layer_name("MonLogoété.png"));

    struct Name {
        std::string name;
        std::optional<std::string> ext;
        std::string stem;
    };
    // The extension is lowercased and must be png, jpg, jpeg, webp or gif with nothing after it. A
    // bare "gif" counts as one. The stem keeps letters, numbers, underscore and dash from any
    // script and becomes image when nothing is left. Fifty ASCII letters are cut to forty.
    const std::vector<Name> names = {
        {"Mon Logo été!.PNG", "png", "MonLogoété"},
        {".png", "png", "image"},
        {"gif", "gif", "gif"},
        {"logo", std::nullopt, "logo"},
        {"a.b.JpEg", "jpeg", "ab"},
        {"x.webp", "webp", "x"},
        {"x.bmp", std::nullopt, "x"},
        {"x.png ", std::nullopt, "x"},
        {"Ünïcödé_٣-ⅷ².jpg", "jpg", "Ünïcödé_٣-ⅷ²"},
        {std::string(50, 'a') + ".png", "png", std::string(40, 'a')},
        {"日本語のロゴ.png", "png", "日本語のロゴ"},
    };
    for (const auto& n : names) {
        EXPECT_EQ(import_extension(n.name), n.ext) << n.name;
        EXPECT_EQ(import_stem(n.name), n.stem) << n.name;
    }
}

// Each test gets a fresh temporary data folder holding an empty overlays folder. The store reads
// both paths through callbacks, and each line it logs is kept in logs for checking.
class LayerStoreTest : public ::testing::Test {
protected:
    LayerStoreTest() { fs::create_directories(overlays()); }
    fs::path data() const { return dir.path(); }
    fs::path overlays() const { return dir.path() / "overlays"; }
    fs::path studio() const { return data() / "studio.json"; }
    void image(const std::string& name) { write_file(overlays() / name, "img"); }
    std::vector<std::string> files() const {
        std::vector<std::string> out;
        for (const auto& e : fs::directory_iterator(overlays())) out.push_back(e.path().filename().string());
        std::sort(out.begin(), out.end());
        return out;
    }

    // dir and logs are declared before store, so both exist before anything can call the store's
    // callbacks.
    test::TempDir dir;
    std::vector<std::string> logs;
    LayerStore store{[this] { return data(); }, [this] { return overlays(); },
                     [this](std::string_view l) { logs.emplace_back(l); }};
};

TEST_F(LayerStoreTest, LoadKeepsExistingSafeFilesOnly) {
    image("a.png");
    write_file(data() / "outside.png", "img");
    write_file(studio(), R"([{"file":"a.png"},{"file":"gone.png","x":0.5},{"file":"../outside.png"},["a.png",9]])");
    // Load drops gone.png (no file) and ../outside.png (unsafe name). It keeps the repeated a.png
    // row with x still 9, because only set clamps. The first load counts as 1.
    const auto [counter, layers] = store.get();
    EXPECT_EQ(counter, 1u);
    EXPECT_EQ(layers, (std::vector<Layer>{layer("a.png"), layer("a.png", 9.0f)})) << "values stay as read at load";
}

TEST_F(LayerStoreTest, SetCleansClampsCountsAndWritesOnlyOnChange) {
    image("a.png");
    image("b.png");
    EXPECT_EQ(store.get(), (std::pair<uint64_t, std::vector<Layer>>{1, {}}));
    // Only the first layer survives, clamped: the backslash and slash names are unsafe,
    // missing.png has no file and the empty name is refused.
    store.set({layer("a.png", -3, -3, 5, 0), layer("..\\b.png"), layer("a/b.png"), layer("missing.png"), layer("")});
    auto [counter, layers] = store.get();
    EXPECT_EQ(counter, 2u);
    EXPECT_EQ(layers, (std::vector<Layer>{layer("a.png", -0.98f, -0.5f, 1.0f, 0.05f)}));
    // A real change raises the counter, writes studio.json exactly as layers_file_text gives it,
    // and deletes b.png because no layer names it.
    EXPECT_EQ(read_file(studio()), layers_file_text(layers));
    EXPECT_EQ(files(), (std::vector<std::string>{"a.png"})) << "b.png is named by no layer";

    // Removing studio.json shows that an unchanged list writes nothing, while stray.png shows that
    // pruning still runs on that set.
    fs::remove(studio());
    image("stray.png");
    store.set({layer("a.png", -3, -3, 5, 0)});
    EXPECT_EQ(store.get().first, 2u) << "the same list is no change";
    EXPECT_FALSE(fs::exists(studio()));
    EXPECT_EQ(files(), (std::vector<std::string>{"a.png"})) << "but the folder is still pruned";

    // A subfolder survives pruning, and no studio.json.tmp is left behind after a write.
    fs::create_directory(overlays() / "sub");
    store.set({});
    EXPECT_EQ(store.get().first, 3u);
    EXPECT_EQ(read_file(studio()), "[]");
    EXPECT_EQ(files(), (std::vector<std::string>{"sub"})) << "every file goes, a folder stays";
    EXPECT_FALSE(fs::exists(data() / "studio.json.tmp"));
}

TEST_F(LayerStoreTest, AnUnreadableListNeverPrunesTheImages) {
    image("a.png");
    image("b.png");
    // After a torn file loads as no layers, neither set prunes b.png, even the one that writes a
    // readable list.
    write_file(studio(), R"([{"file":"a.png"},{"file":"b.png"})");  // torn
    EXPECT_TRUE(store.get().second.empty());
    store.set({});
    store.set({layer("a.png")});
    EXPECT_EQ(files(), (std::vector<std::string>{"a.png", "b.png"}));
    EXPECT_EQ(store.get().second, std::vector<Layer>{layer("a.png")});
}

TEST_F(LayerStoreTest, ImportsNamesLimitsAndMessages) {
    // The part after the data URL's comma is base64-decoded and written byte for byte, and the
    // name is then reduced as import_stem does.
    const std::string png = "\x89PNG\r\n\x1a\nxyz";
    const std::string url = "data:image/png;base64," + base64_encode(png);

    auto first = store.add_image("Mon Logo été!.PNG", url);
    ASSERT_TRUE(first.ok()) << first.error;
    EXPECT_EQ(first.file, "MonLogoété.png");
    EXPECT_EQ(read_file(overlays() / first.file), png);
    // A taken name gets -2 before the extension. The gif.gif folder counts as taken too.
    EXPECT_EQ(store.add_image("Mon Logo été!.PNG", url).file, "MonLogoété-2.png");
    fs::create_directory(overlays() / "gif.gif");
    EXPECT_EQ(store.add_image("gif", base64_encode("g")).file, "gif-2.gif") << "data without a comma is decoded whole";
    EXPECT_EQ(store.get().second, (std::vector<Layer>{layer("MonLogoété.png"), layer("MonLogoété-2.png"),
                                                      layer("gif-2.gif")}));
    // Each import appends an "on" layer at default placement and logs the final file name.
    EXPECT_EQ(logs.back(), "Studio : image ajoutée (gif-2.gif)");

    struct Refusal {
        std::string name, data, error;
    };
    // An unsupported extension is refused before the data is read. The base64 must have a length
    // that is a multiple of four, no spaces, zero leftover bits in QUJ= and only base64
    // characters. An empty error means the import succeeded.
    const std::vector<Refusal> refusals = {
        {"logo", url, "Choisis une image PNG, JPG, WEBP ou GIF."},
        {"logo.svg", url, "Choisis une image PNG, JPG, WEBP ou GIF."},
        {"logo.png", "data:image/png;base64,QUJD", ""},
        {"logo.png", "data:image/png;base64,QUI", "Image illisible."},
        {"logo.png", "data:image/png;base64,QU I=", "Image illisible."},
        {"logo.png", "data:image/png;base64,QUJ=", "Image illisible."},
        {"logo.png", "data:,AAAA" + std::string(4, '!'), "Image illisible."},
    };
    for (const auto& r : refusals) {
        auto result = store.add_image(r.name, r.data);
        EXPECT_EQ(result.error, r.error) << r.name << " " << r.data;
    }
}

TEST_F(LayerStoreTest, ImportSizeAndCountLimits) {
    const std::string exact(kMaxLayerImageBytes, 'a');
    // One byte over kMaxLayerImageBytes is refused, while exactly the limit is accepted and
    // written in full.
    auto big = store.add_image("big.jpg", "data:," + base64_encode(exact + "b"));
    EXPECT_EQ(big.error, "Image trop lourde (10 Mo maximum).");
    auto fits = store.add_image("big.jpg", "data:," + base64_encode(exact));
    ASSERT_TRUE(fits.ok()) << fits.error;
    EXPECT_EQ(fs::file_size(overlays() / "big.jpg"), kMaxLayerImageBytes);

    // With big.jpg these make eight images. Switching every layer off still counts them, so a
    // ninth is refused and no file is added.
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(store.add_image("x.png", "QUJD").ok());
    auto list = store.get().second;
    for (auto& l : list) l.on = false;
    store.set(list);
    EXPECT_EQ(store.add_image("x.png", "QUJD").error, "8 images au maximum.");
    EXPECT_EQ(files().size(), 8u);
}

TEST_F(LayerStoreTest, AFailedImageWriteIsReported) {
    fs::remove_all(overlays());
    // A plain file where the overlays folder should be makes the image write fail, and no layer is
    // added.
    write_file(overlays(), "not a folder");
    auto result = store.add_image("a.png", "QUJD");
    EXPECT_EQ(result.error.rfind("Enregistrement impossible (", 0), 0u) << result.error;
    EXPECT_TRUE(store.get().second.empty());
}

}  // namespace
}  // namespace tarvo
