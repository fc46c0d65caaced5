// The bridge's checks of who holds OBS's port, before connecting and once
// connected, against the scripted server run by the user and run as another
// user of the machine.
#include "obs/obs_port_owner.h"

#include <gtest/gtest.h>

#include "obs_impostor.h"
#include "platform/websocket_client.h"
#include "scripted_obs_server.h"

namespace tarvo {
namespace {

using namespace std::chrono_literals;

TEST(ObsPortOwnerTest, OnlyTheUsersOwnProgramPasses) {
    TARVO_REQUIRE_PEER(::getuid() == 0 && std::filesystem::exists("/usr/bin/setpriv"), "root and setpriv to run as nobody");
    test::TempDir tmp;
    const auto program = test::impostor_program(tmp);
    test::PortHold hold;
    const uint16_t port = hold.port();
    const std::string refusal = obs_foreign_port_text(port);

    // No one listens: there is no one to connect to.
    EXPECT_EQ(obs_port_holder(port), ObsPortHolder::Nobody);
    {
        test::ScriptedObsServer own(port);
        EXPECT_EQ(obs_port_holder(port), ObsPortHolder::User);
        auto socket = platform::WebSocketClient::connect_loopback(port, 2s);
        ASSERT_TRUE(socket) << socket.error().text();
        EXPECT_EQ(obs_peer_refusal((*socket)->local_port(), port), std::nullopt);
    }
    test::Impostor impostor(program, port);
    ASSERT_TRUE(impostor.ready());
    EXPECT_EQ(obs_port_holder(port), ObsPortHolder::Other);
    // Reached anyway, as when the listener changed after it was checked: the
    // end reached is refused too.
    auto socket = platform::WebSocketClient::connect_loopback(port, 2s);
    ASSERT_TRUE(socket) << socket.error().text();
    EXPECT_EQ(obs_peer_refusal((*socket)->local_port(), port), refusal);
}

}  // namespace
}  // namespace tarvo
