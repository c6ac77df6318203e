#pragma once
// A few freed blocks of one kind, kept by each thread for its next ones: the allocators of the TLS library and
// of the HTTP/2 library take large blocks back this way instead of from the system allocator or the kernel each
// time. The list goes with its thread; a block given back after that (a library freeing its thread state late)
// is released at once.
#include <cstddef>

namespace qs::http {

template <std::size_t N, void (*Release)(void*)>
class ThreadSpares {
 public:
  // A kept block, or nullptr when there is none.
  static void* take() {
    if (gone_ || list_.count == 0) return nullptr;
    return list_.blocks[--list_.count];
  }
  // False when the list is full or gone: the caller releases the block itself.
  static bool keep(void* block) {
    if (gone_ || list_.count == N) return false;
    list_.blocks[list_.count++] = block;
    return true;
  }
  // Whether keep would take a block now, for a caller that has work to do before it can tell one is fit.
  static bool hasRoom() { return !gone_ && list_.count < N; }
  static std::size_t count() { return gone_ ? 0 : list_.count; }

 private:
  struct List {
    void* blocks[N];
    std::size_t count = 0;
    ~List() {
      gone_ = true;
      while (count > 0) Release(blocks[--count]);
    }
  };
  static inline thread_local List list_;
  static inline thread_local bool gone_ = false;
};

}  // namespace qs::http
