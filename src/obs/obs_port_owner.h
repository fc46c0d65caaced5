// Whether the program on OBS's port is one of the user's own, as the system
// tells it. A program of another user of this machine that listens there
// could pose as OBS: it would get the proof of OBS's password, the stream
// key and OBS's own stream service. It gets nothing, not even a connection.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace tarvo {

// "Le port d'OBS ({port}) est tenu par un programme d'un autre utilisateur : connexion refusée"
std::string obs_foreign_port_text(uint16_t port);

// Who holds OBS's port before connecting: nobody listens on 127.0.0.1:port,
// only the user's own sockets do, or a socket of another user does (also
// when the system's table cannot be read).
enum class ObsPortHolder { Nobody, User, Other };
ObsPortHolder obs_port_holder(uint16_t port);

// Once connected from our_port, before anything is sent: nothing when the
// other end belongs to the user; else the refusal text. This covers a
// listener that changed between the check above and the connection.
std::optional<std::string> obs_peer_refusal(uint16_t our_port, uint16_t port);

}  // namespace tarvo
