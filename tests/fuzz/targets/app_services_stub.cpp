// The fuzz targets reach no desktop: every service starts empty ("does
// nothing"), and the page command target fills in recorders.
#include "host/app_context.h"

namespace tarvo {

AppServices default_services() { return {}; }

}  // namespace tarvo
