#include "server/command_line.h"

int main(int argc, char** argv) { return qs::server::runMain(argc, argv); }
