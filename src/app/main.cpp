// Program entry: the start-up steps in their order.
#include "app/startup.h"

int main(int argc, char** argv) { return tarvo::run_main(argc, argv); }
