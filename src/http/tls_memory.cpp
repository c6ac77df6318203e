#include "http/tls_memory.h"

#include <malloc.h>
#include <openssl/crypto.h>

#include <cstdlib>

#include "http/thread_spares.h"

namespace qs::http {

namespace {

// A record buffer: one record of plaintext (16 KiB) and what protecting it adds, somewhat more for reading than
// for writing. Every kept block has the same size, so any of them serves any request in the band. Below the
// size from which the allocator maps blocks of their own (set at the start of the program).
constexpr std::size_t kBandFrom = 16 * 1024;
constexpr std::size_t kBlockBytes = 18 * 1024;
void freeBlock(void* block) { std::free(block); }
// A connection has at most one of each at a time, and a thread serves one connection at a time.
using KeptBlocks = ThreadSpares<4, freeBlock>;

bool inBand(std::size_t size) { return size >= kBandFrom && size <= kBlockBytes; }

}  // namespace

namespace tls_memory {

void* allocate(std::size_t size, const char*, int) {
  if (!inBand(size)) return std::malloc(size);
  if (void* kept = KeptBlocks::take()) return kept;
  return std::malloc(kBlockBytes);
}

void* reallocate(void* block, std::size_t size, const char*, int) {
  // Whatever it was, the block is an ordinary one of the allocator's; only a block whose usable size is the
  // band's is ever kept when freed.
  return std::realloc(block, size);
}

void release(void* block, const char*, int) {
  if (!block) return;
  if (KeptBlocks::hasRoom()) {
    const std::size_t usable = malloc_usable_size(block);
    if (usable >= kBlockBytes && usable < kBlockBytes + 64 && KeptBlocks::keep(block)) return;
  }
  std::free(block);
}

std::size_t kept() { return KeptBlocks::count(); }

}  // namespace tls_memory

bool installTlsBufferCache() {
  return CRYPTO_set_mem_functions(tls_memory::allocate, tls_memory::reallocate, tls_memory::release) == 1;
}

}  // namespace qs::http
