// The read-ahead and write-behind stages: every byte once and in order from any offset, seeks while blocks are
// in flight, and a failure of either side reported instead of lost.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <numeric>

#include "client/pipeline.h"

namespace qs::client {
namespace {

std::uint8_t byteAt(std::uint64_t i) { return static_cast<std::uint8_t>((i * 131 + i / 251) & 0xFF); }

ReadAhead::Source pattern(std::uint64_t length, std::atomic<std::uint64_t>* failAt = nullptr) {
  return [=](std::uint64_t at, std::span<std::uint8_t> into) -> Result<std::size_t> {
    if (failAt != nullptr && at >= failAt->load()) return Error{std::make_error_code(std::errc::io_error), "source"};
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(into.size(), length - at));
    for (std::size_t i = 0; i < n; ++i) into[i] = byteAt(at + i);
    return n;
  };
}

TEST(ReadAhead, ServesEveryByteInOrderFromWhereverItIsSoughtTo) {
  constexpr std::uint64_t kLength = 5'000'003;
  ReadAhead ahead(pattern(kLength), kLength, 4096, 3);
  for (std::uint64_t start : {std::uint64_t{0}, std::uint64_t{1'234'567}, std::uint64_t{10}, kLength - 1, kLength}) {
    SCOPED_TRACE(start);
    ahead.seek(start);
    std::vector<std::uint8_t> buf(7777);
    std::uint64_t at = start;
    for (;;) {
      const std::size_t n = ahead.read(buf).value();
      if (n == 0) break;
      for (std::size_t i = 0; i < n; ++i) ASSERT_EQ(buf[i], byteAt(at + i)) << at + i;
      at += n;
      if (start == 0 && at > 2'000'000) break;  // a seek with blocks still in flight
    }
    if (start != 0) {
      EXPECT_EQ(at, kLength);
    }
  }
}

TEST(ReadAhead, ASourceFailureReachesTheReaderAndASeekBackRecovers) {
  std::atomic<std::uint64_t> failAt{100'000};
  ReadAhead ahead(pattern(1'000'000, &failAt), 1'000'000, 4096, 4);
  std::vector<std::uint8_t> buf(65536);
  Result<std::size_t> r = std::size_t{0};
  std::uint64_t got = 0;
  while ((r = ahead.read(buf)) && *r > 0) got += *r;
  ASSERT_FALSE(r);
  EXPECT_LE(got, 100'000u + 4096);
  failAt = 2'000'000;
  ahead.seek(0);
  got = 0;
  while ((r = ahead.read(buf)) && *r > 0) got += *r;
  ASSERT_TRUE(r);
  EXPECT_EQ(got, 1'000'000u);
}

TEST(WriteBehind, HandsOnEveryByteInOrderAndReportsTheSinksFailure) {
  std::vector<std::uint8_t> seen;
  WriteBehind behind(
      [&](std::span<const std::uint8_t> b) {
        seen.insert(seen.end(), b.begin(), b.end());
        return Result<void>{};
      },
      1000, 2);
  std::vector<std::uint8_t> piece(777);
  for (int round = 0; round < 50; ++round) {
    std::iota(piece.begin(), piece.end(), static_cast<std::uint8_t>(round));
    ASSERT_TRUE(behind.push(piece));
  }
  ASSERT_TRUE(behind.drain());
  ASSERT_EQ(seen.size(), 50u * 777);
  for (int round = 0; round < 50; ++round) EXPECT_EQ(seen[round * 777 + 5], static_cast<std::uint8_t>(round + 5));

  std::size_t taken = 0;
  WriteBehind failing(
      [&](std::span<const std::uint8_t> b) -> Result<void> {
        taken += b.size();
        if (taken > 3000) return Error{std::make_error_code(std::errc::no_space_on_device), "full"};
        return {};
      },
      1000, 2);
  Result<void> pushed;
  for (int i = 0; i < 100 && pushed; ++i) pushed = failing.push(piece);
  const Result<void> drained = failing.drain();
  ASSERT_FALSE(drained);
  EXPECT_EQ(drained.error().code, std::errc::no_space_on_device);
  EXPECT_LE(taken, 4000u);
}

}  // namespace
}  // namespace qs::client
