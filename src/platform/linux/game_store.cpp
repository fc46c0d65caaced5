// Linux keeps no system-wide list of installed games: the store is empty and
// game detection rests on the store folders alone.
#include "platform/game_store.h"

namespace tarvo::platform {

namespace {

class NoGameStore final : public GameStore {
public:
    std::vector<std::string> registered_game_paths() override { return {}; }
};

}  // namespace

GameStore& system_game_store() {
    static NoGameStore store;
    return store;
}

}  // namespace tarvo::platform
