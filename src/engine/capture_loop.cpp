#include "engine/capture_loop.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <functional>
#include <thread>
#include <utility>
#include <variant>

#include "base/clock.h"
#include "core/log.h"
#include "engine/screen_capture.h"
#include "engine/video_converter.h"

namespace tarvo {

uint32_t frame_interval(uint32_t fps) { return 10'000'000u / std::max<uint32_t>(fps, 1); }

void sleep_until_100ns(int64_t deadline) {
    // One sleep to an absolute time on the monotonic clock (that of
    // monotonic_100ns): no drift from reading the clock, one wake-up per frame.
    timespec at{};
    at.tv_sec = static_cast<time_t>(deadline / 10'000'000);
    at.tv_nsec = static_cast<long>(deadline % 10'000'000) * 100;
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr) == EINTR) {
    }
}

namespace {

constexpr int64_t kFirstFrameWait = 50'000'000;  // 5 s
constexpr int64_t kFirstFramePoll = 20'000;      // µs
constexpr int64_t kWindowCheck = 10'000'000;     // 1 s

// Everything the thread owns, released in one order on every way out.
struct Owned {
    std::optional<GpuDevice> device;
    std::optional<ScreenCapture> capture;
    std::optional<VideoConverter> converter;
    std::optional<H264Encoder> encoder;
    std::unique_ptr<Renderer> renderer;
    PreviewState preview;

    ~Owned() {
        close_preview(preview);
        renderer.reset();
        if (encoder) drop_h264_encoder(*encoder);
        encoder.reset();
        converter.reset();
        if (capture) drop_capture_session(*capture);
        capture.reset();
        device.reset();
    }
};

std::string target_word(uint64_t target) { return target ? "de la fenêtre" : "de l'écran"; }

}  // namespace

