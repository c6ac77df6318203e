// The HTTP/2 library's allocator: blocks on either side of the size that gets pages of its own keep their bytes
// through every resize, zeroed blocks are zero (reused ones too), and impossible sizes fail instead of wrapping.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

#include "http/http2_memory.h"

namespace qs::testing {
namespace {

TEST(Http2Memory, BlocksKeepTheirBytesThroughEveryResize) {
  nghttp2_mem* mem = http::http2Memory();
  const std::vector<std::size_t> sizes = {1, 100, 16 * 1024 - 1, 16 * 1024, 16 * 1024 + 10, 200 * 1024};
  for (const std::size_t from : sizes) {
    for (const std::size_t to : sizes) {
      SCOPED_TRACE(std::to_string(from) + " -> " + std::to_string(to));
      auto* p = static_cast<std::uint8_t*>(mem->malloc(from, mem->mem_user_data));
      ASSERT_NE(p, nullptr);
      for (std::size_t i = 0; i < from; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + 1);
      auto* q = static_cast<std::uint8_t*>(mem->realloc(p, to, mem->mem_user_data));
      ASSERT_NE(q, nullptr);
      const std::size_t kept = std::min(from, to);
      std::size_t wrong = 0;
      for (std::size_t i = 0; i < kept; ++i) wrong += q[i] != static_cast<std::uint8_t>(i * 7 + 1);
      EXPECT_EQ(wrong, 0u);
      std::memset(q, 0xAB, to);  // the whole new size is usable
      mem->free(q, mem->mem_user_data);
    }
  }
  mem->free(nullptr, mem->mem_user_data);
}

TEST(Http2Memory, ZeroedBlocksAreZeroAndImpossibleSizesFail) {
  nghttp2_mem* mem = http::http2Memory();
  // A heap block, a mapping of the size that is kept for reuse, and a larger one.
  for (const std::size_t size : {std::size_t{64}, std::size_t{16 * 1024}, std::size_t{64 * 1024}}) {
    // Free a dirty block of the size first, so that a zeroed one cannot be zero by luck.
    void* dirty = mem->malloc(size, mem->mem_user_data);
    std::memset(dirty, 0xFF, size);
    mem->free(dirty, mem->mem_user_data);
    auto* p = static_cast<std::uint8_t*>(mem->calloc(size / 8, 8, mem->mem_user_data));
    ASSERT_NE(p, nullptr);
    std::size_t nonzero = 0;
    for (std::size_t i = 0; i < size; ++i) nonzero += p[i] != 0;
    EXPECT_EQ(nonzero, 0u) << size;
    mem->free(p, mem->mem_user_data);
  }
  const std::size_t huge = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(mem->malloc(huge - 8, mem->mem_user_data), nullptr);
  EXPECT_EQ(mem->calloc(huge / 2, 4, mem->mem_user_data), nullptr);
  void* p = mem->malloc(10, mem->mem_user_data);
  EXPECT_EQ(mem->realloc(p, huge - 8, mem->mem_user_data), nullptr);
  mem->free(p, mem->mem_user_data);  // a failed resize leaves the block as it was
}

}  // namespace
}  // namespace qs::testing
