#include "host/program_services.h"

#include <chrono>

#include <gtest/gtest.h>

#include "fakes/recording_proxy.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

TEST(ProgramServices, UploadsGoToTheWorkerUntilItIsGone) {
    EventLoop loop;
    auto [tx, rx] = unbounded_channel<UploadJob>();
    AppServices services;
    add_program_services(services, loop, std::move(tx));
    ASSERT_TRUE(services.queue_upload);

    const nlohmann::json kill = {{"at", 12}, {"victim", "Bob"}, {"weapon", "arc"}, {"distance", 40}};
    EXPECT_TRUE(services.queue_upload(UploadRequest{"/clips/a.mp4", "kill", {kill}}));
    UploadJob job;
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
    EXPECT_FALSE(services.tray_event);
    ASSERT_TRUE(services.start_tray);
    AppContext ctx;
    services.start_tray(ctx);
    EXPECT_EQ(tray_started, 1);
    EXPECT_TRUE(services.apply_setting(ctx, "mic", true));
    EXPECT_TRUE(services.banner && services.beep && services.reveal && services.detect_game_name &&
                services.autostart_enabled && services.spawn_stream_stop);
}

TEST(ProgramServices, CommandsWithoutTheirSubsystemAnswerWithAToast) {
    EventLoop loop;
    auto [tx, rx] = unbounded_channel<UploadJob>();
    AppServices services;
    add_program_services(services, loop, std::move(tx));
    auto proxy = std::make_shared<test::RecordingProxy>();

    ASSERT_TRUE(services.add_layer_image);
    EXPECT_EQ(services.add_layer_image("a.png", "data:image/png;base64,AA=="),
              "Les images du studio ne sont pas encore disponibles.");
    ASSERT_TRUE(services.spawn_chat_send && services.save_schedule_look);
    services.spawn_chat_send(nullptr, "salut", "own", proxy);
    const auto toasts = proxy->of<ev::Toast>();
    ASSERT_EQ(toasts.size(), 1u);
    EXPECT_EQ(toasts[0].text, "Le chat n'est pas encore disponible : message non envoyé.");
    EXPECT_FALSE(toasts[0].ok);
}

}  // namespace
}  // namespace tarvo
