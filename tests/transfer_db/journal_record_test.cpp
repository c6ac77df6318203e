// The journal's records: their framing and check, how a journal's end is read, and replays that meet a table
// already holding some of their changes.
#include "transfer_db/journal_record.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "support/storage_fixture.h"
#include "transfer_db/table_json.h"
#include "transfer_db/table_text.h"

namespace qs::storage::testing {
namespace {
using namespace std::chrono_literals;
using transfer::FileEntry;
using transfer::JournalContents;
using transfer::TableChange;
using transfer::TransferTable;
using Kind = TableChange::Kind;
using End = JournalContents::End;

TableChange put(const std::string& token, const std::string& name, std::int64_t size = 1) {
  return TableChange{Kind::Put, token, FileEntry{name, utc(2026, 12, 14, 5, 54, 0) + 250ms, size, "192.0.2.7"}};
}
TableChange remove(const std::string& token, const std::string& name) {
  return TableChange{Kind::Remove, token, FileEntry{name, {}, 0, {}}};
}

// Each group of changes as one record, as the writer appends them; the offsets where each record ends.
std::string journalOf(const std::vector<std::vector<TableChange>>& groups, std::vector<std::size_t>* ends = nullptr) {
  std::string out;
  for (const auto& group : groups) {
    std::vector<std::string> texts;
    for (const auto& c : group) texts.push_back(transfer::encodeChange(c));
    out += transfer::encodeRecords(texts);
    if (ends) ends->push_back(out.size());
  }
  return out;
}

// A record around any payload, as the writer frames one.
std::string framed(const std::string& payload) {
  std::string out;
  for (std::uint32_t v : {static_cast<std::uint32_t>(payload.size()), transfer::crc32c(payload)})
    for (int i = 0; i < 4; ++i) out += static_cast<char>((v >> (8 * i)) & 0xFF);
  return out + payload;
}

void expectSameTable(const TransferTable& a, const TransferTable& b) {
  EXPECT_EQ(transfer::encodeDatabase(a), transfer::encodeDatabase(b));
}

TEST(JournalRecord, ChecksumIsCrc32cOfThePayload) {
  EXPECT_EQ(transfer::crc32c("123456789"), 0xE3069283u);  // the algorithm's check value
  EXPECT_EQ(transfer::crc32c(""), 0u);
  // The payload's length, then the checksum of its bytes, both little-endian; the payload lists the changes.
  const std::string record = transfer::encodeRecords({"[]"});
  EXPECT_EQ(record, framed("[[]]"));
  EXPECT_EQ(record.substr(0, 4), std::string("\x04\x00\x00\x00", 4));
}

TEST(JournalRecord, ChangesComeBackInTheirOrderWithEveryFieldAndUnusualTokens) {
  ZoneGuard zone("CET-1");
  const std::vector<std::vector<TableChange>> groups{
      {put("quote\"and\\back", "transfer_a", 5), put("t\xC3\xB6k\xE2\x82\xAC", "transfer_\xC3\xA9")},
      {remove("quote\"and\\back", "transfer_a")},
      {put("tab\there\nline", "transfer_ctl\x01", std::int64_t{1} << 40)}};
  const std::string text = journalOf(groups);
  const JournalContents got = transfer::decodeJournal(text);
  EXPECT_EQ(got.end, End::Clean);
  EXPECT_EQ(got.records, 3u);
  EXPECT_EQ(got.validBytes, text.size());
  std::vector<TableChange> all;
  for (const auto& g : groups) all.insert(all.end(), g.begin(), g.end());
  ASSERT_EQ(got.changes.size(), all.size());
  for (std::size_t i = 0; i < all.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got.changes[i].kind, all[i].kind);
    EXPECT_EQ(got.changes[i].token, all[i].token);
    EXPECT_EQ(got.changes[i].entry.DiskFilename, all[i].entry.DiskFilename);
    if (all[i].kind == Kind::Remove) continue;
    EXPECT_EQ(got.changes[i].entry.UploadTime, all[i].entry.UploadTime);
    EXPECT_EQ(got.changes[i].entry.FileSize, all[i].entry.FileSize);
    EXPECT_EQ(got.changes[i].entry.RemoteIP, all[i].entry.RemoteIP);
  }
}

TEST(JournalRecord, AGroupLargerThanOneRecordMayHoldIsWrittenAsSeveral) {
  std::vector<TableChange> group;
  for (int i = 0; i < 400; ++i) group.push_back(put(std::string(4000, 'a') + std::to_string(i), "transfer_x"));
  const std::string text = journalOf({group});
  const JournalContents got = transfer::decodeJournal(text);
  EXPECT_EQ(got.end, End::Clean);
  EXPECT_GT(got.records, 1u);
  EXPECT_EQ(got.changes.size(), 400u);
}

TEST(JournalRecord, ALastRecordCutOffAnywhereIsTornAndWhatCameBeforeIsKept) {
  std::vector<std::size_t> ends;
  const std::string text = journalOf({{put("token-one", "transfer_1")}, {put("token-two", "transfer_2")}}, &ends);
  for (std::size_t cut = ends[0] + 1; cut < ends[1]; ++cut) {
    SCOPED_TRACE(cut);
    const JournalContents got = transfer::decodeJournal(std::string_view(text).substr(0, cut));
    EXPECT_EQ(got.end, End::Torn);
    EXPECT_EQ(got.validBytes, ends[0]);
    ASSERT_EQ(got.changes.size(), 1u);
    EXPECT_EQ(got.changes[0].token, "token-one");
  }
}

TEST(JournalRecord, HowAJournalThatFailsItsCheckEnds) {
  std::vector<std::size_t> ends;
  const std::string good = journalOf(
      {{put("token-one", "transfer_1")}, {put("token-two", "transfer_2")}, {put("token-three", "transfer_3")}}, &ends);
  const auto flipped = [&](std::size_t at) {
    std::string t = good;
    t[at] = static_cast<char>(t[at] ^ 0x20);
    return t;
  };
  const auto lengthSet = [&](std::size_t at, std::uint32_t length) {
    std::string t = good;
    for (int i = 0; i < 4; ++i) t[at + static_cast<std::size_t>(i)] = static_cast<char>((length >> (8 * i)) & 0xFF);
    return t;
  };
  const auto replaced = [&](std::size_t record, const std::string& payload) {
    const std::size_t begin = record == 0 ? 0 : ends[record - 1];
    return good.substr(0, begin) + framed(payload) + good.substr(ends[record]);
  };
  struct Case {
    const char* what;
    std::string text;
    End end;
    std::size_t changes;  // kept: those of the records before the one that fails
    const char* damage;
  };
  const Case cases[] = {
      {"the last record's payload changed", flipped(ends[1] + 12), End::Torn, 2, ""},
      {"zeros where the last record should be", good.substr(0, ends[1]) + std::string(40, '\0'), End::Torn, 2, ""},
      {"a middle record's payload changed", flipped(ends[0] + 12), End::Damaged, 1, "record 2 at byte "},
      {"a middle record's checksum changed", flipped(ends[0] + 5), End::Damaged, 1, "checksum mismatch"},
      {"a first length of zero before more", lengthSet(0, 0), End::Damaged, 0, "record 1 at byte 0: length 0 is out"},
      {"a length past the largest record", lengthSet(ends[0], 1u << 30), End::Damaged, 1, "is out of range"},
      {"a checked payload that is no JSON array", replaced(1, "{}"), End::Damaged, 1, "no JSON array"},
      {"a checked change of no known kind", replaced(0, R"([{"rename": {"a": "b"}}])"), End::Damaged, 0,
       "neither a put nor a remove"},
      {"a checked put whose entry does not fit", replaced(0, R"([{"put": {"tok": {"file_size": "x"}}}])"),
       End::Damaged, 0, "\"file_size\" is not a 64-bit integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const JournalContents got = transfer::decodeJournal(c.text);
    EXPECT_EQ(got.end, c.end);
    EXPECT_EQ(got.changes.size(), c.changes);
    EXPECT_THAT(got.damage, ::testing::HasSubstr(c.damage));
    EXPECT_THAT(got.damage, ::testing::Not(::testing::HasSubstr("token-")));  // no token in a log line
  }
}

TEST(JournalRecord, AnyDamageKeepsExactlyTheWholeRecordsBeforeIt) {
  std::vector<std::vector<TableChange>> groups;
  for (int g = 0; g < 5; ++g) {
    groups.push_back({});
    for (int c = 0; c <= g; ++c) groups.back().push_back(put("token-" + std::to_string(g) + "-" + std::to_string(c),
                                                             "transfer_" + std::to_string(g)));
  }
  std::vector<std::size_t> ends;
  const std::string good = journalOf(groups, &ends);
  std::mt19937 random(7);
  for (int round = 0; round < 3000; ++round) {
    std::string text = good;
    const std::size_t at = random() % text.size();
    switch (round % 3) {
      case 0: text[at] = static_cast<char>(text[at] ^ (1 + random() % 255)); break;  // a changed byte
      case 1: text.resize(at); break;                                                   // cut off
      default: text.insert(at, std::string(1 + random() % 16, static_cast<char>(random())));  // bytes put in
    }
    SCOPED_TRACE(::testing::Message() << "round " << round << ", byte " << at);
    const JournalContents got = transfer::decodeJournal(text);
    // Whole records before the damage are kept, and nothing of or after the one it hit.
    ASSERT_LE(got.records, groups.size());
    EXPECT_EQ(got.validBytes, got.records == 0 ? 0 : ends[got.records - 1]);
    EXPECT_LE(got.validBytes, at);
    std::size_t expected = 0;
    for (std::size_t g = 0; g < got.records; ++g) expected += groups[g].size();
    ASSERT_EQ(got.changes.size(), expected);
    EXPECT_EQ(got.end == End::Clean, got.validBytes == text.size());
  }
}

TEST(JournalReplay, OverATableThatAlreadyHoldsAnyPrefixOfTheChangesEndsInTheSameTable) {
  // database.json may have been rewritten after any of these changes and before the journal restarted.
  const std::vector<TableChange> changes{
      put("token-a", "transfer_a1"), put("token-b", "transfer_b1"), remove("token-a", "transfer_a1"),
      put("token-a", "transfer_a2"), remove("token-b", "transfer_b1"), remove("token-c", "transfer_c0"),
      put("token-b", "transfer_b2"), remove("token-a", "transfer_stale")};
  const TransferTable start{{"token-c", put("token-c", "transfer_c0").entry},
                            {"token-d", put("token-d", "transfer_d0").entry}};
  TransferTable expected = start;
  for (const auto& c : changes) transfer::applyChange(expected, c);
  for (std::size_t prefix = 0; prefix <= changes.size(); ++prefix) {
    SCOPED_TRACE(prefix);
    TransferTable table = start;
    for (std::size_t i = 0; i < prefix; ++i) transfer::applyChange(table, changes[i]);
    for (const auto& c : changes) transfer::applyChange(table, c);
    expectSameTable(table, expected);
    for (const auto& c : changes) transfer::applyChange(table, c);  // and once more
    expectSameTable(table, expected);
  }
}

TEST(TableText, IsByteForByteTheEncodedTableAfterEveryChange) {
  ZoneGuard zone("EST5");
  TransferTable table{{"token-m", put("token-m", "transfer_m").entry}};
  transfer::TableText text(table);
  EXPECT_EQ(text.text(), transfer::encodeDatabase(table));
  for (const auto& c : {put("token-a", "transfer_a"), put("token-z\"", "transfer_z"), put("token-a", "transfer_a2"),
                        remove("token-a", "transfer_a"), remove("token-m", "transfer_m"),
                        remove("token-a", "transfer_a2"), remove("token-z\"", "transfer_z")}) {
    transfer::applyChange(table, c);
    text.apply(c);
    EXPECT_EQ(text.text(), transfer::encodeDatabase(table));
    EXPECT_EQ(text.size(), table.size());
  }
  EXPECT_EQ(text.text(), "{}");
}

TEST(TableText, ATableLargerThanOnePieceIsWrittenInPiecesThatJoinToTheEncodedTable) {
  TransferTable table;
  for (int i = 0; i < 5000; ++i) table["token-" + std::to_string(i)] = put("t", "transfer_" + std::to_string(i)).entry;
  const transfer::TableText text(table);
  std::vector<std::size_t> sizes;
  std::string joined;
  text.write([&](std::string_view piece) {
    sizes.push_back(piece.size());
    joined += piece;
    return true;
  });
  EXPECT_GT(sizes.size(), 2u);
  EXPECT_EQ(joined, transfer::encodeDatabase(table));
  std::size_t calls = 0;
  text.write([&](std::string_view) { return ++calls < 2; });  // a failed write stops the pieces
  EXPECT_EQ(calls, 2u);
}

}  // namespace
}  // namespace qs::storage::testing
