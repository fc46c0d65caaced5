/*
 * Tests add_program_services, which fills AppServices hooks from an event loop and the sending end
 * of an upload channel. A queued upload reaches the receiving end as an UploadJob that carries the
 * path, trigger and kills. Once that end is dropped, queue_upload returns false. Hooks that were
 * already set, such as the tray starter and the setting applier, keep working. Every studio and
 * chat hook the page needs is filled.
 */
#include "host/program_services.h"

#include <chrono>

#include <gtest/gtest.h>

#include "fakes/recording_proxy.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

TEST(ProgramServices, UploadsGoToTheWorkerUntilItIsGone) {
    EventLoop loop;
    // The structured binding splits the channel into a sending end, which goes to the services,
    // and a receiving end, which plays the upload worker.
    auto [tx, rx] = unbounded_channel<UploadJob>();
    AppServices services;
    add_program_services(services, loop, std::move(tx));
    ASSERT_TRUE(services.queue_upload);

    const nlohmann::json kill = {{"at", 12}, {"victim", "Bob"}, {"weapon", "arc"}, {"distance", 40}};
    EXPECT_TRUE(services.queue_upload(UploadRequest{"/clips/a.mp4", "kill", {kill}}));
    UploadJob job;
    // recv_timeout bounds the wait, so a job that never arrives fails the test after one second
    // instead of hanging.
    ASSERT_EQ(rx.recv_timeout(1s, job), RecvStatus::Ok);
    EXPECT_EQ(job.path, "/clips/a.mp4");
    EXPECT_EQ(job.trigger, "kill");
    ASSERT_EQ(job.kills.size(), 1u);
    EXPECT_EQ(job.kills[0], kill);

    // The worker ended: the job is refused, so the clip is not shown as uploading.
    { auto gone = std::move(rx); }
    EXPECT_FALSE(services.queue_upload(UploadRequest{"/clips/b.mp4", "hotkey", {}}));
}

TEST(ProgramServices, LeavesTheTraySettingsAndDesktopCallsAlone) {
    EventLoop loop;
    auto [tx, rx] = unbounded_channel<UploadJob>();
    AppServices services = default_services();
    int tray_started = 0;
    services.start_tray = [&](AppContext&) { ++tray_started; };
    services.apply_setting = [](AppContext&, const std::string&, const nlohmann::json&) { return true; };
    add_program_services(services, loop, std::move(tx));

    EXPECT_TRUE(services.create_window);
    EXPECT_TRUE(services.spawn_unpublish);
    // Neither default_services nor add_program_services sets tray_event here, so it stays empty.
    EXPECT_FALSE(services.tray_event);
    ASSERT_TRUE(services.start_tray);
    AppContext ctx;
    services.start_tray(ctx);
    EXPECT_EQ(tray_started, 1);
    EXPECT_TRUE(services.apply_setting(ctx, "mic", true));
    EXPECT_TRUE(services.banner && services.beep && services.reveal && services.detect_game_name &&
                services.autostart_enabled && services.spawn_stream_stop);
}

// Every page command that needs a subsystem reaches it: none is left to a
// "not yet available" answer.
TEST(ProgramServices, EveryPageCommandHasItsSubsystem) {
    EventLoop loop;
    auto [tx, rx] = unbounded_channel<UploadJob>();
    AppServices services;
    add_program_services(services, loop, std::move(tx));

    EXPECT_TRUE(services.add_layer_image && services.scene_value && services.set_scene_value &&
                services.layers_value && services.set_layers_value);
    EXPECT_TRUE(services.spawn_chat_send && services.save_schedule_look);
}

}  // namespace
}  // namespace tarvo
