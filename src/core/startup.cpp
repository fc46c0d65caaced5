#include "core/startup.h"

#include "core/config.h"
#include "core/log.h"

namespace tarvo {

int run_main(int argc, char** argv) {
    write_log("Démarrage v" TARVO_VERSION);
    return 0;
}

}  // namespace tarvo
