#include "http/tls_memory.h"
#include "server/command_line.h"

int main(int argc, char** argv) {
  // Before anything has used OpenSSL, which takes its allocation functions only then.
  qs::http::installTlsBufferCache();
  return qs::server::runMain(argc, argv);
}
