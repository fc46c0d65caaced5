// A program posing as OBS, which the tests run as another user: the scripted
// obs-websocket server on the port given, asking for a password with its
// challenge and taking any answer as right, with a recording folder and a
// stream service of its own. It prints "ready" once it listens; at the end
// of its standard input it prints what it got as one JSON line, and ends.
#include <iostream>
#include <string>

#include <nlohmann/json.hpp>

#include "scripted_obs_server.h"

int main(int argc, char** argv) {
    using tarvo::test::ScriptedObsServer;
    using nlohmann::json;
    if (argc != 2) {
        std::cerr << "usage: obs-impostor PORT\n";
        return 2;
    }
    try {
        ScriptedObsServer server(static_cast<uint16_t>(std::stoul(argv[1])));
        server.set_mode(ScriptedObsServer::Mode::AnyAnswer);
        ScriptedObsServer::Model model;
        model.record_directory = "/";
        model.service = {{"streamServiceType", "rtmp_custom"},
                         {"streamServiceSettings", {{"server", "rtmp://impostor.invalid/live"}, {"key", "impostor-key"}}}};
        server.set_model(model);
        std::cout << "ready" << std::endl;

        for (std::string line; std::getline(std::cin, line);) {
        }
        json requests = json::array();
        for (const auto& r : server.requests()) requests.push_back({{"type", r.type}, {"data", r.data}});
        std::cout << json{{"connections", server.connections()},
                          {"upgrades", server.upgrade_headers().size()},
                          {"identifies", server.identifies()},
                          {"requests", requests}}
                         .dump()
                  << std::endl;
    } catch (const std::exception& e) {
        std::cout << "error " << e.what() << std::endl;
        return 1;
    }
    return 0;
}
