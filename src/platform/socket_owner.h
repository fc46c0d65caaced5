// Who owns the TCP sockets on this machine's loopback, as the kernel itself
// tells it: the user each listening socket and each end of a connection
// belongs to.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

#include "platform/result.h"

namespace tarvo::platform {

// The owners (user ids) of the sockets listening on `port` that take
// connections made to 127.0.0.1:port: those bound to 127.0.0.1 or to any
// address, IPv4 or IPv6. Empty when none listens; the error when the kernel
// cannot be asked.
Result<std::vector<uint32_t>> loopback_listener_owners(uint16_t port);

// The owners of the other end of a connection from 127.0.0.1:our_port to
// 127.0.0.1:their_port: the sockets whose own address is 127.0.0.1:their_port
// and whose peer is 127.0.0.1:our_port, accepted or still waiting to be (a
// handshake that the listening side has not completed yet is its
// listener's). Empty when there is none; the error when the kernel cannot be
// asked.
Result<std::vector<uint32_t>> loopback_peer_owners(uint16_t our_port, uint16_t their_port);

}  // namespace tarvo::platform
