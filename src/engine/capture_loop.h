// The capture/encode thread of a recording session: it captures the game
// window or the primary monitor, converts and encodes one frame every 1/fps
// second on the session clock (repeating the newest picture when nothing new
// came), keeps every access unit in the session's replay ring, feeds the
// page's preview, counts the frames it could not encode, and ends on the
// session's stop flag or on an error that becomes the session's end text.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/channel.h"
#include "bus/work_gate.h"
#include "engine/capture_settings.h"
#include "engine/gpu_device.h"
#include "engine/h264_encoder.h"
#include "engine/preview_frames.h"
#include "engine/replay_ring.h"
#include "studio/renderer.h"

namespace tarvo {

// The text with which a session's capture thread ended; empty while it runs
// or after it ended on the stop flag.
struct SessionStatus {
    std::mutex mutex;
    std::optional<std::string> text;
};

// The start-up report: nothing once encoding works, else the error text.
using CaptureReport = std::optional<std::string>;

// What the session hands its capture thread.
struct CaptureInputs {
    Sender<CaptureReport> report;
    std::shared_ptr<std::atomic<uint64_t>> target;  // window handle; 0 = primary monitor
    CaptureSettings settings;
    int64_t clock_origin = 0;  // capture clock at the session's start
    std::shared_ptr<std::atomic<bool>> stop;
    std::shared_ptr<ReplayRing> ring;
    std::shared_ptr<std::atomic<uint64_t>> skipped;
    std::shared_ptr<SessionStatus> status;
};

// Where the thread gets its display, encoders, clock, scene and preview. The
// defaults are the real ones; a scene compositor is optional.
struct CaptureEnvironment {
    std::function<platform::Result<GpuDevice>()> open_device = create_gpu_device;
    std::function<H264Candidates()> encoders = platform::enum_h264_encoders;
    std::function<int64_t()> now;            // capture clock, 100 ns; empty: monotonic_100ns
    std::function<void(int64_t)> sleep_us;   // empty: the thread sleeps
    // The wait for a frame's due time (capture clock). Empty: one sleep to
    // that time, on the injected sleeper when there is one.
    std::function<void(int64_t)> sleep_until;
    std::function<void(std::string_view)> log;  // empty: write_log
    RendererFactory create_renderer;          // empty: the session runs without the scene
    PreviewHooks preview;
    // Called for every frame handed to the encoder: its time on the session
    // clock, and the capture clock before and after its picture was taken.
    std::function<void(int64_t time, int64_t grab_start, int64_t grab_end)> on_frame;
    // The program's gate: once it is closed for good the program ends, and
    // no capture starts (kCaptureEnding).
    std::reference_wrapper<WorkGate> gate = work_gate();
};

// The failure of a capture whose start the program's end overtook.
inline constexpr const char* kCaptureEnding = "arrêt du programme en cours";

// The frame duration at fps (100-ns units), fps 0 counting as 1.
uint32_t frame_interval(uint32_t fps);

// Sleeps until `deadline` on the monotonic clock in 100-ns units (that of
// monotonic_100ns); returns at once when it has passed.
void sleep_until_100ns(int64_t deadline);

// The work of the thread: nothing after a stop, else the error text. Sends
// the success report once the encoder runs, before the first frame. Once the
// program's end has begun it opens no encoder, says nothing of a capture and
// gives kCaptureEnding.
std::optional<std::string> capture_encode_loop(CaptureInputs& inputs, const CaptureEnvironment& env);

// The thread body: runs the loop and, when it fails, reports the text and
// stores it as the session's status.
void capture_thread(CaptureInputs inputs, CaptureEnvironment env);

}  // namespace tarvo
