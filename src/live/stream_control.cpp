/*
 * Starts a session's live stream on a detached thread and runs it to its end. start_stream opens a
 * bounded packet channel sized from the frame rate, gives its sender and a fresh resync flag to
 * the session's ring, and moves the receiver, the session's audio rings, clock origin and delay
 * into the thread's context; the new handle then replaces the session's under its lock.
 * live_thread logs and stores the stream's outcome, if there is one, and clears the connected
 * flag.
 */
#include "live/stream_control.h"

#include <thread>

#include "core/log.h"
#include "live/live_session.h"

namespace tarvo {

void start_stream(RecordingSession& session, const StreamTarget& target) {
    auto [sender, receiver] = bounded_channel<EncodedPacket>(stream_channel_capacity(session.settings.fps));
    ResyncFlag resync = std::make_shared<std::atomic<bool>>(false);
    session.ring->attach_live(LivePair{std::move(sender), resync});

    StreamContext context{
        .receiver = std::move(receiver),
        .capture = session.settings,
        .resync = resync,
        .ring = session.ring,
        .pc_sound = session.pc_sound,
        .microphone = session.microphone,
        .mic_enabled = session.mic_on,
        .origin = session.clock_origin,
        .delay = static_cast<int64_t>(target.delay_s) * 10'000'000,
        .resolve = {},  // the system resolver
    };
    LiveHandle handle;
    // The thread receives its own shared pointers to the handle's flags and error, so they stay
    // alive after the detach.
    std::thread(live_thread, target, std::move(context), handle.stop, handle.connected, handle.error,
                handle.reconnecting)
        .detach();
    std::lock_guard lock(session.live->mutex);
    session.live->handle = std::move(handle);
}

void live_thread(StreamTarget target, StreamContext context, AtomicFlag stop, AtomicFlag connected,
                 std::shared_ptr<LiveError> error, AtomicFlag reconnecting) {
    auto outcome = run_live_stream(target, context, *stop, *connected, reconnecting.get());
    if (outcome) {
        write_log("Live arrêté : " + *outcome);
        std::lock_guard lock(error->mutex);
        error->text = std::move(*outcome);
    }
    // Connected is cleared on every end, also when there is no outcome.
    connected->store(false);
}

}  // namespace tarvo
