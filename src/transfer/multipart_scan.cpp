// The scan of part data for where a delimiter could begin.
#include "transfer/multipart_scan.h"

#include <cstdint>

#if defined(__x86_64__)
#include <immintrin.h>
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace qs::transfer {

// Payloads are mostly random bytes, with a lone CR every 256 bytes or so but a CR LF only every 64 KiB, so the
// scan is what a part's data costs the parser: with AVX2 it takes 64 bytes a step, loading each byte once (the LF
// after a CR is found by shifting the LF mask, the last one of a step by looking at the next byte), where SSE2
// takes 16 with two overlapping loads.
#if defined(__x86_64__)
namespace {

// True with at set to the first CR LF found in the steps; false with at where the steps stopped.
[[gnu::target("avx2")]] bool findCrLfAvx2(const char* p, std::size_t size, std::size_t& at) {
  const __m256i cr = _mm256_set1_epi8('\r');
  const __m256i lf = _mm256_set1_epi8('\n');
  std::size_t i = 0;
  for (; i + 65 <= size; i += 64) {
    const __m256i low = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i));
    const __m256i high = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + i + 32));
    const auto crLow = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, cr)));
    const auto crHigh = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, cr)));
    const auto lfLow = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(low, lf)));
    const auto lfHigh = static_cast<std::uint32_t>(_mm256_movemask_epi8(_mm256_cmpeq_epi8(high, lf)));
    const std::uint64_t crs = crLow | (std::uint64_t{crHigh} << 32);
    const std::uint64_t lfs = lfLow | (std::uint64_t{lfHigh} << 32);
    const std::uint64_t hits = crs & ((lfs >> 1) | (std::uint64_t{p[i + 64] == '\n'} << 63));
    if (hits != 0) {
      at = i + static_cast<std::size_t>(__builtin_ctzll(hits));
      return true;
    }
  }
  at = i;
  return false;
}

// Asked once at start-up; the CPU's model must be read first when this runs among the static initialisers.
const bool kHaveAvx2 = [] {
  __builtin_cpu_init();
  return __builtin_cpu_supports("avx2") != 0;
}();

}  // namespace
#endif

std::size_t findDelimiterStart(const char* p, std::size_t size) {
  std::size_t i = 0;
#if defined(__x86_64__)
  if (kHaveAvx2 && findCrLfAvx2(p, size, i)) return i;
#endif
#if defined(__SSE2__)
  const __m128i cr = _mm_set1_epi8('\r');
  const __m128i lf = _mm_set1_epi8('\n');
  for (; i + 17 <= size; i += 16) {
    const __m128i here = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i));
    const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + i + 1));
    const int hits = _mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(here, cr), _mm_cmpeq_epi8(next, lf)));
    if (hits != 0) return i + static_cast<std::size_t>(__builtin_ctz(static_cast<unsigned>(hits)));
  }
#endif
  for (; i + 1 < size; ++i)
    if (p[i] == '\r' && p[i + 1] == '\n') return i;
  if (size > 0 && p[size - 1] == '\r') return size - 1;
  return size;
}

}  // namespace qs::transfer
