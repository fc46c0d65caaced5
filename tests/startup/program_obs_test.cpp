// The program with OBS chosen as its engine: start-up hands the engine thread
// to the OBS bridge, which identifies to OBS (here the scripted obs-websocket
// server) and reports its state in the log.
#include <chrono>

#include <gtest/gtest.h>

#include "program_fixture.h"
#include "scripted_obs_server.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;
using test::DesktopProgramTest;
using test::ProgramTest;
using test::read_file;

TEST_F(DesktopProgramTest, WithOBSChosenTheEngineThreadDrivesOBS) {
    test::ScriptedObsServer server;
    server.set_password("pw-program");
    ASSERT_NO_FATAL_FAILURE(start_first(R"({"initialized": true, "engine": "obs", "mic": false, "obs_port": )" +
                                        std::to_string(server.port()) + R"(, "obs_password": "pw-program"})"));
    EXPECT_TRUE(server.wait_identified(1, 60s)) << read_file(output("first")) << log();
    EXPECT_TRUE(test::wait_until([&] { return log().find("OBS : Prêt : tampon de relecture actif") != std::string::npos; },
                                 30s))
        << log();
    EXPECT_NE(log().find("Moteur : OBS (choisi dans le menu)"), std::string::npos);
    EXPECT_EQ(log().find("pw-program"), std::string::npos) << "the password never reaches the log";
}

}  // namespace
}  // namespace tarvo
