// Reports of the clip engine to the event loop. The variants (status, clip
// saved or failed, game, live started or ended, performance warning) come
// with the engine.
#pragma once

namespace tarvo {

struct EngineEvent {};

}  // namespace tarvo
