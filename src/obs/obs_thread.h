// The OBS bridge on the engine thread: for ever, read OBS's WebSocket server
// settings, connect to 127.0.0.1 when the program on the port is the user's
// own, identify (answering the authentication challenge when OBS asks for
// it) and run the engine loop; a failed attempt is reported and retried 5 s
// later. Returns when the command channel closes.
#pragma once

#include "base/channel.h"
#include "core/config.h"
#include "bus/engine_event.h"
#include "bus/recording_flag.h"
#include "bus/event_proxy.h"
#include "obs/obs_loop.h"

namespace tarvo {

inline constexpr const char* kObsServerOff =
    "Active le serveur WebSocket dans OBS (Outils → Paramètres du serveur WebSocket)";
inline constexpr const char* kObsNotRunning = "OBS n'est pas lancé";
inline constexpr const char* kObsNoPassword =
    "Mot de passe OBS introuvable : ouvre Outils → Paramètres du serveur WebSocket dans OBS";
inline constexpr const char* kObsPasswordRefused = "Mot de passe OBS refusé";
// OBS's settings ask for a password and the server on its port did not.
inline constexpr const char* kObsNoAuthAsked =
    "Le programme qui écoute sur le port d'OBS ne demande pas le mot de passe d'OBS : connexion refusée";

// The bridge over the given links.
void run_obs_bridge(ObsLinks links);

// The bridge of this machine: real clocks, OBS's settings files under the
// user's configuration folder, and the system's game detection.
void obs_thread(SharedConfig& config, Receiver<EngineCommand>& commands, RecordingFlag recording, EventProxy& events);

}  // namespace tarvo
