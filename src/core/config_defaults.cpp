#include "core/config.h"

namespace tarvo {

Config default_config() { return Config{}; }

}  // namespace tarvo
