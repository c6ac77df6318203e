// LD_PRELOAD shim for load generators that cannot choose their source address (wrk): every IPv4 TCP
// connect() is bound first to the address in BENCH_SOURCE_ADDR, so one client process counts as one
// 127.x.y.z peer. Build: cc -shared -fPIC -O2 -o bind_source.so bind_source.c -ldl
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <stdlib.h>
#include <sys/socket.h>

int connect(int fd, const struct sockaddr* addr, socklen_t len) {
  static int (*real)(int, const struct sockaddr*, socklen_t);
  if (!real) real = (int (*)(int, const struct sockaddr*, socklen_t))dlsym(RTLD_NEXT, "connect");
  const char* source = getenv("BENCH_SOURCE_ADDR");
  if (source && addr && addr->sa_family == AF_INET) {
    struct sockaddr_in local = {0};
    local.sin_family = AF_INET;
    if (inet_pton(AF_INET, source, &local.sin_addr) == 1) bind(fd, (struct sockaddr*)&local, sizeof local);
  }
  return real(fd, addr, len);
}
