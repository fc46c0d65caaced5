#include "obs/obs_port_owner.h"

#include <vector>

#include "platform/process_id.h"
#include "platform/socket_owner.h"

namespace tarvo {

namespace {

// An owner that cannot be read counts as another user's: a socket is
// trusted only on the system's word.
bool all_own(const platform::Result<std::vector<uint32_t>>& owners) {
    if (!owners) return false;
    const uint32_t user = current_user_id();
    for (uint32_t owner : *owners) {
        if (owner != user) return false;
    }
    return true;
}

}  // namespace

std::string obs_foreign_port_text(uint16_t port) {
    return "Le port d'OBS (" + std::to_string(port) + ") est tenu par un programme d'un autre utilisateur : connexion refusée";
}

ObsPortHolder obs_port_holder(uint16_t port) {
    const auto owners = platform::loopback_listener_owners(port);
    if (!all_own(owners)) return ObsPortHolder::Other;
    return owners->empty() ? ObsPortHolder::Nobody : ObsPortHolder::User;
}

std::optional<std::string> obs_peer_refusal(uint16_t our_port, uint16_t port) {
    auto owners = platform::loopback_peer_owners(our_port, port);
    if (owners && !owners->empty() && all_own(owners)) return std::nullopt;
    return obs_foreign_port_text(port);
}

}  // namespace tarvo
