// OpenSSL's allocation functions: record-sized blocks freed on a thread are handed out again there, a few at most,
// and nothing else is ever kept.
#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include "http/tls_memory.h"

namespace qs::testing {
namespace {

namespace mem = http::tls_memory;

// Each test runs on a fresh thread, so that blocks kept by earlier work do not count.
template <class F>
void onFreshThread(F f) {
  std::thread(f).join();
}

TEST(TlsMemory, RecordSizedBlocksAreKeptForTheNextOnesOfTheThread) {
  onFreshThread([] {
    // One record buffer read-sized, one write-sized: each serves the other's size next time, whole.
    void* readBuffer = mem::allocate(16716, __FILE__, __LINE__);
    void* writeBuffer = mem::allocate(16476, __FILE__, __LINE__);
    mem::release(readBuffer, __FILE__, __LINE__);
    mem::release(writeBuffer, __FILE__, __LINE__);
    EXPECT_EQ(mem::kept(), 2u);
    void* again = mem::allocate(16716, __FILE__, __LINE__);
    EXPECT_EQ(again, writeBuffer);  // the most recently freed, still warm
    std::memset(again, 0x5A, 16716);
    mem::release(again, __FILE__, __LINE__);

    // A few are kept; the rest go back to the allocator.
    std::vector<void*> many;
    for (int i = 0; i < 10; ++i) many.push_back(mem::allocate(17000, __FILE__, __LINE__));
    for (void* b : many) mem::release(b, __FILE__, __LINE__);
    EXPECT_EQ(mem::kept(), 4u);
  });
}

TEST(TlsMemory, BlocksOfOtherSizesAreNeverKept) {
  onFreshThread([] {
    const struct {
      const char* what;
      std::size_t size;
    } cases[] = {{"small", 64}, {"just under a record", 16 * 1024 - 1}, {"a handshake message buffer", 21848},
                 {"large", 1 << 20}};
    for (const auto& c : cases) {
      SCOPED_TRACE(c.what);
      void* b = mem::allocate(c.size, __FILE__, __LINE__);
      ASSERT_NE(b, nullptr);
      mem::release(b, __FILE__, __LINE__);
      EXPECT_EQ(mem::kept(), 0u);
    }
    // Grown into the band by a resize, a block is not the band's size: kept, it could not serve every request.
    void* grown = mem::reallocate(mem::allocate(100, __FILE__, __LINE__), 17000, __FILE__, __LINE__);
    ASSERT_NE(grown, nullptr);
    mem::release(grown, __FILE__, __LINE__);
    EXPECT_EQ(mem::kept(), 0u);
    mem::release(nullptr, __FILE__, __LINE__);
  });
}

}  // namespace
}  // namespace qs::testing
