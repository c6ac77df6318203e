#include "core/http/http2_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

namespace qs::http {

namespace {

// Blocks of this size and above are mapped. Smaller ones come from the heap as before.
constexpr std::size_t kMappedBytes = 16 * 1024;

// Ahead of every block: its size and where it came from, since the library frees without giving the size.
struct alignas(std::max_align_t) BlockHead {
  std::size_t size;
  bool mapped;
};
constexpr std::size_t kHead = sizeof(BlockHead);

BlockHead* headOf(void* p) { return reinterpret_cast<BlockHead*>(static_cast<char*>(p) - kHead); }
void* bodyOf(BlockHead* h) { return reinterpret_cast<char*>(h) + kHead; }

void* allocate(std::size_t size, bool zeroed) {
  if (size > std::numeric_limits<std::size_t>::max() - kHead - 4096) return nullptr;
  BlockHead* h;
  if (size >= kMappedBytes) {
    void* p = ::mmap(nullptr, size + kHead, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return nullptr;
    h = static_cast<BlockHead*>(p);
    h->mapped = true;  // fresh pages are zero already
  } else {
    h = static_cast<BlockHead*>(zeroed ? std::calloc(1, size + kHead) : std::malloc(size + kHead));
    if (!h) return nullptr;
    h->mapped = false;
  }
  h->size = size;
  return bodyOf(h);
}

void release(void* p, void*) {
  if (!p) return;
  BlockHead* h = headOf(p);
  if (h->mapped)
    ::munmap(h, h->size + kHead);
  else
    std::free(h);
}

void* mallocFn(std::size_t size, void*) { return allocate(size, false); }

void* callocFn(std::size_t count, std::size_t size, void*) {
  if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) return nullptr;
  return allocate(count * size, true);
}

void* reallocFn(void* p, std::size_t size, void* user) {
  if (!p) return allocate(size, false);
  BlockHead* h = headOf(p);
  if (!h->mapped && size < kMappedBytes) {
    auto* moved = static_cast<BlockHead*>(std::realloc(h, size + kHead));
    if (!moved) return nullptr;
    moved->size = size;
    return bodyOf(moved);
  }
  void* fresh = allocate(size, false);
  if (!fresh) return nullptr;
  std::memcpy(fresh, p, std::min(size, h->size));
  release(p, user);
  return fresh;
}

nghttp2_mem memory{nullptr, mallocFn, release, callocFn, reallocFn};

}  // namespace

nghttp2_mem* http2Memory() { return &memory; }

}  // namespace qs::http
