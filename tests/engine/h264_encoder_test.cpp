/*
 * Tests the H.264 encoder's set-up and event handling against a scripted fake codec. Candidates
 * are first ordered with those on the capture adapter in front. choose_h264_encoder then tries
 * each candidate in turn, logging and releasing refused ones, and returns either an H264Encoder or
 * startup text. Once an encoder is chosen, drain_encoder_events turns need_input events into input
 * credits, which submit_encoder_input spends, and turns have_output events into EncodedPackets
 * while finding the stream header. Each fake shares one FakeCodecScript with its test: the test
 * queues events, samples and errors on the script, drains, then reads back what the encoder wrote
 * into it.
 */
#include "engine/h264_encoder.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sstream>

#include "fakes/fake_h264_codec.h"
#include "testkit/testkit.h"

namespace tarvo {
namespace {

// A packet with no data buffer compares as an empty vector rather than being dereferenced.
std::vector<uint8_t> bytes_of(const EncodedPacket& p) {
    return p.data ? std::vector<uint8_t>(p.data->begin(), p.data->end()) : std::vector<uint8_t>();
}

using platform::CodecEvent;
using platform::CodecOutput;
using platform::CodecOutputKind;
using platform::CodecProperty;
using platform::PlatformError;
using test::FakeCodecScript;
using test::FakeH264Candidate;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// Reads the log in the fixture's data directory and keeps only the text after the first "] " on
// each line, so "x] msg" becomes "msg"; a line without that marker is kept whole.
std::vector<std::string> log_lines(const std::filesystem::path& data) {
    std::vector<std::string> lines;
    std::istringstream in(test::read_file(data / "tarvostudio.log"));
    for (std::string line; std::getline(in, line);) {
        auto pos = line.find("] ");
        lines.push_back(pos == std::string::npos ? line : line.substr(pos + 2));
    }
    return lines;
}

// Maps each candidate through encoder_friendly_name so that order assertions read as names.
std::vector<std::string> names_of(const H264Candidates& candidates) {
    std::vector<std::string> names;
    for (const auto& c : candidates) names.push_back(encoder_friendly_name(*c));
    return names;
}

// Candidates on the device's adapter move to the front and everything else keeps its listed order,
// so the sort is stable.
TEST(EncoderCandidates, CaptureAdapterFirstOthersInEnumerationOrder) {
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, std::optional<uint64_t>>> listed;
        std::optional<uint64_t> device;
        std::vector<std::string> expected;
    };
    // For example, in the first case a and b sit on adapter 7 and c on 42; with device 42, c moves
    // first and a, b follow unchanged. A missing adapter never matches, and a missing device
    // leaves the list as given.
    const Case cases[] = {
        {"one on the capture adapter behind two others", {{"a", 7}, {"b", 7}, {"c", 42}}, 42, {"c", "a", "b"}},
        {"no adapter sorts with the other adapters", {{"a", std::nullopt}, {"b", 42}, {"c", 7}}, 42, {"b", "a", "c"}},
        {"several on the capture adapter keep their order", {{"a", 1}, {"b", 42}, {"c", 42}}, 42, {"b", "c", "a"}},
        {"device adapter unknown: order kept", {{"a", 1}, {"b", 2}}, std::nullopt, {"a", "b"}},
    };
    for (const auto& c : cases) {
        H264Candidates candidates;
        for (auto [name, adapter] : c.listed) candidates.push_back(std::make_unique<FakeH264Candidate>(name, adapter));
        order_candidates(candidates, c.device);
        EXPECT_EQ(names_of(candidates), c.expected) << c.what;
    }
}

// A candidate with no name gets this fixed French label, which also appears in the refusal log
// lines.
TEST(EncoderCandidates, UnnamedEncoderIsListedAsHardwareEncoder) {
    FakeH264Candidate unnamed(std::nullopt, std::nullopt);
    EXPECT_EQ(encoder_friendly_name(unnamed), "encodeur matériel");
}

// log_lines reads from this fixture's data() directory, and the exact ElementsAre checks rely on
// that log holding only this test's lines.
class ChooseEncoderTest : public test::TempHomeTest {};

TEST_F(ChooseEncoderTest, RefusedCandidateIsLoggedAndTheNextOneChosen) {
    H264Candidates candidates;
    auto first = std::make_unique<FakeH264Candidate>("Premier", std::nullopt);
    first->script()->failing_step = "output";
    first->script()->step_error = PlatformError{0xC00D36B4, "type refusé"};
    // The script pointers are taken before the candidates are moved into the vector; because the
    // script is shared, it stays readable after its candidate is released.
    auto first_script = first->script();
    auto second = std::make_unique<FakeH264Candidate>("Second", std::nullopt);
    auto second_script = second->script();
    candidates.push_back(std::move(first));
    candidates.push_back(std::move(second));

    // 1280×720 at 60 fps and 12'000'000 bit/s; these values must come back unchanged in the
    // session's formats and properties.
    auto chosen = choose_h264_encoder(std::move(candidates), 1280, 720, 60, 12'000'000);
    ASSERT_TRUE(std::holds_alternative<H264Encoder>(chosen));
    auto& encoder = std::get<H264Encoder>(chosen);
    EXPECT_EQ(encoder.name, "Second");
    // A freshly chosen encoder has no header and no input credits until its events are drained.
    EXPECT_FALSE(encoder.header);
    EXPECT_EQ(encoder.input_credits, 0u);
    EXPECT_TRUE(first_script->destroyed) << "a refused candidate is released";
    // Refusal format: "Encodeur refusé, <name> : <text> (<code as 0x and eight hex digits>)".
    EXPECT_THAT(log_lines(data()), ElementsAre("Encodeur refusé, Premier : type refusé (0xC00D36B4)"));

    // The session's settings, in the set-up order.
    EXPECT_THAT(second_script->steps, ElementsAre("activate", "low_latency", "output", "input", "begin"));
    EXPECT_EQ(second_script->output_format.width, 1280u);
    EXPECT_EQ(second_script->output_format.height, 720u);
    EXPECT_EQ(second_script->output_format.fps, 60u);
    EXPECT_EQ(second_script->output_format.bitrate, 12'000'000u);
    EXPECT_EQ(second_script->input_format.width, 1280u);
    // Rate control mode 0, mean bit rate equal to the requested bitrate, gop size equal to fps (60
    // frames at 60 fps, so one keyframe per second) and no B-pictures, set in that order.
    EXPECT_THAT(second_script->values,
                ElementsAre(Pair(CodecProperty::rate_control_mode, 0u), Pair(CodecProperty::mean_bit_rate, 12'000'000u),
                            Pair(CodecProperty::gop_size, 60u), Pair(CodecProperty::b_picture_count, 0u)));
    // Dropping the encoder must both end the session and destroy the codec.
    drop_h264_encoder(encoder);
    EXPECT_TRUE(second_script->ended);
    EXPECT_TRUE(second_script->destroyed);
}

TEST_F(ChooseEncoderTest, StartupTextWhenNoCandidateIsLeft) {
    // An empty candidate list yields this fixed startup text instead of an encoder.
    EXPECT_EQ(std::get<std::string>(choose_h264_encoder({}, 640, 360, 30, 1'000'000)), "aucun encodeur vidéo matériel");

    H264Candidates candidates;
    auto a = std::make_unique<FakeH264Candidate>(std::nullopt, std::nullopt);
    // An activation error with empty text is logged as the bare code, under the fallback name
    // because this candidate is unnamed.
    a->activate_error = PlatformError{0x80070057, ""};
    auto b = std::make_unique<FakeH264Candidate>("B", std::nullopt);
    b->script()->failing_step = "begin";
    b->script()->step_error = PlatformError{0x1, "démarrage impossible"};
    candidates.push_back(std::move(a));
    candidates.push_back(std::move(b));
    auto chosen = choose_h264_encoder(std::move(candidates), 640, 360, 30, 1'000'000);
    // When every candidate is refused, the returned text is the last refusal; code 0x1 is padded
    // to 0x00000001.
    EXPECT_EQ(std::get<std::string>(chosen), "B : démarrage impossible (0x00000001)");
    EXPECT_THAT(log_lines(data()), ElementsAre("Encodeur refusé, encodeur matériel : 0x80070057",
                                               "Encodeur refusé, B : démarrage impossible (0x00000001)"));
}

// A failed low-latency step and refused codec values are tolerated, so the only candidate is still
// chosen.
TEST_F(ChooseEncoderTest, RefusedLowLatencyAndCodecValuesStillGiveAnEncoder) {
    H264Candidates candidates;
    auto only = std::make_unique<FakeH264Candidate>("Têtu", std::nullopt);
    only->script()->failing_step = "low_latency";
    only->script()->refuse_values = true;
    candidates.push_back(std::move(only));
    auto chosen = choose_h264_encoder(std::move(candidates), 640, 360, 30, 1'000'000);
    ASSERT_TRUE(std::holds_alternative<H264Encoder>(chosen));
    EXPECT_EQ(std::get<H264Encoder>(chosen).name, "Têtu");
}

// An encoder already chosen, driven by its script.
class EncoderEventsTest : public ::testing::Test {
protected:
    // The fixture's encoder wraps a FakeH264Codec bound to the fixture's script, skipping
    // choose_h264_encoder; the 64×64 frame is reused for every submission.
    EncoderEventsTest() {
        encoder.name = "fake";
        encoder.transform = std::make_unique<test::FakeH264Codec>(script);
        frame.allocate(64, 64);
    }

