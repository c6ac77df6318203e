// LD_PRELOAD shim for TLS clients that cannot be told the highest protocol version (h2load): with
// BENCH_MAX_TLS=1.2 every new TLS connection is limited to TLS 1.2. Build:
// cc -shared -fPIC -O2 -o max_tls.so max_tls.c -ldl -lssl
#define _GNU_SOURCE
#include <dlfcn.h>
#include <openssl/ssl.h>
#include <stdlib.h>
#include <string.h>

SSL* SSL_new(SSL_CTX* ctx) {
  static SSL* (*real)(SSL_CTX*);
  if (!real) real = (SSL * (*)(SSL_CTX*)) dlsym(RTLD_NEXT, "SSL_new");
  SSL* ssl = real(ctx);
  const char* version = getenv("BENCH_MAX_TLS");
  if (ssl && version && strcmp(version, "1.2") == 0) SSL_set_max_proto_version(ssl, TLS1_2_VERSION);
  return ssl;
}
