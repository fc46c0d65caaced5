/*
 * Tests the webcam side. It covers the ranking in `choose_native_format`, `webcam_thread` driven
 * by a scripted device, the camera list message, and the real V4L2 calls on a machine that may
 * have no camera. `ScriptedDevice` shares its state with the test through a `shared_ptr`, so the
 * test can read the requested format and the read count after `webcam_thread` returns.
 * `webcam_thread` runs in the test's own thread and returns once the stop flag or an error ends
 * it: when the script runs out, the device raises that stop flag. Frames are then checked in the
 * `WebcamFrameSlot`, byte for byte, against the formula they were drawn from.
 */
#include "studio/webcam.h"

#include <array>
#include <deque>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace tarvo {
namespace {

namespace fs = std::filesystem;
namespace wr = platform::webcam_read;
using platform::WebcamFormat;
using ::testing::HasSubstr;

// Two fourcc values used only for comparison; `fmt` sets the format's last field to true exactly
// for `kMjpg`.
constexpr uint32_t kMjpg = 1, kNv12 = 2;

WebcamFormat fmt(uint32_t w, uint32_t h, uint32_t num, uint32_t den, uint32_t fourcc = kNv12) {
    return {fourcc, w, h, num, den, fourcc == kMjpg};
}

// The cases compare one ranking part at a time: a rate of at least 29 fps (num/den, where a
// denominator of 0 counts as 1 and 0/0 counts as 0), a width of at most 1920, at least 360 rows,
// nearness to 480 rows, then not MJPG. Equal keys keep the earliest entry, and an empty list gives
// `nullopt`.
TEST(WebcamFormatChoice, KeysComparedPartByPart) {
    const struct {
        const char* what;
        std::vector<WebcamFormat> formats;
        std::optional<std::size_t> chosen;
    } cases[] = {
        {"nearer to 480 rows wins over MJPG 720p", {fmt(1280, 720, 30, 1, kMjpg), fmt(640, 480, 30, 1)}, 1},
        {"frame rate decides first", {fmt(1920, 1080, 30, 1), fmt(640, 480, 15, 1)}, 0},
        {"wider than 1920 loses", {fmt(2560, 1440, 30, 1), fmt(1280, 720, 30, 1)}, 1},
        {"30000/1001 is at least 29", {fmt(640, 480, 2800, 100), fmt(1280, 720, 30000, 1001)}, 1},
        {"28 fps is not", {fmt(640, 480, 2800, 100), fmt(1280, 720, 2800, 100)}, 0},
        {"a denominator of 0 divides by 1", {fmt(640, 480, 15, 1), fmt(1280, 720, 30, 0)}, 1},
        {"equal keys keep the earliest", {fmt(640, 480, 30, 1), fmt(640, 480, 60, 1), fmt(800, 480, 30, 1)}, 0},
        {"not MJPG breaks the last tie", {fmt(640, 480, 30, 1, kMjpg), fmt(640, 480, 30, 1)}, 1},
        {"at least 360 rows", {fmt(320, 240, 30, 1), fmt(1280, 1024, 30, 1)}, 1},
        {"no rate read counts as 0", {fmt(640, 480, 0, 0), fmt(320, 240, 15, 1)}, 0},
        {"nothing to choose", {}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(choose_native_format(c.formats), c.chosen) << c.what;
}

// A device whose reads follow a script; an empty script reads nothing.
struct ScriptedDevice : platform::WebcamDevice {
    // State kept outside the device: the formats it offers, the last format requested, whether
    // `start` fails, the reads still to come, a read count, and the stop flag to raise once the
    // script is empty.
    struct Shared {
        std::vector<WebcamFormat> formats;
        std::optional<WebcamFormat> asked;
        bool start_fails = false;
        std::deque<std::function<platform::WebcamRead()>> script;
        int reads = 0;
        std::atomic<bool>* stop_after_script = nullptr;
    };
    explicit ScriptedDevice(std::shared_ptr<Shared> s) : s(std::move(s)) {}
    std::vector<WebcamFormat> native_formats() override { return s->formats; }
    platform::Result<void> set_format(const WebcamFormat& f) override {
        s->asked = f;
        // Records the request and then always refuses it. The thread must carry on regardless, and
        // later frames are still published.
        return platform::PlatformError{5, "refusé"};  // a refusal is ignored
    }
    platform::Result<platform::WebcamOutput> start() override {
        if (s->start_fails) return platform::PlatformError{16, "Device or resource busy"};
        // The log line checked below reports this output as "4x2, haut en bas".
        return platform::WebcamOutput{4, 2, true};
    }
    platform::WebcamRead read(std::chrono::milliseconds) override {
        ++s->reads;
        if (s->script.empty()) {
            // Raising stop here lets `webcam_thread` return at its next check instead of reading
            // nothing forever.
            if (s->stop_after_script) s->stop_after_script->store(true);
            return wr::Nothing{};
        }
        // Moves the step out and pops it before running it, so a step that inspects the device
        // sees the script without itself.
        auto next = std::move(s->script.front());
        s->script.pop_front();
        return next();
    }
    std::shared_ptr<Shared> s;
};

class WebcamThreadTest : public test::TempHomeTest {
protected:
    void run(std::shared_ptr<ScriptedDevice::Shared> shared, bool opens = true) {
        // Points the device at this fixture's stop flag so that the end of the script ends the
        // session.
        shared->stop_after_script = stop.get();
        // Supplies the opener: it checks the link passed through and, when `opens` is false, fails
        // with error 2 as the system text does.
        webcam_thread("/dev/v4l/by-id/usb-test", ended, stop, slot, [&](const std::string& link) -> platform::Result<platform::WebcamDevicePtr> {
            EXPECT_EQ(link, "/dev/v4l/by-id/usb-test");
            if (!opens) return platform::PlatformError{2, "No such file or directory"};
            return platform::WebcamDevicePtr(std::make_unique<ScriptedDevice>(shared));
        });
    }
    std::string log() const {
        // Returns "" while nothing has been logged yet.
        const auto file = data() / "tarvostudio.log";
        return fs::exists(file) ? test::read_file(file) : "";
    }
    std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<std::atomic<bool>> stop = std::make_shared<std::atomic<bool>>(false);
    std::shared_ptr<WebcamFrameSlot> slot = std::make_shared<WebcamFrameSlot>();
    // `Picture` only points into these buffers. Moving an inner vector keeps its data pointer, so
    // growing the outer vector leaves earlier pictures valid.
    std::vector<std::vector<uint8_t>> pictures;  // kept alive while read

    // A picture of w × h whose pixel (x, y) is (x, y, tag, 0), rows `stride` apart.
    std::function<platform::WebcamRead()> picture(uint32_t w, uint32_t h, std::size_t stride, uint8_t tag,
                                                  bool bottom_up = false, std::size_t cut = 0) {
        return [=, this] {
            // Padding bytes are set to 0xEE so they stand out. When the stride is smaller than
            // w·4, the second term makes room to draw the last row. For example, w 4, h 2, stride
            // 12 gives max(24, 28) = 28.
            std::vector<uint8_t> px(std::max(stride * h, stride * (h - 1) + w * 4), 0xEE);
            for (uint32_t y = 0; y < h; ++y)
                for (uint32_t x = 0; x < w; ++x) {
                    uint8_t* p = px.data() + y * stride + x * 4;
                    p[0] = static_cast<uint8_t>(x);
                    // Memory row y holds image row h−1−y, so once flipped top-down every row y
                    // again has green equal to y.
                    p[1] = static_cast<uint8_t>(bottom_up ? h - 1 - y : y);
                    p[2] = tag;
                    p[3] = 0;
                }
            // Trims to stride·h − cut. This shortens a picture by `cut` bytes, and for the
            // narrow-stride case it drops the bytes that overran stride·h.
            px.resize(stride * h - cut);
            pictures.push_back(std::move(px));
            const auto& kept = pictures.back();
            return platform::WebcamRead{wr::Picture{kept.data(), kept.size(), stride, w, h, bottom_up}};
        };
    }
};

// What the slot holds, pixel by pixel, compared with the picture's formula.
void expect_frame(const WebcamFrameSlot& slot, uint64_t number, uint32_t w, uint32_t h, uint8_t tag) {
    // Frames in the slot are tightly packed and top-down: w·4 bytes per row with no padding,
    // whatever the source stride or row order.
    ASSERT_TRUE(slot.frame);
    const WebcamFrame& f = *slot.frame;
    EXPECT_EQ(f.frame_number, number);
    EXPECT_EQ(f.width, w);
    EXPECT_EQ(f.height, h);
    ASSERT_EQ(f.pixels.size(), size_t{w} * 4 * h);
    for (uint32_t y = 0; y < h; ++y)
        for (uint32_t x = 0; x < w; ++x) {
            const uint8_t* p = f.pixels.data() + (y * w + x) * 4;
            ASSERT_EQ((std::array<int, 3>{p[0], p[1], p[2]}), (std::array<int, 3>{int(x), int(y), tag})) << x << "," << y;
        }
}

TEST_F(WebcamThreadTest, PicturesArePublishedNumberedAndTopDownUntilTheStop) {
    auto shared = std::make_shared<ScriptedDevice::Shared>();
    // The MJPG 720p format ranks behind 640×480, so 640 is the width that must be requested.
    shared->formats = {fmt(1280, 720, 30, 1, kMjpg), fmt(640, 480, 30, 1)};
    std::vector<const uint8_t*> buffers;
    // Records which buffer the slot holds after each of the first three frames.
    auto note = [&] { buffers.push_back(slot->frame ? slot->frame->pixels.data() : nullptr); };
    shared->script = {
        picture(4, 2, 16, 1),
        [&] { note(); return platform::WebcamRead{wr::Nothing{}}; },
        picture(4, 2, 16, 2),
        [&] { note(); expect_frame(*slot, 2, 4, 2, 2); return platform::WebcamRead{wr::Nothing{}}; },
        picture(4, 2, 16, 3),
        [&] { note(); return platform::WebcamRead{wr::Nothing{}}; },
        // Odd width with padded rows, bottom-up memory, then a size change.
        picture(3, 5, 20, 4, /*bottom_up=*/true),
        [&] { expect_frame(*slot, 4, 3, 5, 4); return platform::WebcamRead{wr::Nothing{}}; },
        picture(2, 3, 8, 5),
    };
    run(shared);
    // The end of the script raised stop, and `ended` must still be raised on the way out.
    EXPECT_TRUE(ended->load()) << "the stop ends it with the flag raised";
    // Only published pictures get numbers, so the fifth picture is frame 5, at its new size of
    // 2×3.
    expect_frame(*slot, 5, 2, 3, 5);
    ASSERT_TRUE(shared->asked);
    EXPECT_EQ(shared->asked->width, 640u) << "the chosen native format was asked for";
    ASSERT_EQ(buffers.size(), 3u);
    // Frames 1 and 3 share a buffer and frame 2 uses the other, so the thread and the slot swap
    // two buffers rather than allocating one per frame.
    EXPECT_EQ(buffers[2], buffers[0]) << "two buffers alternate between the thread and the slot";
    EXPECT_NE(buffers[1], buffers[0]);
    EXPECT_THAT(log(), HasSubstr("Webcam ouverte : 4x2, haut en bas"));
}

TEST_F(WebcamThreadTest, ShortOrImpossiblePicturesAreSkippedNotPublished) {
    auto shared = std::make_shared<ScriptedDevice::Shared>();
    shared->script = {
        picture(4, 2, 16, 1),
        picture(4, 2, 16, 2, false, /*cut=*/1),  // one byte short of its last row
        picture(4, 2, 12, 3),                    // rows narrower than the picture
        [] { return platform::WebcamRead{wr::Picture{nullptr, 0, 16, 4, 2, false}}; },
        [] { return platform::WebcamRead{wr::Picture{reinterpret_cast<const uint8_t*>("x"), 1, 16, 0, 0, false}}; },
        picture(4, 3, 16, 6, false, /*cut=*/0),
    };
    run(shared);
    EXPECT_TRUE(ended->load());
    // The four refused pictures take no number, so the next whole picture is frame 2. Refused
    // pictures are those one byte short, those whose stride is below w·4, those with null data,
    // and those with a zero size.
    expect_frame(*slot, 2, 4, 3, 6);
}

// 24·2 − 8 = 40 bytes = 24·(2−1) + 4·4: the last row needs only w·4 bytes, not a full stride.
TEST_F(WebcamThreadTest, ThePictureCutRightAtItsLastRowIsWhole) {
    auto shared = std::make_shared<ScriptedDevice::Shared>();
    // Padded rows whose last row carries no padding: exactly long enough.
    shared->script = {picture(4, 2, 24, 7, false, /*cut=*/8)};
    run(shared);
    expect_frame(*slot, 1, 4, 2, 7);
}

// Each way out logs a line with the system text followed by its code in eight hex digits. Stop
// stays false and no frame is published.
TEST_F(WebcamThreadTest, EveryExitRaisesEndedWithItsLogLine) {
    struct Case {
        const char* what;
        bool opens, start_fails;
        std::function<platform::WebcamRead()> read;
        const char* line;
    } cases[] = {
        {"open", false, false, nullptr, "Webcam indisponible (No such file or directory (0x00000002))"},
        {"start", true, true, nullptr, "Webcam indisponible (Device or resource busy (0x00000010))"},
        {"read", true, false, [] { return platform::WebcamRead{wr::Failed{{5, "Input/output error"}}}; },
         "Webcam coupée (Input/output error (0x00000005))"},
        {"unplugged", true, false, [] { return platform::WebcamRead{wr::Ended{}}; }, "Webcam débranchée"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The flags are reset because every case reuses the fixture's flags and slot.
        ended->store(false);
        stop->store(false);
        auto shared = std::make_shared<ScriptedDevice::Shared>();
        shared->start_fails = c.start_fails;
        // A good picture follows the failing read, so publishing anything after the exit would
        // show up in the slot.
        if (c.read) shared->script = {c.read, picture(4, 2, 16, 9)};
        run(shared, c.opens);
        EXPECT_TRUE(ended->load());
        EXPECT_THAT(log(), HasSubstr(c.line));
        EXPECT_FALSE(stop->load()) << "it ended by itself, not on the stop";
        EXPECT_FALSE(slot->frame) << "nothing after the exit is published";
    }
}

TEST_F(WebcamThreadTest, AStopWhileTheCameraIsSilentIsSeenAtTheNextWait) {
    auto shared = std::make_shared<ScriptedDevice::Shared>();
    stop->store(false);
    std::atomic<int> silent{0};
    shared->script.clear();
    // Silent reads forever; the owner stops the session after a few.
    for (int i = 0; i < 3; ++i) shared->script.push_back([&] { ++silent; return platform::WebcamRead{wr::Nothing{}}; });
    run(shared);
    // The fourth read finds the script empty and raises stop, so it is not counted.
    EXPECT_EQ(silent.load(), 3);
    EXPECT_TRUE(ended->load());
    EXPECT_FALSE(slot->frame);
}

// Devices without a link are left out, and a device with an empty name is listed as "Webcam".
TEST(WebcamList, CamsMessageLeavesOutLinklessDevicesAndNamesTheNameless) {
    const std::vector<platform::WebcamInfo> devices = {
        {"HD Pro Webcam C920", "/dev/v4l/by-id/usb-C920-video-index0"},
        {"", "/dev/video2"},
        {"Sans lien", ""},
    };
    EXPECT_EQ(cams_message(devices), nlohmann::json::parse(R"({"type": "cams", "cams": [
        {"name": "HD Pro Webcam C920", "link": "/dev/v4l/by-id/usb-C920-video-index0"},
        {"name": "Webcam", "link": "/dev/video2"}]})"));
    EXPECT_EQ(cams_message({}), nlohmann::json::parse(R"({"type": "cams", "cams": []})"));
}

// Keeps every posted event and reports each post as accepted.
struct CollectingProxy : EventProxy {
    bool post(AppEvent event) override {
        events.push_back(std::move(event));
        return true;
    }
    std::vector<AppEvent> events;
};

// Expects exactly one posted event, of type `ev::PageRaw`, and returns its message, or null so
// that later checks fail instead of crashing.
nlohmann::json posted_message(const CollectingProxy& proxy) {
    EXPECT_EQ(proxy.events.size(), 1u);
    if (proxy.events.empty()) return nullptr;
    const auto* raw = std::get_if<ev::PageRaw>(&proxy.events[0]);
    EXPECT_NE(raw, nullptr);
    return raw ? raw->message : nullptr;
}

TEST(WebcamList, AFailedListingPostsAnEmptyList) {
    auto proxy = std::make_shared<CollectingProxy>();
    // A listing error still posts a cams message, with an empty list.
    webcam_list_thread(proxy, [] { return platform::Result<std::vector<platform::WebcamInfo>>(platform::PlatformError{13, "Permission denied"}); });
    EXPECT_EQ(posted_message(*proxy), nlohmann::json::parse(R"({"type": "cams", "cams": []})"));
}

// This machine has no camera: the real listing finds none and the page gets
// an empty list; opening a missing device fails with the system's text.
TEST(WebcamV4l2, NoDeviceGivesAnEmptyListAndOpenFailsWithItsText) {
    bool any_node = false;
    std::error_code ec;
    // The error_code overload keeps a missing or unreadable /dev from throwing.
    for (const auto& e : fs::directory_iterator("/dev", ec)) any_node |= e.path().filename().string().starts_with("video");
    auto proxy = std::make_shared<CollectingProxy>();
    webcam_list_thread(proxy);
    const nlohmann::json message = posted_message(*proxy);
    ASSERT_TRUE(message.is_object());
    EXPECT_EQ(message["type"], "cams");
    // An empty list is only required when no video node exists. Otherwise the test only checks
    // that every listed camera has a link.
    if (!any_node) {
        EXPECT_EQ(message["cams"], nlohmann::json::array());
    }
    for (const auto& cam : message["cams"]) EXPECT_FALSE(cam["link"].get<std::string>().empty());

    auto opened = platform::open_webcam("/dev/video-tarvo-absent");
    ASSERT_FALSE(opened);
    // The error text is the system message followed by the code in eight hex digits.
    EXPECT_EQ(opened.error().text(), "No such file or directory (0x00000002)");
    auto empty = platform::open_webcam("");
    EXPECT_FALSE(empty);
    // /dev/null can be opened as a file, but it must still be refused as a camera.
    auto not_a_camera = platform::open_webcam("/dev/null");
    ASSERT_FALSE(not_a_camera);
}

TEST_F(WebcamThreadTest, TheRealDeviceThreadEndsOnAMissingDevice) {
    // Without an opener argument, the thread uses the real device opener.
    webcam_thread("/dev/video-tarvo-absent", ended, stop, slot);
    EXPECT_TRUE(ended->load());
    EXPECT_THAT(log(), HasSubstr("Webcam indisponible (No such file or directory (0x00000002))"));
}

}  // namespace
}  // namespace tarvo
