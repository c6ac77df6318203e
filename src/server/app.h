#pragma once

namespace qs::server {

// Runs the whole server in the working directory: start-up, serving until the stop signal, shutdown.
// Returns the process's exit status.
int runServer(int argc, char** argv);

}  // namespace qs::server
