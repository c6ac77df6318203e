// The payload file as its pieces arrive: whatever the pieces' sizes, and wherever the gathered bytes are given
// back or a resumed file starts, the file holds exactly the bytes handed in, in order.
#include "transfer/incoming_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace qs::transfer {
namespace {

using qs::testing::readFile;
using qs::testing::TempDir;
using qs::testing::writeFile;

// Bytes that differ from offset to offset, so that a piece written twice or out of place shows.
std::string payload(std::size_t size, std::uint32_t seed) {
  std::string out(size, '\0');
  std::uint32_t x = seed;
  for (char& c : out) {
    x = x * 1103515245u + 12345u;
    c = static_cast<char>(x >> 24);
  }
  return out;
}

struct PieceCase {
  const char* name;
  std::vector<std::size_t> pattern;  // piece sizes, repeated until the payload is used up
  std::size_t releaseEvery = 0;      // give the gathered bytes back after every this many pieces (0: never)
  std::size_t resumeAt = 0;          // a resumed file that already holds this many bytes (0: a new file)
};

class IncomingFilePieces : public ::testing::TestWithParam<PieceCase> {};

TEST_P(IncomingFilePieces, FileHoldsExactlyTheBytesHandedIn) {
  const PieceCase& c = GetParam();
  TempDir dir;
  const std::string head = payload(c.resumeAt, 7);
  const std::string body = payload(3 * 256 * 1024 + 4321, 11);
  IncomingFile file;
  std::filesystem::path path;
  if (c.resumeAt > 0) {
    path = dir / "partial";
    writeFile(path, head + "bytes past the offset, never recorded");
    ASSERT_TRUE(file.resume(path, c.resumeAt));
  } else {
    ASSERT_TRUE(file.open(dir.path(), [](std::span<std::uint8_t> out) { std::fill(out.begin(), out.end(), 0x5a); }, ""));
  }
  std::size_t at = 0;
  for (std::size_t i = 0; at < body.size(); ++i) {
    const std::size_t n = std::min(c.pattern[i % c.pattern.size()], body.size() - at);
    ASSERT_TRUE(file.write(std::span<const char>(body.data() + at, n)));
    at += n;
    if (c.releaseEvery > 0 && (i + 1) % c.releaseEvery == 0) {
      ASSERT_TRUE(file.release());
    }
  }
  EXPECT_EQ(file.bytes(), static_cast<std::int64_t>(body.size()));
  ASSERT_TRUE(file.finish());
  const auto target = dir / "stored";
  ASSERT_TRUE(file.moveTo(target));
  EXPECT_TRUE(readFile(target) == head + body);
}

INSTANTIATE_TEST_SUITE_P(
    Pieces, IncomingFilePieces,
    ::testing::Values(PieceCase{"OneBigPiece", {8 << 20}}, PieceCase{"WriteSizedPieces", {256 * 1024}},
                      PieceCase{"PiecesOffTheWriteSize", {256 * 1024 - 1, 256 * 1024 + 1, 300}},
                      PieceCase{"SmallPieces", {16 * 1024, 100, 7}}, PieceCase{"SingleBytesThenLarge", {1, 1, 1, 500000}},
                      PieceCase{"GivenBackWhileWaiting", {70000, 3}, 3},
                      PieceCase{"ResumedOffTheWriteSize", {100000, 262144}, 0, 12345},
                      PieceCase{"ResumedAndGivenBack", {5000}, 7, 256 * 1024 + 1}),
    [](const ::testing::TestParamInfo<PieceCase>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace qs::transfer
