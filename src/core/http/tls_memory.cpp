#include "core/http/tls_memory.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <cstdlib>

namespace qs::http {

namespace {

// A record buffer: one record of plaintext (16 KiB) and what protecting it adds, somewhat more for reading than
// for writing. Every kept block has the same size, so any of them serves any request in the band. Below the
// size from which the allocator maps blocks of their own (set at the start of the program).
constexpr std::size_t kBandFrom = 16 * 1024;
constexpr std::size_t kBlockBytes = 18 * 1024;
// A connection has at most one of each at a time, and a thread serves one connection at a time.
constexpr std::size_t kKeptPerThread = 4;

struct Kept {
  void* blocks[kKeptPerThread];
  std::size_t count = 0;
  ~Kept();
};

thread_local Kept keptBlocks;
// The thread's list is gone (thread exit), while OpenSSL may still free its own thread state: freed directly.
thread_local bool gone = false;

Kept::~Kept() {
  gone = true;
  while (count > 0) std::free(blocks[--count]);
}

bool inBand(std::size_t size) { return size >= kBandFrom && size <= kBlockBytes; }

}  // namespace

namespace tls_memory {

void* allocate(std::size_t size, const char*, int) {
  if (!inBand(size)) return std::malloc(size);
  if (!gone && keptBlocks.count > 0) return keptBlocks.blocks[--keptBlocks.count];
  return std::malloc(kBlockBytes);
}

void* reallocate(void* block, std::size_t size, const char*, int) {
  // Whatever it was, the block is an ordinary one of the allocator's; only a block whose usable size is the
  // band's is ever kept when freed.
  return std::realloc(block, size);
}

void release(void* block, const char*, int) {
  if (!block) return;
  if (!gone && keptBlocks.count < kKeptPerThread) {
    const std::size_t usable = malloc_usable_size(block);
    if (usable >= kBlockBytes && usable < kBlockBytes + 64) {
      keptBlocks.blocks[keptBlocks.count++] = block;
      return;
    }
  }
  std::free(block);
}

std::size_t kept() { return gone ? 0 : keptBlocks.count; }

}  // namespace tls_memory

bool installTlsBufferCache() {
  return CRYPTO_set_mem_functions(tls_memory::allocate, tls_memory::reallocate, tls_memory::release) == 1;
}

}  // namespace qs::http
