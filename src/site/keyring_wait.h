// The account's token (and the OBS password) kept sealed while the keyring
// had not answered at start: a worker goes on asking for the user key, and
// once it comes opens them, saves the settings and tells the event loop that
// the program is linked again.
#pragma once

#include <chrono>

#include "base/sleeper.h"
#include "bus/event_proxy.h"
#include "core/config.h"

namespace tarvo {

// How long each ask for the key waits, and the pause between two asks.
inline constexpr std::chrono::seconds kKeyringAskWait{10};
inline constexpr std::chrono::seconds kKeyringAskPause{5};

// Starts keyring_wait_worker on a detached thread and returns at once, when
// a sealed secret waits for the key; otherwise it does nothing (no thread,
// the keyring is not asked).
void spawn_keyring_wait(SharedConfigPtr config, EventProxyPtr proxy);

// Asks for the user key until it is at hand or none can be had; run while a
// sealed secret waits for it (spawn_keyring_wait checks that). When it had
// to wait, the settings are saved once the key is there (saves refused
// meanwhile for want of the key are made good), and a token that waited
// sealed becomes the account's: Linked (not announced) goes to the event loop.
void keyring_wait_worker(SharedConfig& config, EventProxy& proxy, Sleeper& sleeper);

}  // namespace tarvo
