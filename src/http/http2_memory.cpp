#include "http/http2_memory.h"

#include <sys/mman.h>

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "http/thread_spares.h"

namespace qs::http {

namespace {

// Ahead of every block: its size and where it came from, since the library frees without giving the size.
struct alignas(std::max_align_t) BlockHead {
  std::size_t size;
  bool mapped;
};
constexpr std::size_t kHead = sizeof(BlockHead);

// Blocks of this size and above are mapped. Smaller ones come from the heap as before.
constexpr std::size_t kMappedBytes = 16 * 1024;
// Mappings of one size (what a session's output buffer takes) are kept for the next sessions of the thread, a
// few at most: connections that come and go would otherwise cost a map and an unmap each, and the unmap
// interrupts the other threads of the process to flush their view of it.
constexpr std::size_t kPage = 4096;
constexpr std::size_t kKeptMapBytes = 5 * kPage;
void unmapKept(void* base) { ::munmap(base, kKeptMapBytes); }
using KeptMaps = ThreadSpares<8, unmapKept>;  // the mappings' bases

// A mapped block starts half a page into its mapping. At the mapping's start, the frames the library writes
// there would sit at nearly the same place within a page as the file pieces copied into them (themselves in
// blocks of their own pages), and copying between addresses that agree in their low bits stalls the processor:
// a download's copies ran several times slower.
constexpr std::size_t kMapBodyOffset = kPage / 2;
std::size_t mapLength(std::size_t size) { return (size + kMapBodyOffset + kPage - 1) / kPage * kPage; }
void* mapBase(BlockHead* h) { return reinterpret_cast<char*>(h) + kHead - kMapBodyOffset; }
BlockHead* mappedHead(void* base) {
  return reinterpret_cast<BlockHead*>(static_cast<char*>(base) + kMapBodyOffset - kHead);
}

BlockHead* headOf(void* p) { return reinterpret_cast<BlockHead*>(static_cast<char*>(p) - kHead); }
void* bodyOf(BlockHead* h) { return reinterpret_cast<char*>(h) + kHead; }

void* allocate(std::size_t size, bool zeroed) {
  if (size > std::numeric_limits<std::size_t>::max() - 4 * kPage) return nullptr;
  BlockHead* h;
  if (size >= kMappedBytes) {
    const std::size_t length = mapLength(size);
    void* kept = length == kKeptMapBytes ? KeptMaps::take() : nullptr;
    if (kept) {
      h = mappedHead(kept);
      if (zeroed) std::memset(bodyOf(h), 0, size);  // used before
    } else {
      void* p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
      if (p == MAP_FAILED) return nullptr;
      h = mappedHead(p);  // fresh pages are zero already
    }
    h->mapped = true;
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
  if (!h->mapped) {
    std::free(h);
    return;
  }
  const std::size_t length = mapLength(h->size);
  if (length == kKeptMapBytes && KeptMaps::keep(mapBase(h))) return;
  ::munmap(mapBase(h), length);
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
