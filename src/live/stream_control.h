// The live stream of a recording session: what a stream takes from its
// session, and its start. The session's slots (the ring's sender slot and the
// live-handle slot) and their read-out and stop live with the session.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "base/channel.h"
#include "engine/audio_ring.h"
#include "engine/capture_settings.h"
#include "engine/encoded_packet.h"
#include "engine/recording_session.h"
#include "engine/replay_ring.h"
#include "engine/stream_link.h"
#include "platform/tcp_socket.h"

namespace tarvo {

using AtomicFlag = std::shared_ptr<std::atomic<bool>>;

// Everything the stream thread takes from its session.
struct StreamContext {
    Receiver<EncodedPacket> receiver;
    CaptureSettings capture;
    ResyncFlag resync;
    std::shared_ptr<ReplayRing> ring;
    std::shared_ptr<AudioRing> pc_sound;
    std::shared_ptr<AudioRing> microphone;
    AtomicFlag mic_enabled;
    int64_t origin = 0;  // 100 ns, the session clock's zero on the monotonic clock
    int64_t delay = 0;   // 100 ns
    // How the ingest's name is resolved: the system resolver when empty.
    platform::HostResolver resolve;
};

// The stream channel of a session: 3 × fps packets; fps 0 gives a rendezvous channel.
inline size_t stream_channel_capacity(uint32_t fps) { return static_cast<size_t>(fps) * 3; }

// Starts a stream thread for the session, replacing any earlier stream (whose
// channel closes and whose stop flag is raised). Never waits for the thread.
void start_stream(RecordingSession& session, const StreamTarget& target);

// The body of the stream thread.
void live_thread(StreamTarget target, StreamContext context, AtomicFlag stop, AtomicFlag connected,
                 std::shared_ptr<LiveError> error, AtomicFlag reconnecting);

}  // namespace tarvo
