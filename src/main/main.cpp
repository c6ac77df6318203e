#include "server/app.h"

int main(int argc, char** argv) { return qs::server::runServer(argc, argv); }
