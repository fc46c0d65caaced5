// Start-up of the program, in its fixed order.
#pragma once

namespace tarvo {

int run_main(int argc, char** argv);

}  // namespace tarvo