std::optional<std::string> capture_encode_loop(CaptureInputs& in, const CaptureEnvironment& env) {
    auto log = [&](std::string_view line) {
        if (env.log) env.log(line);
        else write_log(line);
    };
    auto now = [&] { return env.now ? env.now() : monotonic_100ns(); };
    auto sleep_us = [&](int64_t us) {
        if (env.sleep_us) env.sleep_us(us);
        else std::this_thread::sleep_for(std::chrono::microseconds(us));
    };
    // The wait for a frame's due time: the injected sleeper when there is
    // one, one absolute-deadline sleep on the real clock otherwise.
    auto sleep_until = [&](int64_t due) {
        if (env.sleep_until) env.sleep_until(due);
        else if (env.now || env.sleep_us) sleep_us((std::max<int64_t>(due - now(), 0) + 9) / 10);  // µs, rounded up
        else sleep_until_100ns(due);
    };
    const CaptureSettings& settings = in.settings;
    Owned own;

    // Start-up.
    const uint64_t first_target = in.target->load();
    {
        auto device = env.open_device();
        if (!device) return "carte graphique indisponible (" + device.error().text() + ")";
        own.device = std::move(device.value());
    }
    {
        auto capture = create_capture_item(*own.device, first_target, settings.fps);
        if (!capture) return "capture " + target_word(first_target) + " refusée (" + capture.error().text() + ")";
        own.capture = std::move(capture.value());
    }
    uint64_t current_target = first_target;
    for (const int64_t deadline = now() + kFirstFrameWait;;) {
        auto got = next_capture_frame(*own.capture);
        if (!got) return "capture (" + got.error().text() + ")";
        if (got.value()) break;
        if (now() > deadline) {
            if (first_target != 0 && own.device->device->window_minimised(first_target)) {
                return std::string("le jeu est réduit dans la barre des tâches");
            }
            return std::string("aucune image reçue du jeu");
        }
        sleep_us(kFirstFramePoll);
    }
    const uint32_t frame_width = own.capture->frame_width, frame_height = own.capture->frame_height;
    const FrameSize out = output_size(frame_width, frame_height, settings.max_height);
    {
        auto converter = create_video_converter(frame_width, frame_height, out.width, out.height);
        if (!converter) return "conversion vidéo (" + converter.error().text() + ")";
        own.converter = std::move(converter.value());
    }
    WorkGate& gate = env.gate;
    if (gate.closed_for_good()) return std::string(kCaptureEnding);
    {
        H264Candidates candidates = env.encoders();
        order_candidates(candidates, own.device->adapter_id);
        auto chosen = choose_h264_encoder(std::move(candidates), out.width, out.height, settings.fps, settings.bitrate);
        if (auto* error = std::get_if<std::string>(&chosen)) return *error;
        own.encoder = std::move(std::get<H264Encoder>(chosen));
    }
    H264Encoder& encoder = *own.encoder;
    {
        auto ring = in.ring->lock();
        ring->width = out.width;
        ring->height = out.height;
        ring->encoder_name = encoder.name;
        // The window at the frame rate, a key frame's worth more, and some room for late ticks.
        const uint64_t window_seconds = ring_window(settings.clip_seconds) / 10'000'000 + 2;
        reserve_packet_queue(ring->packets, static_cast<size_t>(window_seconds * settings.fps));
    }
    // Said before the end's reason in the log, or not at all.
    const auto say_capture = [&] {
        log("Capture " + std::to_string(frame_width) + "x" + std::to_string(frame_height) + " → " +
            std::to_string(out.width) + "x" + std::to_string(out.height) + " @" + std::to_string(settings.fps) +
            " ips, " + std::to_string(settings.bitrate / 1000) + " kb/s, " + encoder.name);
    };
    if (!gate.before_end(say_capture)) return std::string(kCaptureEnding);
    in.report.send(std::nullopt);  // nobody may be waiting any more

    if (env.create_renderer) {
        auto renderer = env.create_renderer();
        if (renderer) own.renderer = std::move(renderer.value());
        else log("Studio indisponible (" + renderer.error().text() + ")");
    } else {
        log("Studio indisponible (compositeur de scène absent)");
    }
    own.preview = make_preview_state(now());

    // Pacing on the session clock.
    const int64_t interval = frame_interval(settings.fps);
    const int64_t window = ring_window(settings.clip_seconds);
    const int64_t start = now();
    const int64_t offset = start - in.clock_origin;
    const int64_t late_limit = 4 * interval;
    int64_t last_window_check = start;
    uint64_t index = 0;
    uint64_t skipped_total = 0;
    uint64_t last_attempted = current_target;
    bool switch_failed = false;
    // The NV12 picture of the last tick while its source picture stays the
    // same: a screen that shows nothing new is not converted again.
    const platform::Nv12Frame* unchanged = nullptr;
    // With an encoder that has input frames of its own, pictures are drawn
    // straight into them (no copy); `encoder_current` then says that the
    // encoder's last input is the current picture, which it repeats.
    bool in_place = false;
    bool encoder_current = false;
    {
        auto planes = encoder_input_frame(encoder);
        if (!planes) return "encodeur (" + planes.error().text() + ")";
        in_place = planes.value().has_value();
    }
    auto forget_picture = [&] {
        unchanged = nullptr;
        encoder_current = false;
    };

    auto skip = [&](uint64_t n) {
        skipped_total += n;
        in.skipped->fetch_add(n);
    };
    // Made once: a callable this size built at every drain would be a heap
    // allocation a frame.
    const std::function<void(EncodedPacket)> to_ring = [&](EncodedPacket packet) {
        // The header goes in before the first packet: a clip cut in between
        // would otherwise find pictures without their parameter sets.
        if (encoder.header) {
            auto ring = in.ring->lock();
            if (!ring->header) ring->header = encoder.header;
        }
        push_encoded_packet(*in.ring, std::move(packet), window);
    };
    auto drain = [&]() -> std::optional<std::string> {
        auto error = drain_encoder_events(encoder, to_ring);
        if (!error.ok()) return "encodeur (" + error.error().text() + ")";
        return std::nullopt;
    };
    auto wants_preview = [&] { return env.preview.wanted && env.preview.wanted(); };

    // The encoder's first input requests are taken before frame 0 is due, so
    // that the first frame is not lost for want of a credit.
    std::optional<std::string> failure = drain();
    while (!failure) {
        if (in.stop->load()) break;
        const bool live = in.ring->live_attached();

        if (now() - last_window_check > kWindowCheck) {
            last_window_check = now();
            if (current_target != 0 && !own.device->device->window_exists(current_target)) {
                if (!live) {
                    failure = "la fenêtre du jeu s'est fermée";
                    break;
                }
                in.target->store(0);
            }
        }

        const uint64_t wanted = in.target->load();
        if (wanted == current_target) {
            switch_failed = false;  // a later change to the refused target is tried again
        } else if (!switch_failed || wanted != last_attempted) {
            last_attempted = wanted;
            auto capture = create_capture_item(*own.device, wanted, settings.fps);
            if (capture) {
                log(std::string("Capture : ") + (wanted == 0 ? "écran principal" : "fenêtre du jeu"));
                drop_capture_session(*own.capture);
                own.capture = std::move(capture.value());
                forget_picture();
                current_target = wanted;
                switch_failed = false;
            } else {
                log("Changement de capture refusé (" + capture.error().text() + ")");
                switch_failed = true;
            }
        }

        const int64_t t = now();
        const int64_t due = start + static_cast<int64_t>(index) * interval;
        if (t < due) {
            sleep_until(due);
            failure = drain();
            continue;
        }

        // Frame tick.
        const int64_t late = t - due;
        if (late > late_limit) {
            const uint64_t n = static_cast<uint64_t>(late / interval);
            index += n;
            skip(n);
        }
        auto got = next_capture_frame(*own.capture);
        const int64_t grab_end = env.on_frame ? now() : 0;
        auto handed = [&](bool submitted) {
            if (!submitted) skip(1);
            else if (env.on_frame) env.on_frame(static_cast<int64_t>(index) * interval + offset, t, grab_end);
        };
        if (!got) {
            failure = "capture (" + got.error().text() + ")";
            break;
        }
        ScreenCapture& capture = *own.capture;
        if (got.value()) forget_picture();
        if (capture.frame) {
            if (capture.frame_width != own.converter->source_width ||
                capture.frame_height != own.converter->source_height) {
                auto converter = create_video_converter(capture.frame_width, capture.frame_height, out.width, out.height);
                if (!converter) {
                    failure = "conversion vidéo (" + converter.error().text() + ")";
                    break;
                }
                own.converter = std::move(converter.value());
                forget_picture();
            }
            const platform::BgraView frame = capture.frame->view();
            // The preview gives way whenever the frame loop falls behind.
            const bool behind = late > interval || encoder.input_credits == 0 || (live && in.ring->live_behind());
            preview_step(own.preview, frame, own.renderer, t, env.preview, log, behind);

            platform::BgraView picture = frame;
            bool composed_picture = false;
            if (live && own.renderer) {
                auto composed = own.renderer->compose_frame(frame, true);
                if (composed) {
                    picture = composed.value();
                    composed_picture = true;
                } else {
                    log("Studio coupé : " + composed.error().text());
                    own.renderer.reset();
                }
            } else if (!live && own.renderer && !wants_preview()) {
                own.renderer->reset_renderer();
            }

            // A frame without an input credit is lost anyway: it is not converted.
            if (encoder.input_credits == 0) {
                skip(1);
            } else if (in_place) {
                if (composed_picture || !encoder_current) {
                    auto planes = encoder_input_frame(encoder);
                    if (!planes || !planes.value()) {
                        failure = "encodeur (" + (planes ? std::string("image d'entrée absente") : planes.error().text()) + ")";
                        break;
                    }
                    if (auto error = convert_frame_into(*own.converter, picture, *planes.value()); !error.ok()) {
                        failure = "conversion vidéo (" + error.error().text() + ")";
                        break;
                    }
                    encoder_current = !composed_picture;  // the scene may move on every tick
                }
                const int64_t time = static_cast<int64_t>(index) * interval + offset;
                auto submitted = submit_encoder_input_in_place(encoder, time, interval);
                if (!submitted) {
                    failure = "encodeur (" + submitted.error().text() + ")";
                    break;
                }
                handed(submitted.value());
            } else {
                if (composed_picture || !unchanged) {
                    auto nv12 = convert_frame(*own.converter, picture, index);
                    if (!nv12) {
                        failure = "conversion vidéo (" + nv12.error().text() + ")";
                        break;
                    }
                    unchanged = nv12.value();
                }
                const platform::Nv12Frame* nv12 = unchanged;
                if (composed_picture) unchanged = nullptr;  // the scene may move on every tick
                const int64_t time = static_cast<int64_t>(index) * interval + offset;
                auto submitted = submit_encoder_input(encoder, *nv12, time, interval);
                if (!submitted) {
                    failure = "encodeur (" + submitted.error().text() + ")";
                    break;
                }
                handed(submitted.value());
            }
        }
        if ((failure = drain())) break;
        ++index;
    }

    // End.
    if (env.preview.release_slot) env.preview.release_slot();
    if (skipped_total > 0) log("Images sautées pendant l'enregistrement : " + std::to_string(skipped_total));
    return failure;  // `own` releases the rest in its order
}

void capture_thread(CaptureInputs inputs, CaptureEnvironment env) {
    std::optional<std::string> failure = capture_encode_loop(inputs, env);
    if (!failure) return;
    inputs.report.send(failure);  // ignored when nobody waits
    std::lock_guard lock(inputs.status->mutex);
    inputs.status->text = std::move(failure);
}

}  // namespace tarvo