    // Every packet emitted while draining is appended to packets, so later checks can index them
    // in output order.
    platform::Result<void> drain() {
        return drain_encoder_events(encoder, [&](EncodedPacket p) { packets.push_back(std::move(p)); });
    }

    std::shared_ptr<FakeCodecScript> script = std::make_shared<FakeCodecScript>();
    H264Encoder encoder;
    platform::Nv12Frame frame;
    std::vector<EncodedPacket> packets;
};

TEST_F(EncoderEventsTest, FramesAreSubmittedOnlyAgainstInputCredits) {
    // With zero credits, submission succeeds with false and reaches nothing in the codec.
    auto no_credit = submit_encoder_input(encoder, frame, 0, 333'333);
    ASSERT_TRUE(no_credit.ok());
    EXPECT_FALSE(no_credit.value());
    EXPECT_TRUE(script->input_times.empty());

    // Only need_input events add credits: two need_input events plus one other event leave 2.
    script->push_event(CodecEvent::need_input);
    script->push_event(CodecEvent::other);
    script->push_event(CodecEvent::need_input);
    ASSERT_TRUE(drain().ok());
    EXPECT_EQ(encoder.input_credits, 2u);

    // Three frames meet two credits: the first two are submitted and spend them, and the third
    // returns ok without reaching the codec.
    for (int64_t t : {333'333, 666'666, 999'999}) ASSERT_TRUE(submit_encoder_input(encoder, frame, t, 333'333).ok());
    EXPECT_EQ(encoder.input_credits, 0u);
    EXPECT_THAT(script->input_times, ElementsAre(333'333, 666'666)) << "the third frame had no credit";
    EXPECT_THAT(script->input_durations, ElementsAre(333'333, 333'333));
}

// A rejected input returns the codec's error as "text (code)" and leaves the credit unspent, so
// the frame can be retried.
TEST_F(EncoderEventsTest, FailedInputKeepsTheCredit) {
    script->push_event(CodecEvent::need_input);
    ASSERT_TRUE(drain().ok());
    script->input_error = PlatformError{0xC00D6D60, "entrée refusée"};
    auto submitted = submit_encoder_input(encoder, frame, 0, 1);
    ASSERT_FALSE(submitted.ok());
    EXPECT_EQ(submitted.error().text(), "entrée refusée (0xC00D6D60)");
    EXPECT_EQ(encoder.input_credits, 1u);
}

// Each sample's bytes are copied exactly. A missing sample time reads as 0 and a missing
// clean-point flag as not a keyframe.
TEST_F(EncoderEventsTest, OutputsBecomePacketsOfTheirExactBytes) {
    const std::vector<uint8_t> slice = {0, 0, 0, 1, 0x65, 0x88, 0x84};
    script->push_sample(slice, 1'000, true);
    script->push_sample({0, 0, 1, 0x41, 0x9a}, std::nullopt, std::nullopt);
    script->push_event(CodecEvent::have_output);
    script->push_event(CodecEvent::have_output);
    ASSERT_TRUE(drain().ok());
    ASSERT_EQ(packets.size(), 2u);
    EXPECT_EQ(bytes_of(packets[0]), slice);
    EXPECT_EQ(bytes_of(packets[1]), (std::vector<uint8_t>{0, 0, 1, 0x41, 0x9a}));
    EXPECT_EQ(packets[0].time, 1'000);
    EXPECT_TRUE(packets[0].keyframe);
    EXPECT_EQ(packets[1].time, 0) << "an unreadable time reads as 0";
    EXPECT_FALSE(packets[1].keyframe) << "an unreadable clean point is not a keyframe";
}

// When the codec does not provide its own samples, the supplied buffer is the larger of the
// reported size and 1'048'576: 0 gives 1'048'576 and 4'000'000 stays 4'000'000. When the codec
// does provide them, the recorded size is 0.
TEST_F(EncoderEventsTest, SuppliedBufferHoldsAtLeastOneMebibyte) {
    struct Case {
        platform::CodecOutputInfo info;
        size_t expected;
    };
    const Case cases[] = {
        {{false, 0}, 1'048'576},
        {{false, 1'048'576}, 1'048'576},
        {{false, 4'000'000}, 4'000'000},
        {{true, 4'000'000}, 0},  // the codec provides its own samples
    };
    for (const auto& c : cases) {
        script->info = c.info;
        // Cleared for each case so that ElementsAre sees only this case's single supply.
        script->supplied_sizes.clear();
        script->push_sample({0, 0, 1, 0x41, 1}, 5, false);
        script->push_event(CodecEvent::have_output);
        ASSERT_TRUE(drain().ok());
        EXPECT_THAT(script->supplied_sizes, ElementsAre(c.expected));
        EXPECT_EQ(bytes_of(packets.back()), (std::vector<uint8_t>{0, 0, 1, 0x41, 1}));
    }
}

// Three have_output events meet a stream change, which renegotiates and emits nothing, then a
// default "need more input" output, which emits nothing, then one sample: one packet and one
// renegotiation.
TEST_F(EncoderEventsTest, StreamChangeRenegotiatesAndNeedMoreInputGivesNothing) {
    CodecOutput change;
    change.kind = CodecOutputKind::stream_change;
    script->outputs.emplace_back(change);
    script->outputs.emplace_back(CodecOutput{});  // need more input
    script->push_sample({0, 0, 1, 0x65, 1}, 0, true);
    for (int i = 0; i < 3; ++i) script->push_event(CodecEvent::have_output);
    ASSERT_TRUE(drain().ok());
    EXPECT_EQ(script->renegotiations, 1);
    EXPECT_EQ(packets.size(), 1u);

    script->outputs.emplace_back(change);
    // A failed renegotiation ends the drain with the codec's error text.
    script->renegotiate_error = PlatformError{0xC00D36B2, "type indisponible"};
    script->push_event(CodecEvent::have_output);
    auto error = drain();
    ASSERT_FALSE(error.ok());
    EXPECT_EQ(error.error().text(), "type indisponible (0xC00D36B2)");
}

// The failing output stops the drain before the queued need_input is read, which is why the
// credits stay at 0.
TEST_F(EncoderEventsTest, FailuresOfEventsAndOutputsAreEncoderErrors) {
    script->outputs.emplace_back(PlatformError{0xC00D36B5, "sortie"});
    script->push_event(CodecEvent::have_output);
    script->push_event(CodecEvent::need_input);
    auto error = drain();
    ASSERT_FALSE(error.ok());
    EXPECT_EQ(error.error().code, 0xC00D36B5u);
    EXPECT_EQ(encoder.input_credits, 0u) << "draining stops at the failure";

    // The leftover need_input event is cleared so that the event-read failure comes first.
    script->events.clear();
    script->events.emplace_back(PlatformError{0xC00D3E85, "événement"});
    error = drain();
    ASSERT_FALSE(error.ok());
    EXPECT_EQ(error.error().code, 0xC00D3E85u);
}

// The output type's avcC record takes precedence: each length-prefixed set (length 0, 4 and then
// four bytes) becomes a four-byte start code plus those bytes. The in-band 67 11 / 68 22 sets of
// the sample are not used.
TEST_F(EncoderEventsTest, HeaderFromTheOutputTypeComesFirst) {
    // avcC record: SPS 67 64 00 1f, PPS 68 ee 3c 80.
    script->header = std::vector<uint8_t>{1, 0x64, 0, 0x1f, 0xff, 0xe1, 0, 4, 0x67, 0x64, 0, 0x1f, 1, 0, 4, 0x68, 0xee, 0x3c, 0x80};
    script->push_sample({0, 0, 0, 1, 0x67, 0x11, 0, 0, 0, 1, 0x68, 0x22, 0, 0, 0, 1, 0x65, 0x33}, 0, true);
    script->push_event(CodecEvent::have_output);
    ASSERT_TRUE(drain().ok());
    ASSERT_TRUE(encoder.header);
    EXPECT_EQ(*encoder.header,
              (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 0x64, 0, 0x1f, 0, 0, 0, 1, 0x68, 0xee, 0x3c, 0x80}));
}

// Without a header from the output type, the first keyframe containing parameter sets supplies the
// header: its SPS and PPS units with their start codes, without the slice. Non-keyframes and
// keyframes without sets are skipped, and a later keyframe's sets are ignored.
TEST_F(EncoderEventsTest, HeaderFromTheFirstKeyframeThatCarriesParameterSets) {
    const std::vector<uint8_t> p_frame = {0, 0, 0, 1, 0x67, 0x11, 0, 0, 0, 1, 0x68, 0x22, 0, 0, 0, 1, 0x41, 0x33};
    const std::vector<uint8_t> bare_key = {0, 0, 0, 1, 0x65, 0x44};
    const std::vector<uint8_t> key = {0, 0, 0, 1, 0x67, 0x55, 0, 0, 0, 1, 0x68, 0x66, 0, 0, 0, 1, 0x65, 0x77};
    const std::vector<uint8_t> later_key = {0, 0, 0, 1, 0x67, 0x99, 0, 0, 0, 1, 0x68, 0x99, 0, 0, 0, 1, 0x65, 0x77};

    script->push_sample(p_frame, 0, false);
    script->push_event(CodecEvent::have_output);
    ASSERT_TRUE(drain().ok());
    EXPECT_FALSE(encoder.header) << "only keyframes are searched";

    script->push_sample(bare_key, 1, true);
    script->push_event(CodecEvent::have_output);
    ASSERT_TRUE(drain().ok());
    EXPECT_FALSE(encoder.header) << "a keyframe without parameter sets leaves it absent";

    script->push_sample(key, 2, true);
    script->push_sample(later_key, 3, true);
    script->push_event(CodecEvent::have_output);
    script->push_event(CodecEvent::have_output);
    ASSERT_TRUE(drain().ok());
    ASSERT_TRUE(encoder.header);
    EXPECT_EQ(*encoder.header, (std::vector<uint8_t>{0, 0, 0, 1, 0x67, 0x55, 0, 0, 0, 1, 0x68, 0x66}))
        << "the header never changes once found";
    // Header search never withholds packets: all four samples still arrive.
    EXPECT_EQ(packets.size(), 4u);
}

}  // namespace
}  // namespace tarvo
