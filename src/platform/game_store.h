// The system's own list of installed games: the full path of each game's
// executable, as the system recorded it.
#pragma once

#include <string>
#include <vector>

namespace tarvo::platform {

class GameStore {
public:
    virtual ~GameStore() = default;
    // Every recorded executable path; empty when the list is missing or unreadable.
    virtual std::vector<std::string> registered_game_paths() = 0;
};

// The list of this machine (empty on a system that keeps none).
GameStore& system_game_store();

}  // namespace tarvo::platform
