// The transfer format: the published vectors, round trips at the edge sizes, resuming at any offset, and every
// kind of damage detected.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "ece/ece_errors.h"
#include "ece/keys.h"
#include "ece/link.h"
#include "ece_test_support.h"

namespace qs::ece::testing {
namespace {

const FileHeader kHello{"hello.txt", 5, "text/plain"};

TEST(TransferFormat, ReproducesTheOneRecordVectorOfTheFormatDocument) {
  const Bytes payload = encryptWhole(fixedSecret(), fixedSalt(), plaintextOf(kHello, {'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(hex(payload),
            "101112131415161718191a1b1c1d1e1f0001000000"
            "d5082fb150607ca96ef41b9ee5ce6b0f3a6f1551ee2a41adaba1d37dd81eb04762f44f0f8a88ae3094b3792955b1b824459f"
            "0a8900fdc1de2150910b96f1ee77c6a748b19f554b328ecf44");
  const auto keys = deriveRecordKeys(fixedSecret(), fixedSalt()).value();
  EXPECT_EQ(hex(Bytes(keys.cek.begin(), keys.cek.end())), "18cc1dbdfa0bcca42a4d4762346896ba");
  EXPECT_EQ(hex(Bytes(keys.nonce.begin(), keys.nonce.end())), "78a8c6d54b387acb5de51277");
  EXPECT_EQ(transferToken(fixedSecret()).value(), "_FGh6Gxl_YGaZ_-gZAQY3A");
  EXPECT_EQ(formatLink("http://localhost:8080", fixedSecret()), "http://localhost:8080/#AAECAwQFBgcICQoLDA0ODw");
}

TEST(TransferFormat, ReproducesTheFourRecordVectorOfTheFormatDocument) {
  const FileHeader header{"a.bin", 200000, "application/octet-stream"};
  const Bytes payload = encryptWhole(fixedSecret(), fixedSalt(), plaintextOf(header, patternBytes(200000)));
  EXPECT_EQ(payload.size(), 200157u);
  EXPECT_EQ(sha256Hex(payload), "4dadb28739ca6eedeff251f428c2d25e07695e9f72f5320134d0813a9d06a0a6");
}

const FileHeader kEdge{"edge.bin", 0, "application/octet-stream"};
std::size_t headerBytes(std::size_t fileSize) {
  FileHeader h = kEdge;
  h.size = fileSize;
  return encodeFileHeader(h).value().size();
}
// The file size whose plaintext, header included, is exactly plain bytes (the header grows with the size's digits).
std::size_t fileFilling(std::size_t plain) {
  std::size_t s = plain - headerBytes(0);
  while (s + headerBytes(s) > plain) --s;
  EXPECT_EQ(s + headerBytes(s), plain);
  return s;
}

struct EdgeCase {
  const char* what;
  std::size_t size;
  std::size_t records;
};

TEST(TransferFormat, EdgeSizesRoundTripWithTheRecordCountAndLengthTheLayoutGives) {
  const std::size_t one = fileFilling(kRecordPlaintext), three = fileFilling(3 * kRecordPlaintext);
  const std::vector<EdgeCase> cases{{"empty file", 0, 1},          {"one byte", 1, 1},
                                    {"exactly one record", one, 1}, {"one byte more", one + 1, 2},
                                    {"exactly three records", three, 3}, {"three records and a byte", three + 1, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    FileHeader header = kEdge;
    header.size = c.size;
    const Bytes file = patternBytes(c.size);
    const Bytes plain = plaintextOf(header, file);
    const Bytes payload = encryptWhole(fixedSecret(), fixedSalt(), plain);
    EXPECT_EQ(recordCount(plain.size()), c.records);
    EXPECT_EQ(payload.size(), payloadLength(plain.size()));
    const Decoded d = decodeWhole(fixedSecret(), payload);
    ASSERT_TRUE(d.outcome) << d.outcome.error().message();
    EXPECT_EQ(d.header, header);
    EXPECT_EQ(d.file, file);
  }
}

TEST(TransferFormat, ReadingFromAnyOffsetGivesTheSameBytesAsTheWholePayload) {
  const Bytes file = patternBytes(3 * kRecordPlaintext);
  const Bytes plain = plaintextOf({"r.bin", file.size(), "application/octet-stream"}, file);
  const Bytes whole = encryptWhole(fixedSecret(), fixedSalt(), plain);
  for (std::uint64_t offset : {std::uint64_t{0}, std::uint64_t{7}, std::uint64_t{kHeaderSize}, recordStart(1) - 1,
                               recordStart(1), recordStart(2) + 12345, std::uint64_t{whole.size() - 1}}) {
    SCOPED_TRACE(offset);
    auto writer = PayloadWriter::make(fixedSecret(), fixedSalt(), plain.size(),
                                      [&](std::uint64_t at, std::span<std::uint8_t> into) {
                                        std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>(at), into.size(),
                                                    into.begin());
                                        return Result<void>{};
                                      }).value();
    writer.seek(offset);
    Bytes rest(whole.size() - offset);
    EXPECT_EQ(writer.read(rest).value(), rest.size());
    EXPECT_TRUE(std::equal(rest.begin(), rest.end(), whole.begin() + static_cast<std::ptrdiff_t>(offset)));
    Bytes none(1);
    EXPECT_EQ(writer.read(none).value(), 0u);
  }
}

struct Damage {
  const char* what;
  std::function<void(Bytes&)> apply;
  EceErrc expected;
  bool otherKey = false;
};

TEST(TransferFormat, EveryKindOfDamageIsDetected) {
  const Bytes file = patternBytes(2 * kRecordPlaintext + 1000);
  const Bytes payload =
      encryptWhole(fixedSecret(), fixedSalt(), plaintextOf({"d.bin", file.size(), "application/octet-stream"}, file));
  const auto at = [](std::uint64_t k) { return static_cast<std::ptrdiff_t>(recordStart(k)); };
  const std::vector<Damage> cases{
      {"a flipped byte in the second record", [&](Bytes& p) { p[recordStart(1) + 100] ^= 1; }, EceErrc::Authentication},
      {"a flipped tag byte of the last record", [](Bytes& p) { p.back() ^= 0x80; }, EceErrc::Authentication},
      {"a flipped salt byte", [](Bytes& p) { p[3] ^= 1; }, EceErrc::Authentication},
      {"the last record cut off", [&](Bytes& p) { p.resize(recordStart(2)); }, EceErrc::Truncated},
      {"cut in the middle of a record", [&](Bytes& p) { p.resize(recordStart(1) + 5000); }, EceErrc::Authentication},
      {"cut to less than a tag", [&](Bytes& p) { p.resize(recordStart(2) + 10); }, EceErrc::Truncated},
      {"cut inside the header", [](Bytes& p) { p.resize(15); }, EceErrc::Truncated},
      {"the first two records swapped",
       [&](Bytes& p) { std::swap_ranges(p.begin() + at(0), p.begin() + at(1), p.begin() + at(1)); },
       EceErrc::Authentication},
      {"a record repeated in place of the next",
       [&](Bytes& p) { std::copy(p.begin() + at(0), p.begin() + at(1), p.begin() + at(1)); }, EceErrc::Authentication},
      {"a byte added to the last record", [](Bytes& p) { p.push_back(0); }, EceErrc::Authentication},
      {"a record size of 17", [](Bytes& p) { p[16] = p[17] = p[18] = 0, p[19] = 17; }, EceErrc::BadHeader},
      {"a wrong key", [](Bytes&) {}, EceErrc::Authentication, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes damaged = payload;
    c.apply(damaged);
    const Decoded d = decodeWhole(c.otherKey ? fixedSecret(1) : fixedSecret(), damaged);
    ASSERT_FALSE(d.outcome);
    EXPECT_EQ(d.outcome.error().code, make_error_code(c.expected)) << d.outcome.error().message();
    EXPECT_TRUE(isIntegrityFailure(d.outcome.error().code));
  }
}

// A record sealed by hand, for payloads that no encoder of ours writes.
Bytes sealedPayload(std::uint32_t rs, const std::vector<Bytes>& recordPlaintexts) {
  const auto keys = deriveRecordKeys(fixedSecret(), fixedSalt()).value();
  auto cipher = RecordCipher::make(keys, RecordCipher::Direction::Seal).value();
  const Salt salt = fixedSalt();
  Bytes payload(salt.begin(), salt.end());
  for (int shift = 24; shift >= 0; shift -= 8) payload.push_back(static_cast<std::uint8_t>(rs >> shift));
  payload.insert(payload.end(), {3, 'k', 'e', 'y'});
  for (std::size_t i = 0; i < recordPlaintexts.size(); ++i) {
    Bytes sealed(recordPlaintexts[i].size() + kTagSize);
    EXPECT_TRUE(cipher.seal(i, recordPlaintexts[i], sealed));
    payload.insert(payload.end(), sealed.begin(), sealed.end());
  }
  return payload;
}

TEST(TransferFormat, ForeignPayloadsWithPaddingAKeyIdAndOtherRecordSizesAreRead) {
  const Bytes header = encodeFileHeader({"p.bin", 3, "x/y"}).value();
  Bytes first = header;
  first.insert(first.end(), {'a', 1, 0, 0, 0});  // one file byte, padding after the delimiter
  first.resize(200 - kTagSize);
  const Bytes payload = sealedPayload(200, {first, {'b', 'c', 2, 0, 0}});
  const Decoded d = decodeWhole(fixedSecret(), payload, 3);
  ASSERT_TRUE(d.outcome) << d.outcome.error().message();
  EXPECT_EQ(d.file, (Bytes{'a', 'b', 'c'}));
}

TEST(TransferFormat, MalformedDelimitersAndMismatchedSizesAreRefused) {
  const Bytes header = encodeFileHeader({"p.bin", 2, "x/y"}).value();
  auto with = [&](Bytes tail) {
    Bytes b = header;
    b.insert(b.end(), tail.begin(), tail.end());
    return b;
  };
  const std::vector<std::pair<Bytes, EceErrc>> cases{
      {with({'a', 'b', 1}), EceErrc::Truncated},       // the last record claims another follows
      {with({'a', 'b', 3}), EceErrc::BadPadding},      // a foreign delimiter
      {with({'a', 'b', 2, 0, 7}), EceErrc::BadPadding},  // non-zero after the delimiter: 7 is read as one
      {with({'a', 2}), EceErrc::SizeMismatch},         // one byte short of the header's size
      {with({'a', 'b', 'c', 2}), EceErrc::SizeMismatch},
      {Bytes{0, 0, 0, 0}, EceErrc::BadPadding},            // nothing but padding
      {Bytes{0, 0, 0x10, 1, 2}, EceErrc::BadFileHeader},  // a header longer than 4096 bytes
  };
  for (const auto& [record, expected] : cases) {
    SCOPED_TRACE(hex(record));
    const Decoded d = decodeWhole(fixedSecret(), sealedPayload(4096 + 100, {record}));
    ASSERT_FALSE(d.outcome);
    EXPECT_EQ(d.outcome.error().code, make_error_code(expected)) << d.outcome.error().message();
  }
  // A full-size last record followed by another.
  const Bytes last = with({'a', 'b', 2});
  const Decoded d = decodeWhole(fixedSecret(), sealedPayload(last.size() + kTagSize, {last, {'c', 2}}));
  ASSERT_FALSE(d.outcome);
  EXPECT_EQ(d.outcome.error().code, make_error_code(EceErrc::TrailingData));
}

TEST(TransferFormat, APreviewShowsTheHeaderOfALongPayloadAndChecksAShortOneWhole) {
  const FileHeader big{"big.bin", 3 * kRecordPlaintext, "application/octet-stream"};
  const Bytes payload = encryptWhole(fixedSecret(), fixedSalt(), plaintextOf(big, patternBytes(big.size)));
  EXPECT_EQ(previewHeader(fixedSecret(), std::span(payload).first(kPreviewSize)).value(), big);
  EXPECT_FALSE(previewHeader(fixedSecret(1), std::span(payload).first(kPreviewSize)));

  const Bytes small = encryptWhole(fixedSecret(), fixedSalt(), plaintextOf(kHello, {'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(previewHeader(fixedSecret(), small).value(), kHello);
  EXPECT_EQ(previewHeader(fixedSecret(), std::span(small).first(small.size() - 1)).error().code,
            make_error_code(EceErrc::Authentication));
}

}  // namespace
}  // namespace qs::ece::testing
