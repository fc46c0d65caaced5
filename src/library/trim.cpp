/*
 * Cuts an excerpt between two times out of an MP4 clip into a new file and records it in the
 * library. trim_clip checks the range and reserves a free excerpt name. It then has
 * write_and_publish write the excerpt through write_excerpt, which opens the source, seeks, adds
 * the same tracks to a sink and runs copy_samples. The new entry takes its trigger, title, game
 * and engine_clip from the source's entry. run_trim holds a Trim pass of the work gate through the
 * cut and the recording, then posts its events. spawn_trim_thread takes that pass before its
 * detached thread starts.
 */
#include "library/trim.h"

#include <cmath>
#include <memory>

#include "base/os_error.h"
#include "bus/work_gate.h"
#include "core/log.h"
#include "core/paths.h"
#include "engine/clip_publish.h"
#include "library/clip_path.h"
#include "library/library.h"
#include "platform/mp4_sink.h"
#include "platform/mp4_source.h"
#include "bus/workers.h"

namespace tarvo {

namespace fs = std::filesystem;
using platform::PlatformError;
using platform::MediaTrack;
using platform::OwnedSample;

namespace {

constexpr const char* kStageRead = "lecture du clip";
constexpr const char* kStageCreate = "création du fichier";
constexpr const char* kStageCopy = "copie";
constexpr const char* kStageFinish = "finalisation";
constexpr const char* kEmptyRange = "la fin doit venir après le début";

// Positions are 100-nanosecond ticks, ten million per second.
constexpr double kTicksPerSecond = 10'000'000.0;
// This is about INT64_MAX as a double; products beyond it are clamped instead of being cast out of
// range.
constexpr double kMaxProduct = 9.223372036854775e18;

// NaN gives 0. Otherwise 1.5 seconds gives 15,000,000 ticks, with the cast truncating toward zero.
int64_t to_position(double seconds) {
    if (std::isnan(seconds)) return 0;
    const double product = seconds * kTicksPerSecond;
    if (product > kMaxProduct) return INT64_MAX;
    if (product < -kMaxProduct) return INT64_MIN;
    return static_cast<int64_t>(product);
}

std::string stage_error(const char* stage, const std::string& detail) { return std::string(stage) + " : " + detail; }

// The sample copy from the source's position to `end`, times shifted so the
// first video sample is at 0. The error of the first failing read or write.
platform::Result<void> copy_samples(platform::Mp4Source& source, platform::Mp4Sink& sink, int video_stream,
                                    int audio_stream, bool with_audio, int64_t start, int64_t end) {
    std::optional<OwnedSample> video, audio;
    // Replaces `slot` with the track's next sample.
    auto next = [&](MediaTrack::Kind kind, std::optional<OwnedSample>& slot) -> platform::Result<void> {
        auto read = source.read_sample(kind);
        if (!read) return read.error();
        slot = std::move(*read);
        return {};
    };
    if (auto e = next(MediaTrack::Kind::Video, video); !e.ok()) return e;
    int64_t base = start;
    // base is the earlier of the first video sample's presentation and decode times, so that frame
    // is written at 0 and its decode time never goes negative. Without a video sample, base stays
    // at `start`.
    if (video) base = video->decode_time ? std::min(video->time, *video->decode_time) : video->time;
    if (with_audio) {
        if (auto e = next(MediaTrack::Kind::Audio, audio); !e.ok()) return e;
        // Audio from before base is dropped, so the output's audio starts no earlier than its
        // video.
        while (audio && audio->time < base) {
            if (auto e = next(MediaTrack::Kind::Audio, audio); !e.ok()) return e;
        }
    }
    for (;;) {
        // The stop request is checked before each sample, so a stopping program aborts the copy
        // with kSaveStopped.
        if (work_gate().stopping()) return PlatformError::plain(kSaveStopped);
        const bool audio_pending = with_audio && audio && audio->time < end;
        const bool video_done = !video || video->time >= end;
        // Samples are interleaved by time. Audio goes first when it is earlier than the pending
        // video sample, or once video is done: video at 40 and audio at 20 writes the audio, while
        // equal times write the video.
        const bool write_audio = audio_pending && (video_done || audio->time < video->time);
        // The copy ends only when both tracks have reached `end` or run out.
        if (video_done && !audio_pending) return {};
        if (write_audio) {
            OwnedSample& s = *audio;
            // Times are shifted in place, so a sample at base+X is written at X.
            s.time -= base;
            if (s.decode_time) *s.decode_time -= base;
            if (auto e = sink.write_sample(audio_stream, s.view()); !e.ok()) return e;
            if (auto e = next(MediaTrack::Kind::Audio, audio); !e.ok()) return e;
        } else {
            OwnedSample& s = *video;
            s.time -= base;
            if (s.decode_time) *s.decode_time -= base;
            if (auto e = sink.write_sample(video_stream, s.view()); !e.ok()) return e;
            if (auto e = next(MediaTrack::Kind::Video, video); !e.ok()) return e;
        }
    }
}

// Reads the range of the source into `file` (index at the end); the error text.
std::optional<std::string> write_excerpt(const TrimRequest& request, const fs::path& file) {
    const int64_t start = trim_start_position(request.start);
    const int64_t end = trim_end_position(request.end);

    const char* stage = kStageRead;
    // `stage` is captured by reference, so an error names whichever stage is current when it
    // happens.
    auto fail = [&](const PlatformError& e) { return stage_error(stage, e.text()); };

    auto opened = platform::open_mp4_source(request.path);
    if (!opened) return fail(opened.error());
    std::unique_ptr<platform::Mp4Source> source = std::move(*opened);
    const auto video_track = source->track(MediaTrack::Kind::Video);
    auto audio_track = source->track(MediaTrack::Kind::Audio);
    // A source with no audio track has its audio dropped, and the copy then runs on video alone.
    if (!audio_track) source->drop_audio();
    if (start > 0) {
        if (auto e = source->seek(start); !e.ok()) return fail(e.error());
    }

    stage = kStageCreate;
    auto created = platform::create_mp4_sink(file);
    if (!created) return fail(created.error());
    std::unique_ptr<platform::Mp4Sink> sink = std::move(*created);
    auto video_stream = sink->add_stream(*video_track);
    if (!video_stream) return fail(video_stream.error());
    // This stays -1 when there is no audio; copy_samples never uses it then, because with_audio is
    // false.
    int audio_stream = -1;
    if (audio_track) {
        auto added = sink->add_stream(*audio_track);
        if (!added) return fail(added.error());
        audio_stream = *added;
    }
    // Writing begins only after every stream has been added.
    if (auto e = sink->begin_writing(); !e.ok()) return fail(e.error());

    stage = kStageCopy;
    if (auto e = copy_samples(*source, *sink, *video_stream, audio_stream, audio_track.has_value(), start, end);
        !e.ok()) {
        return fail(e.error());
    }

    stage = kStageFinish;
    if (auto e = sink->finalize(); !e.ok()) return fail(e.error());
    return std::nullopt;
}

SaveResult record_excerpt(const fs::path& source, const fs::path& output) {
    // A source the library does not know gives a blank entry: empty trigger and game, and a title
    // taken from the file stem.
    const Entry entry = find_entry(source.string());
    const std::string game = clip_game_name(entry);
    const std::string title = entry.title.empty() ? file_stem(source.string()) : entry.title;
    // An excerpt of one of the engine's clips is the program's own as its source is.
    return record_clip(output.string(), entry.trigger, title + " (extrait)", game, entry.engine_clip);
}

}  // namespace

// Zero, negative and NaN starts all give 0, since NaN > 0 is false.
int64_t trim_start_position(double seconds) { return seconds > 0 ? to_position(seconds) : 0; }

// The end is not clamped to the clip; a NaN end gives 0, which makes the range empty.
int64_t trim_end_position(double seconds) { return to_position(seconds); }

fs::path excerpt_path(const fs::path& folder, const std::string& stem, int n) {
    // n 1 gives "X (extrait).mp4", and n 3 gives "X (extrait 3).mp4".
    return folder / (n == 1 ? stem + " (extrait).mp4" : stem + " (extrait " + std::to_string(n) + ").mp4");
}

TrimReport trim_clip(const TrimRequest& request, const fs::path& clips_folder) {
    std::optional<std::string> error;
    fs::path output;
    // Equal or reversed times, e.g. start 5 and end 5, are refused before any file is touched.
    if (trim_end_position(request.end) <= trim_start_position(request.start)) {
        error = kEmptyRange;
    } else {
        std::string stem = file_stem(request.path.string());
        if (stem.empty()) stem = "Clip";
        // reserve_first_free is given the name for each n and returns either the reserved path or
        // an OS error code.
        auto reserved = reserve_first_free([&](int n) { return excerpt_path(clips_folder, stem, n); });
        if (reserved.error) {
            error = stage_error(kStageCreate, os_error_text(reserved.error.value()));
        } else {
            output = reserved.path;
            // write_and_publish is given the path to write into and stage_error to word its
            // errors; it returns the error text or nullopt.
            error = write_and_publish(
                output, [&](const fs::path& part) { return write_excerpt(request, part); }, stage_error);
        }
    }

    if (error) {
        write_log("Découpe ratée : " + *error);
        // A failed trim returns no output path, so post_trim_report only shows the toast.
        return {std::nullopt, "Découpe impossible : " + *error, false};
    }
    const SaveResult saved = record_excerpt(request.path, output);
    write_log("Extrait créé : " + output.string());
    if (!saved.ok()) {
        // The excerpt exists but the library lost its title and trigger.
        write_log(saved.error);
        // The excerpt file exists here, so its path is returned even though ok is false.
        return {output, "Extrait créé. " + saved.error, false};
    }
    return {output, "Extrait créé.", true};
}

void post_trim_report(EventProxy& proxy, const TrimReport& report) {
    if (report.output) {
        // The refresh is posted before the selection of the new file, and both are posted before
        // the toast.
        post_event(proxy, ev::RefreshState{});
        post_event(proxy, ev::Select{*report.output});
    }
    post_event(proxy, ev::Toast{report.toast, report.ok});
}

void run_trim(const TrimRequest& request, const fs::path& clips_folder, EventProxy& proxy, WorkPass pass) {
    // A pass handed over by spawn_trim_thread is used as it is; a direct call enters the gate
    // here.
    if (!pass) pass = work_gate().enter(WorkKind::Trim);
    if (!pass) {
        post_event(proxy, ev::Toast{refused_work_text(kTrimRefused), false});
        return;
    }
    // The excerpt is written and recorded before the trim leaves the gate.
    const TrimReport report = trim_clip(request, clips_folder);
    // The pass is left before the report is posted, so the gate is freed once the excerpt has been
    // written and recorded.
    pass.leave();
    post_trim_report(proxy, report);
}

void spawn_trim_thread(TrimRequest request, EventProxyPtr proxy) {
    // Counted from the request on, so an end that comes before the thread runs waits for it.
    WorkPass pass = work_gate().enter(WorkKind::Trim);
    // The lambda is mutable so that the pass captured by move can be moved on into run_trim.
    spawn_detached([request = std::move(request), proxy = std::move(proxy), pass = std::move(pass)]() mutable {
        run_trim(request, clips_folder(), *proxy, std::move(pass));
    });
}

}  // namespace tarvo
