// Capture, conversion and encoding end to end: a window painted under Xvfb,
// encoded by libx264, read back by ffprobe and decoded by ffmpeg.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "engine/h264_encoder.h"
#include "engine/parameter_sets.h"
#include "engine/screen_capture.h"
#include "engine/video_converter.h"
#include "testkit/run_tool.h"
#include "testkit/testkit.h"
#include "x_painter.h"

namespace tarvo {

// The definition is in video_converter_test.cpp, outside that file's anonymous namespace, so this
// declaration links to it.
void expect_nv12_colour(const platform::Nv12Frame& f, uint32_t x, uint32_t y, test::Rgb c, double tolerance,
                        const std::string& what);

namespace {

using test::Rgb;

constexpr Rgb kColours[4] = {{230, 20, 30}, {10, 200, 40}, {20, 40, 220}, {240, 240, 240}};
constexpr uint32_t kFps = 30;
// Timestamps run at ten million ticks a second, so one frame lasts 10,000,000 / 30 = 333,333
// ticks, with the third of a tick dropped by integer division. Packet i is expected at i ×
// 333,333.
constexpr int64_t kInterval = 10'000'000 / kFps;

std::string run(const std::string& command) { return test::run_tool(command).out; }
class VideoPathTest : public test::TempHomeTest {
protected:
    // Each test starts with this variable set, which the first test shows makes probe_hw_encoders
    // list the software encoder. A test can clear it through software.set.
    test::ScopedEnv software{"TARVO_STUDIO_SOFTWARE_ENCODER", "1"};
    test::XPainter painter;
};

TEST_F(VideoPathTest, SoftwareEncoderJoinsTheCandidatesOnlyWhenAsked) {
    auto names = probe_hw_encoders();
    ASSERT_FALSE(names.empty());
    EXPECT_EQ(names.back(), "x264 (logiciel)");
    software.set("TARVO_STUDIO_SOFTWARE_ENCODER", std::nullopt);
    names = probe_hw_encoders();
    EXPECT_TRUE(std::find(names.begin(), names.end(), "x264 (logiciel)") == names.end());
}

// Moves out only the candidate named as the software encoder. Every other enumerated candidate is
// left out of the result.
H264Candidates software_encoder_only() {
    H264Candidates candidates;
    for (auto& c : platform::enum_h264_encoders()) {
        if (encoder_friendly_name(*c) == "x264 (logiciel)") candidates.push_back(std::move(c));
    }
    return candidates;
}

TEST_F(VideoPathTest, EncoderAsksForInputAsItsSlotsFreeUp) {
    auto chosen = choose_h264_encoder(software_encoder_only(), 320, 180, kFps, 500'000);
    ASSERT_TRUE(std::holds_alternative<H264Encoder>(chosen)) << std::get<std::string>(chosen);
    H264Encoder& encoder = std::get<H264Encoder>(chosen);
    std::vector<EncodedPacket> packets;
    auto collect = [&](EncodedPacket p) { packets.push_back(std::move(p)); };

    // The codec asks for input through events, so input_credits is read only after a first drain.
    // It counts how many frames may be submitted now.
    ASSERT_TRUE(drain_encoder_events(encoder, collect).ok());
    const uint32_t slots = encoder.input_credits;
    ASSERT_GT(slots, 0u) << "input is asked for as soon as streaming begins";
    platform::Nv12Frame frame;
    frame.allocate(320, 180);
    // Each accepted submission spends one credit. The same NV12 buffer is reused, because only the
    // number of frames matters here.
    for (uint32_t i = 0; i < slots; ++i) ASSERT_TRUE(submit_encoder_input(encoder, frame, i * kInterval, kInterval).value());
    // One past the credits, the call still succeeds but returns false. That is a refusal rather
    // than an error, and the retry loops in the later tests rely on it.
    auto refused = submit_encoder_input(encoder, frame, slots * kInterval, kInterval);
    ASSERT_TRUE(refused.ok());
    EXPECT_FALSE(refused.value()) << "no credit left until the codec asks again";

    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // Waits, up to 30 seconds, until every credit has come back and one packet per submitted frame
    // has been collected. Each drain both gathers packets and lets credits return.
    while ((encoder.input_credits < slots || packets.size() < slots) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(drain_encoder_events(encoder, collect).ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_EQ(encoder.input_credits, slots);
    ASSERT_EQ(packets.size(), slots);
    // The second packet carrying the second frame's timestamp shows that packets come out in
    // submission order.
    EXPECT_TRUE(packets[0].keyframe);
    EXPECT_EQ(packets[1].time, kInterval);
    drop_h264_encoder(encoder);
}

// Pictures drawn straight into the encoder's own frames, each held for
// three frames by repeats, while the frames go round the codec's pool: every
// decoded frame shows the picture it was submitted with.
TEST_F(VideoPathTest, InPlaceFramesAndRepeatsEncodeThePicturesSubmitted) {
    TARVO_REQUIRE_PEER(test::tool_available("ffmpeg"), "ffmpeg");
    constexpr uint32_t kW = 320, kH = 180;
    auto chosen = choose_h264_encoder(software_encoder_only(), kW, kH, kFps, 1'000'000);
    ASSERT_TRUE(std::holds_alternative<H264Encoder>(chosen)) << std::get<std::string>(chosen);
    H264Encoder& encoder = std::get<H264Encoder>(chosen);
    auto converter = create_video_converter(kW, kH, kW, kH);
    ASSERT_TRUE(converter.ok()) << converter.error().text();
    std::vector<EncodedPacket> packets;
    auto collect = [&](EncodedPacket p) { packets.push_back(std::move(p)); };

    constexpr Rgb kSeq[6] = {{230, 20, 30}, {10, 200, 40}, {20, 40, 220}, {240, 240, 240}, {200, 200, 20}, {20, 20, 20}};
    // kFrames is 6 colours × 3 frames × 2 = 36. Frame i shows kSeq[(i / 3) % 6], so frame 7 shows
    // the third colour and frame 19 the first again.
    constexpr int kHeld = 3, kFrames = 6 * kHeld * 2;  // twice round the colours: frames come back from the pool
    std::vector<uint8_t> bgra(size_t(kW) * kH * 4);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (int i = 0; i < kFrames; ++i) {
        // A picture is drawn only on the first frame of each group of three. The next two frames
        // are submitted in place without drawing, and the decoded check expects them to show the
        // same colour.
        if (i % kHeld == 0) {
            const Rgb c = kSeq[(i / kHeld) % 6];
            for (size_t px = 0; px < size_t(kW) * kH; ++px) {
                bgra[4 * px] = c.b;
                bgra[4 * px + 1] = c.g;
                bgra[4 * px + 2] = c.r;
                bgra[4 * px + 3] = 255;
            }
            auto planes = encoder_input_frame(encoder);
            ASSERT_TRUE(planes.ok()) << planes.error().text();
            ASSERT_TRUE(planes.value()) << "libx264 takes pictures in its own frames";
            EXPECT_EQ(planes.value()->width, kW);
            EXPECT_EQ(planes.value()->height, kH);
            // Asking again before submitting must give the same frame, compared by its Y plane
            // pointer.
            auto again = encoder_input_frame(encoder);
            ASSERT_TRUE(again.ok() && again.value());
            EXPECT_EQ(again.value()->y, planes.value()->y) << "asked twice, the same frame until it is submitted";
            // The converter writes straight into the encoder's planes, so no separate NV12 frame
            // is filled and copied.
            ASSERT_TRUE(convert_frame_into(converter.value(), {bgra.data(), kW * 4, kW, kH}, *planes.value()).ok());
        }
        // Each attempt drains events so credits can come back, then submits; false means no credit
        // yet. The 60-second deadline bounds the wait.
        for (;;) {
            ASSERT_TRUE(drain_encoder_events(encoder, collect).ok());
            auto submitted = submit_encoder_input_in_place(encoder, int64_t(i) * kInterval, kInterval);
            ASSERT_TRUE(submitted.ok()) << submitted.error().text();
            if (submitted.value()) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    while (packets.size() < size_t(kFrames) && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(drain_encoder_events(encoder, collect).ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(packets.size(), size_t(kFrames));
    // Timestamps must follow submission order, and each repeated frame needs a packet of its own.
    for (int i = 0; i < kFrames; ++i) EXPECT_EQ(packets[size_t(i)].time, int64_t(i) * kInterval) << "packet " << i;
    ASSERT_TRUE(encoder.header);
    const std::vector<uint8_t> header = *encoder.header;
    drop_h264_encoder(encoder);

    // The header followed by every packet in order makes a raw H.264 stream that ffmpeg reads with
    // -f h264.
    const std::string h264 = (tmp_.path() / "inplace.h264").string();
    {
        std::ofstream file(h264, std::ios::binary);
        file.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
        for (const auto& p : packets) file.write(reinterpret_cast<const char*>(p.data->data()), std::streamsize(p.data->size()));
    }
    const std::string rgb = run("ffmpeg -v error -f h264 -i " + test::shell_quote(h264) + " -f rawvideo -pix_fmt rgb24 -");
    const size_t frame_bytes = size_t(kW) * kH * 3;
    // Exactly 36 frames of 320 × 180 × 3 bytes must come out, so decoding dropped and duplicated
    // nothing.
    ASSERT_EQ(rgb.size(), frame_bytes * kFrames);
    for (int i = 0; i < kFrames; ++i) {
        const Rgb c = kSeq[(i / kHeld) % 6];
        // (160, 90) is the centre of the 320x180 picture. The tolerance of 10 allows for the trip
        // through limited-range YUV and compression.
        const uint8_t* px = reinterpret_cast<const uint8_t*>(rgb.data()) + frame_bytes * size_t(i) + (size_t(90) * kW + 160) * 3;
        EXPECT_NEAR(px[0], c.r, 10) << "frame " << i;
        EXPECT_NEAR(px[1], c.g, 10) << "frame " << i;
        EXPECT_NEAR(px[2], c.b, 10) << "frame " << i;
    }
}

TEST_F(VideoPathTest, RefusedSettingsNameTheEncoderAndTheCodecError) {
    // An odd width of 321 makes the encoder refuse its output type. The message must name the
    // encoder, the failing step and the OS error, and the same refusal must reach tarvostudio.log
    // in the test's data directory.
    auto chosen = choose_h264_encoder(software_encoder_only(), 321, 180, kFps, 500'000);
    ASSERT_TRUE(std::holds_alternative<std::string>(chosen));
    EXPECT_EQ(std::get<std::string>(chosen), "x264 (logiciel) : type de sortie : Invalid argument (os error 22)");
    EXPECT_NE(test::read_file(data() / "tarvostudio.log").find("Encodeur refusé, x264 (logiciel) : type de sortie"),
              std::string::npos);
}

TEST_F(VideoPathTest, WindowToH264HighWithOneKeyframeASecondAndTheSameColours) {
    TARVO_REQUIRE_PEER(test::has_display() && painter.ok(), "serveur X (Xvfb)");
    TARVO_REQUIRE_PEER(test::tool_available("ffprobe") && test::tool_available("ffmpeg"), "ffprobe et ffmpeg");

    // Capture.
    auto gpu = create_gpu_device();
    ASSERT_TRUE(gpu.ok()) << gpu.error().text();
    Window win = painter.create_window(2100, 100, 1280, 720);
    auto capture = create_capture_item(gpu.value(), win, kFps);
    ASSERT_TRUE(capture.ok()) << capture.error().text();
    painter.quadrants(win, 1280, 720, kColours);
    auto got = next_capture_frame(capture.value());
    ASSERT_TRUE(got.ok() && got.value());

    // Conversion to the session's output size.
    FrameSize out = output_size(capture->frame_width, capture->frame_height, 360);
    ASSERT_EQ(out, (FrameSize{640, 360}));
    auto converter = create_video_converter(capture->frame_width, capture->frame_height, out.width, out.height);
    ASSERT_TRUE(converter.ok()) << converter.error().text();
    auto first = convert_frame(converter.value(), capture->frame->view(), 0);
    ASSERT_TRUE(first.ok());
    // These are the quadrant centres of the 640x360 output, used again on the decoded frame at the
    // end.
    const uint32_t xs[4] = {160, 480, 160, 480}, ys[4] = {90, 90, 270, 270};
    for (int q = 0; q < 4; ++q) expect_nv12_colour(*first.value(), xs[q], ys[q], kColours[q], 2.0, "captured quadrant");

    // Encoding: only the software encoder, so the test means the same on
    // every machine.
    auto chosen = choose_h264_encoder(software_encoder_only(), out.width, out.height, kFps, 2'000'000);
    ASSERT_TRUE(std::holds_alternative<H264Encoder>(chosen)) << std::get<std::string>(chosen);
    H264Encoder& encoder = std::get<H264Encoder>(chosen);

    std::vector<EncodedPacket> packets;
    auto collect = [&](EncodedPacket p) { packets.push_back(std::move(p)); };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    // 90 frames at 30 per second make three seconds. Frame number i rotates through the
    // converter's six output slots, and each converted frame is submitted before its slot is
    // written again.
    for (uint64_t i = 0; i < 90; ++i) {
        ASSERT_TRUE(next_capture_frame(capture.value()).ok());
        auto nv12 = convert_frame(converter.value(), capture->frame->view(), i);
        ASSERT_TRUE(nv12.ok());
        for (;;) {
            ASSERT_TRUE(drain_encoder_events(encoder, collect).ok());
            auto submitted = submit_encoder_input(encoder, *nv12.value(), int64_t(i) * kInterval, kInterval);
            ASSERT_TRUE(submitted.ok()) << submitted.error().text();
            if (submitted.value()) break;
            ASSERT_LT(std::chrono::steady_clock::now(), deadline);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    while (packets.size() < 90 && std::chrono::steady_clock::now() < deadline) {
        ASSERT_TRUE(drain_encoder_events(encoder, collect).ok());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(packets.size(), 90u);
    for (size_t i = 0; i < packets.size(); ++i) {
        EXPECT_EQ(packets[i].time, int64_t(i) * kInterval) << "packet " << i;
        // A keyframe on frames 0, 30 and 60 only is one keyframe a second at 30 fps.
        EXPECT_EQ(packets[i].keyframe, i % 30 == 0) << "packet " << i;
    }
    ASSERT_TRUE(encoder.header);
    const std::vector<uint8_t> header = *encoder.header;
    // If the whole header comes back unchanged, nothing but the parameter sets is in it.
    EXPECT_EQ(find_parameter_sets(header), header) << "the header is SPS and PPS in Annex-B form";
    drop_h264_encoder(encoder);

    // The raw stream as a clip carries it: header, then the access units.
    const std::string h264 = (tmp_.path() / "path.h264").string();
    {
        std::ofstream file(h264, std::ios::binary);
        file.write(reinterpret_cast<const char*>(header.data()), std::streamsize(header.size()));
        for (const auto& p : packets) file.write(reinterpret_cast<const char*>(p.data->data()), std::streamsize(p.data->size()));
    }

    std::string stream = run("ffprobe -v error -f h264 -select_streams v:0 -show_entries "
                             "stream=codec_name,profile,width,height,has_b_frames -of default=nw=1 " + test::shell_quote(h264));
    EXPECT_NE(stream.find("codec_name=h264\n"), std::string::npos) << stream;
    EXPECT_NE(stream.find("profile=High\n"), std::string::npos) << stream;
    EXPECT_NE(stream.find("width=640\n"), std::string::npos) << stream;
    EXPECT_NE(stream.find("height=360\n"), std::string::npos) << stream;
    // No B frames agrees with packets coming out in submission order, as the timestamp checks
    // above require.
    EXPECT_NE(stream.find("has_b_frames=0\n"), std::string::npos) << stream;

    std::istringstream frames(run("ffprobe -v error -f h264 -show_entries frame=key_frame,pict_type -of csv=p=0 " + test::shell_quote(h264)));
    std::vector<std::string> lines;
    for (std::string line; std::getline(frames, line);) {
        // A frame with side data gets a trailing field and an empty line.
        if (line.empty()) continue;
        // csv=p=0 prints key_frame and pict_type as "1,I" or "0,P". Keeping three characters drops
        // any trailing field.
        lines.push_back(line.substr(0, 3));
    }
    ASSERT_EQ(lines.size(), 90u) << testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
        // Every frame other than 0, 30 and 60 must be a P frame, so the stream has no B frames and
        // no extra keyframes.
        EXPECT_EQ(lines[i], i % 30 == 0 ? "1,I" : "0,P") << "frame " << i;
    }

    // Decoded colours: frame 45, back to RGB.
    std::string rgb = run("ffmpeg -v error -f h264 -i " + test::shell_quote(h264) +
                          " -vf select='eq(n\\,45)' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
    // One 640 × 360 rgb24 frame is 691,200 bytes.
    ASSERT_EQ(rgb.size(), size_t(640) * 360 * 3);
    for (int q = 0; q < 4; ++q) {
        const uint8_t* px = reinterpret_cast<const uint8_t*>(rgb.data()) + (size_t(ys[q]) * 640 + xs[q]) * 3;
        // The tolerance of 8 allows for the trip through limited-range YUV and H.264 compression.
        EXPECT_NEAR(px[0], kColours[q].r, 8) << "decoded quadrant " << q;
        EXPECT_NEAR(px[1], kColours[q].g, 8) << "decoded quadrant " << q;
        EXPECT_NEAR(px[2], kColours[q].b, 8) << "decoded quadrant " << q;
    }
    painter.destroy(win);
}

}  // namespace
}  // namespace tarvo
