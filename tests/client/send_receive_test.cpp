// The command-line client end to end against the real server: what is sent arrives byte for byte, once, under
// a safe name, never over an existing file, and damage is reported without leaving a file behind.
#include <sys/stat.h>

#include "client_fixture.h"

namespace qs::testing {
namespace {
namespace fs = std::filesystem;
using ece::testing::Bytes;

TEST(CommandLineClient, WhatIsSentIsReceivedByteForByteUnderItsName) {
  ClientServer s;
  fs::create_directories(s.dir / "in");
  for (const auto& [name, size] : std::vector<std::pair<std::string, std::size_t>>{
           {"empty.txt", 0}, {"one.bin", 1}, {"report final.pdf", (5 << 20) + 17}}) {
    SCOPED_TRACE(name);
    const fs::path source = s.dir / "in" / name;
    writeFile(source, randomBytes(size, static_cast<unsigned>(size)));
    const CommandResult sent = s.send(source);
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    const std::string link = linkOf(sent);
    EXPECT_THAT(link, ::testing::MatchesRegex("http://127\\.0\\.0\\.1:[0-9]+/#[-_A-Za-z0-9]{22}"));
    const fs::path out = s.dir / ("out-" + std::to_string(size));
    fs::create_directories(out);
    const CommandResult received = s.receive(link, out);
    ASSERT_EQ(received.exitCode, 0) << received.err;
    EXPECT_THAT(received.out, ::testing::HasSubstr(name + " (" + std::to_string(size) + " bytes"));
    EXPECT_EQ(filesIn(out), std::vector<std::string>{name});
    EXPECT_EQ(sha256Of(out / name), sha256Of(source));
  }
}

TEST(CommandLineClient, AUsedLinkSaysSoWithItsOwnExitStatus) {
  ClientServer s;
  writeFile(s.dir / "a.txt", "once only");
  const std::string link = linkOf(s.send(s.dir / "a.txt"));
  fs::create_directories(s.dir / "out");
  ASSERT_EQ(s.receive(link, s.dir / "out").exitCode, 0);
  fs::create_directories(s.dir / "again");
  const CommandResult second = s.receive(link, s.dir / "again");
  EXPECT_EQ(second.exitCode, 4);
  EXPECT_THAT(second.err, ::testing::HasSubstr("This link has been used or has expired"));
  EXPECT_TRUE(filesIn(s.dir / "again").empty());
}

TEST(CommandLineClient, AnExistingFileIsReplacedOnlyWithForceAndTheLinkSurvivesTheRefusal) {
  ClientServer s;
  writeFile(s.dir / "notes.txt", "new words");
  const std::string link = linkOf(s.send(s.dir / "notes.txt"));
  fs::create_directories(s.dir / "out");
  writeFile(s.dir / "out" / "notes.txt", "old words");
  const CommandResult refused = s.receive(link, s.dir / "out");
  EXPECT_EQ(refused.exitCode, 6);
  EXPECT_THAT(refused.err, ::testing::HasSubstr("--force"));
  EXPECT_EQ(readFile(s.dir / "out" / "notes.txt"), "old words");
  EXPECT_EQ(filesIn(s.dir / "out"), std::vector<std::string>{"notes.txt"});
  const CommandResult forced = s.receive(link, s.dir / "out", {"--force"});
  ASSERT_EQ(forced.exitCode, 0) << forced.err;
  EXPECT_EQ(readFile(s.dir / "out" / "notes.txt"), "new words");
}

// A payload whose header gives the name, sealed by the format library as a foreign sender might.
Bytes payloadNamed(const std::string& name, const Bytes& file) {
  using namespace ece::testing;
  return encryptWhole(fixedSecret(7), fixedSalt(), plaintextOf({name, file.size(), "text/plain"}, file));
}

TEST(CommandLineClient, ASenderNameWithADirectoryPartIsWrittenUnderItsLastPartAndDotNamesAreRefused) {
  ClientServer s;
  fs::create_directories(s.dir / "out" / "deep");
  const Bytes file{'x', 'y'};
  const std::string link = s.store(ece::testing::fixedSecret(7), payloadNamed("../../etc/evil.txt", file));
  const CommandResult r = s.receive(link, s.dir / "out" / "deep");
  ASSERT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(filesIn(s.dir / "out" / "deep"), std::vector<std::string>{"evil.txt"});
  EXPECT_EQ(filesIn(s.dir / "out"), std::vector<std::string>{"deep"});

  for (const std::string name : {"..", "a/.", ""}) {
    SCOPED_TRACE(name);
    const std::string refusedLink = s.store(ece::testing::fixedSecret(7), payloadNamed(name, file));
    fs::create_directories(s.dir / "dots");
    const CommandResult refused = s.receive(refusedLink, s.dir / "dots");
    EXPECT_EQ(refused.exitCode, 6);
    EXPECT_THAT(refused.err, ::testing::HasSubstr("file name cannot be used"));
    EXPECT_TRUE(filesIn(s.dir / "dots").empty());
    ASSERT_EQ(s.status({"-o", "/dev/null", s.url("/download?token=" + ece::transferToken(ece::testing::fixedSecret(7)).value())}), 200);
  }
}

struct Damage {
  const char* what;
  std::function<void(Bytes&)> apply;
  bool otherKey = false;
};

TEST(CommandLineClient, ADamagedPayloadIsReportedAsSuchAndLeavesNoFile) {
  using namespace ece::testing;
  ClientServer s;
  const Bytes file = patternBytes(3 * ece::kRecordPlaintext);
  const auto at = [](std::uint64_t k) { return static_cast<std::ptrdiff_t>(ece::recordStart(k)); };
  const std::vector<Damage> cases{
      {"a flipped byte in the third record", [&](Bytes& p) { p[ece::recordStart(2) + 9] ^= 4; }},
      {"the last record cut off", [&](Bytes& p) { p.resize(ece::recordStart(3)); }},
      {"two records swapped", [&](Bytes& p) { std::swap_ranges(p.begin() + at(1), p.begin() + at(2), p.begin() + at(2)); }},
      {"the payload of another secret", [](Bytes&) {}, true},
  };
  const fs::path out = s.dir / "out";
  fs::create_directories(out);
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].what);
    const auto secret = fixedSecret(static_cast<std::uint8_t>(20 + i));
    Bytes damaged = encryptWhole(secret, fixedSalt(), plaintextOf({"d.bin", file.size(), "x/y"}, file));
    cases[i].apply(damaged);
    const std::string link = s.store(cases[i].otherKey ? fixedSecret(static_cast<std::uint8_t>(40 + i)) : secret, damaged);
    const CommandResult r = s.receive(link, out);
    EXPECT_EQ(r.exitCode, 5) << r.err;
    EXPECT_THAT(r.err, ::testing::AnyOf(::testing::HasSubstr("altered"), ::testing::HasSubstr("cut short")));
    EXPECT_TRUE(filesIn(out).empty());
  }
}

}  // namespace
}  // namespace qs::testing
