#include <signal.h>

#include <regex>

#include "server_fixture.h"

namespace qs::testing {
namespace {
using ::testing::HasSubstr;

TEST(TransferService, DatabaseSurvivesARestartInItsExactFormat) {
  PlainServer s;
  ASSERT_TRUE(s.ready());
  writeFile(s.dir / "a.bin", std::string(1000, 'a'));
  writeFile(s.dir / "b.bin", "bb");
  ASSERT_EQ(s.curl({"-F", "token=zz-second-token", "-F", "myFile=@" + (s.dir / "a.bin").string(), s.url("/upload")}).out,
            "Upload successful!\n");
  ASSERT_EQ(s.curl({"-F", "token=aa \"quoted\" \xC3\xA9", "-F", "myFile=@" + (s.dir / "b.bin").string(), s.url("/upload")}).out,
            "Upload successful!\n");
  s.process->signal(SIGTERM);
  ASSERT_EQ(s.process->waitExit(), 0);

  const std::string db = readFile(s.dir / "database.json");
  static const std::regex format(
      "\\{\n"
      "  \"aa \\\\\"quoted\\\\\" \xC3\xA9\": \\{\n"
      "    \"disk_filename\": \"transfer_[0-9a-f]{12}_[0-9]+\\.enc\",\n"
      "    \"upload_time\": \"\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2}(\\.\\d*[1-9])?(Z|[+-]\\d{2}:\\d{2})\",\n"
      "    \"file_size\": 2,\n"
      "    \"remote_ip\": \"127.0.0.1\"\n"
      "  \\},\n"
      "  \"zz-second-token\": \\{\n"
      "    \"disk_filename\": \"transfer_[0-9a-f]{12}_[0-9]+\\.enc\",\n"
      "    \"upload_time\": \"[^\"]+\",\n"
      "    \"file_size\": 1000,\n"
      "    \"remote_ip\": \"127.0.0.1\"\n"
      "  \\}\n"
      "\\}");
  EXPECT_TRUE(std::regex_match(db, format)) << db;

  ServerProcess again({s.dir.path(), {{"DOMAIN", "off"}, {"HTTP_PORT", std::to_string(s.port)}}, {}, true, {}});
  ASSERT_TRUE(again.waitForOutput("Type 'help'") && again.waitForPort(s.port));
  EXPECT_THAT(again.output(), HasSubstr("[DB       ] Database loaded successfully (2 active transfer(s)).\n"));
  EXPECT_EQ(s.curl({s.url("/download?token=zz-second-token")}).out, std::string(1000, 'a'));
  EXPECT_EQ(s.curl({"-G", "--data-urlencode", "token=aa \"quoted\" \xC3\xA9", s.url("/download")}).out, "bb");
  again.signal(SIGTERM);
  ASSERT_EQ(again.waitExit(), 0);
  EXPECT_EQ(readFile(s.dir / "database.json"), "{}");
}

TEST(TransferService, LeftoversOfInterruptedUploadsAreRemovedAtStart) {
  TempDir dir;
  std::filesystem::create_directories(dir / "uploads");
  writeFile(dir / "uploads" / "incoming_0011223344556677.part", "half");
  writeFile(dir / "uploads" / "keep.txt", "operator's file");
  const int port = freePort();
  ServerProcess s({dir.path(), {{"DOMAIN", "off"}, {"HTTP_PORT", std::to_string(port)}}, {}, true, {}});
  ASSERT_TRUE(s.waitForOutput("Type 'help'"));
  EXPECT_FALSE(std::filesystem::exists(dir / "uploads" / "incoming_0011223344556677.part"));
  EXPECT_TRUE(std::filesystem::exists(dir / "uploads" / "keep.txt"));
  EXPECT_THAT(s.output(), HasSubstr("[DB       ] No existing database found. Creating new.\n"));
}

}  // namespace
}  // namespace qs::testing
