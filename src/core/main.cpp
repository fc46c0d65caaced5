// Program entry: the start-up steps in their order.
#include "core/startup.h"

int main(int argc, char** argv) { return tarvo::run_main(argc, argv); }
