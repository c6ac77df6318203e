// A resumable upload of the real server, killed in the middle of an append and started again.
#include <signal.h>

#include <filesystem>
#include <optional>

#include "server_fixture.h"
#include "header_dump.h"
#include "support/eventually.h"
#include "support/raw_connection.h"

namespace qs::testing {
namespace {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(ResumableUpload, AKillInTheMiddleOfAnAppendLosesNothingThatWasAcknowledged) {
  PlainServer s;
  ASSERT_TRUE(s.ready());
  constexpr std::size_t kSize = 6 << 20, kFirst = 1 << 20;
  std::string bytes(kSize, '\0');
  for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>((i * 7919 + 13) % 251);
  writeFile(s.dir / "source.bin", bytes);
  writeFile(s.dir / "first.bin", bytes.substr(0, kFirst));
  const std::vector<std::string> tus{"-H", "Tus-Resumable: 1.0.0", "-H", "Expect:"};
  auto call = [&](std::vector<std::string> args) {
    std::vector<std::string> all{"-D", "-", "-o", "/dev/null"};
    all.insert(all.end(), tus.begin(), tus.end());
    all.insert(all.end(), args.begin(), args.end());
    return s.curl(all).out;
  };

  // "token" as base64: dG9rZW4tcmVzdW1lZA== is "token-resumed".
  const std::string created =
      call({"-X", "POST", "-H", "Upload-Length: " + std::to_string(kSize), "-H",
            "Upload-Metadata: token dG9rZW4tcmVzdW1lZA==", s.url("/upload/tus")});
  ASSERT_THAT(created, ::testing::StartsWith("HTTP/1.1 201"));
  const std::string location = field(created, "Location").value_or("");
  const std::string id = location.substr(location.rfind('/') + 1);
  const std::string first = call({"-X", "PATCH", "-H", "Content-Type: application/offset+octet-stream", "-H",
                                  "Upload-Offset: 0", "--data-binary", "@" + (s.dir / "first.bin").string(),
                                  s.url(location)});
  ASSERT_EQ(field(first, "Upload-Offset"), std::to_string(kFirst));
  const std::uint64_t acknowledged = kFirst;

  // An append that is cut off by a kill: part of its body is on its way.
  const fs::path partial = s.dir / "uploads" / ("resumable_" + id + ".part");
  {
    RawConnection conn(s.port);
    conn.send("PATCH " + location + " HTTP/1.1\r\nHost: x\r\nTus-Resumable: 1.0.0\r\n"
              "Content-Type: application/offset+octet-stream\r\nUpload-Offset: " + std::to_string(kFirst) +
              "\r\nContent-Length: " + std::to_string(kSize - kFirst) + "\r\n\r\n");
    conn.send(bytes.substr(kFirst, 2 << 20));
    ASSERT_TRUE(eventually([&] { return fs::file_size(partial) > kFirst; }, 10s));
    s.process->signal(SIGKILL);
    ASSERT_TRUE(s.process->waitExit().has_value());
  }
  const std::uint64_t onDisk = fs::file_size(partial);

  s.process = std::make_unique<ServerProcess>(ServerProcess::Options{
      s.dir.path(), {{"DOMAIN", "off"}, {"HTTP_PORT", std::to_string(s.port)}}, {}, true, {}});
  ASSERT_TRUE(s.ready());
  const std::string head = call({"-I", s.url(location)});
  const auto offset = field(head, "Upload-Offset");
  ASSERT_TRUE(offset);
  const std::uint64_t resumedAt = std::stoull(*offset);
  EXPECT_GE(resumedAt, acknowledged);
  EXPECT_LE(resumedAt, onDisk);
  EXPECT_EQ(fs::file_size(partial), resumedAt);  // nothing past the recorded offset is kept

  writeFile(s.dir / "rest.bin", bytes.substr(resumedAt));
  const std::string rest = call({"-X", "PATCH", "-H", "Content-Type: application/offset+octet-stream", "-H",
                                 "Upload-Offset: " + std::to_string(resumedAt), "--data-binary",
                                 "@" + (s.dir / "rest.bin").string(), s.url(location)});
  ASSERT_THAT(rest, ::testing::StartsWith("HTTP/1.1 204"));
  EXPECT_EQ(field(rest, "Upload-Offset"), std::to_string(kSize));
  s.curl({"-o", (s.dir / "out.bin").string(), s.url("/download?token=token-resumed")});
  EXPECT_EQ(sha256Of(s.dir / "out.bin"), sha256Of(s.dir / "source.bin"));
}

}  // namespace
}  // namespace qs::testing
