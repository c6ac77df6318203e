#pragma once
// OpenSSL's allocations, with the TLS record buffers kept for reuse on each thread. An idle connection holds no
// record buffers (they are released as soon as they are empty), so every request takes a read and a write
// buffer of about 17 KiB from the allocator and gives them back: sizes that bypass its per-thread caches and cost
// a walk of its bins each time. The few most recently freed such buffers of a thread are kept for the next ones
// instead, warm in the cache.
#include <cstddef>

namespace qs::http {

// Puts these functions in place for OpenSSL. Works only before OpenSSL has allocated anything, so it is the first
// thing the program does; false when it was too late (OpenSSL then allocates as before).
bool installTlsBufferCache();

namespace tls_memory {
// The functions themselves, for tests.
void* allocate(std::size_t size, const char* file, int line);
void* reallocate(void* block, std::size_t size, const char* file, int line);
void release(void* block, const char* file, int line);
// Blocks kept on this thread now.
std::size_t kept();
}  // namespace tls_memory

}  // namespace qs::http
