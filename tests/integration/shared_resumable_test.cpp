// Resumable uploads served by several nodes on one database and one upload directory: any node serves any
// request of an upload, and only one request at a time appends to it, whichever nodes they reach.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <atomic>
#include <filesystem>
#include <future>
#include <optional>
#include <string>

#include "shared_node.h"
#include "header_dump.h"
#include "support/eventually.h"
#include "support/postgres.h"
#include "support/raw_connection.h"

namespace qs::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::AnyOf;
using ::testing::StartsWith;

// How long a node's right to append lasts here: a killed node's upload is free again soon.
constexpr const char* kLeaseMs = "1500";

class SharedResumable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = PostgresServer::missing()) GTEST_SKIP() << *why;
    pg = std::make_unique<PostgresServer>();
    url = pg->createDatabase("qs");
    fs::create_directory(shared / "uploads");
    bytes.resize(kSize);
    for (std::size_t i = 0; i < kSize; ++i) bytes[i] = static_cast<char>((i * 7919 + 13) % 251);
    writeFile(shared / "source.bin", bytes);
  }
  std::unique_ptr<Node> node(const std::string& id) {
    auto n = std::make_unique<Node>(url, shared / "uploads", id, nullptr,
                                    std::map<std::string, std::string>{{"QS_TEST_TUS_LEASE_MS", kLeaseMs}});
    EXPECT_TRUE(n->ready()) << n->process->output();
    return n;
  }
  // The answer's status line and headers.
  static std::string call(std::vector<std::string> args) {
    std::vector<std::string> all{"curl", "-sS", "--max-time", "30", "-D", "-", "-o", "/dev/null",
                                 "-H", "Tus-Resumable: 1.0.0", "-H", "Expect:"};
    all.insert(all.end(), args.begin(), args.end());
    return runCommand(all).out;
  }
  // Creates an upload of the whole source under token (base64 as the metadata has it); its path.
  std::string create(const Node& n, const std::string& token64) {
    const std::string created = call({"-X", "POST", "-H", "Upload-Length: " + std::to_string(kSize), "-H",
                                         "Upload-Metadata: token " + token64, n.url("/upload/tus")});
    EXPECT_THAT(created, StartsWith("HTTP/1.1 201"));
    return field(created, "Location").value_or("");
  }
  std::string patch(const Node& n, const std::string& location, std::size_t from, std::size_t to) {
    const fs::path piece = shared / ("piece-" + std::to_string(++pieces) + ".bin");
    writeFile(piece, bytes.substr(from, to - from));
    return call({"-X", "PATCH", "-H", "Content-Type: application/offset+octet-stream", "-H",
                    "Upload-Offset: " + std::to_string(from), "--data-binary", "@" + piece.string(),
                    n.url(location)});
  }
  std::uint64_t offsetOf(const Node& n, const std::string& location) {
    const auto offset = field(call({"-I", n.url(location)}), "Upload-Offset");
    return offset ? std::stoull(*offset) : ~0ull;
  }
  // Downloads token through n: the payload's SHA-256 against the source's.
  bool downloadsWhole(const Node& n, const std::string& token) {
    const fs::path out = shared / "out.bin";
    fs::remove(out);
    runCommand({"curl", "-sS", "--max-time", "30", "-o", out.string(), n.url("/download?token=" + token)});
    return fs::exists(out) && sha256Of(out) == sha256Of(shared / "source.bin");
  }
  fs::path partialOf(const std::string& location) const {
    return shared / "uploads" / ("resumable_" + location.substr(location.rfind('/') + 1) + ".part");
  }
  // A PATCH whose body is on its way: its headers and the first part sent, the rest held back.
  std::unique_ptr<RawConnection> startPatch(const Node& n, const std::string& location, std::size_t from,
                                            const std::string& first) {
    auto conn = std::make_unique<RawConnection>(n.port);
    conn->send("PATCH " + location + " HTTP/1.1\r\nHost: x\r\nTus-Resumable: 1.0.0\r\n"
               "Content-Type: application/offset+octet-stream\r\nUpload-Offset: " + std::to_string(from) +
               "\r\nContent-Length: " + std::to_string(kSize - from) + "\r\n\r\n");
    conn->send(first);
    return conn;
  }

  static constexpr std::size_t kSize = 6 << 20;
  std::unique_ptr<PostgresServer> pg;
  std::string url;
  TempDir shared;
  std::string bytes;
  std::atomic<int> pieces{0};
};

TEST_F(SharedResumable, AnUploadCreatedOnOneNodeIsAppendedOnTwoAndCompletedOnAThird) {
  auto a = node("a"), b = node("b"), c = node("c");
  // dG9rZW4tc2hhcmVk is "token-shared".
  const std::string location = create(*a, "dG9rZW4tc2hhcmVk");
  // The token is reserved on every node: a form upload of it elsewhere is refused, and finds nothing to fetch.
  writeFile(shared / "form.bin", "form payload");
  EXPECT_EQ(b->upload("token-shared", shared / "form.bin").first, 409);
  EXPECT_EQ(c->download("token-shared").first, 404);

  const std::size_t step = 1 << 20;
  for (std::size_t from = 0; from + step < kSize; from += step) {
    const Node& n = (from / step) % 2 ? *b : *a;
    const std::string answer = patch(n, location, from, from + step);
    ASSERT_THAT(answer, StartsWith("HTTP/1.1 204")) << from;
    EXPECT_EQ(field(answer, "Upload-Offset"), std::to_string(from + step));
    EXPECT_EQ(offsetOf(from / step % 2 ? *a : *c, location), from + step);  // as every other node sees it
  }
  const std::size_t last = kSize - kSize % step - (kSize % step ? 0 : step);
  const std::string done = patch(*c, location, last, kSize);
  ASSERT_THAT(done, StartsWith("HTTP/1.1 204"));
  EXPECT_EQ(field(done, "Upload-Offset"), std::to_string(kSize));
  EXPECT_THAT(call({"-I", a->url(location)}), StartsWith("HTTP/1.1 404"));  // done: the id is gone everywhere
  EXPECT_FALSE(fs::exists(partialOf(location)));
  // Now a transfer holds the token, for another resumable upload of it too, on any node.
  EXPECT_THAT(call({"-X", "POST", "-H", "Upload-Length: 5", "-H", "Upload-Metadata: token dG9rZW4tc2hhcmVk",
                    a->url("/upload/tus")}),
              StartsWith("HTTP/1.1 409"));
  EXPECT_TRUE(downloadsWhole(*b, "token-shared"));
}

TEST_F(SharedResumable, TwoAppendsAtOnceOnTwoNodesNeverBothAppend) {
  auto a = node("a"), b = node("b");
  const std::string location = create(*a, "dG9rZW4tc2hhcmVk");
  const fs::path partial = partialOf(location);

  // One append is under way on a: the other node refuses a second one, at the same offset or any.
  auto first = startPatch(*a, location, 0, bytes.substr(0, 2 << 20));
  ASSERT_TRUE(eventually([&] { return fs::file_size(partial) > 0; }, 10s));
  EXPECT_THAT(patch(*b, location, 0, kSize), StartsWith("HTTP/1.1 423"));
  EXPECT_THAT(call({"-X", "DELETE", b->url(location)}), StartsWith("HTTP/1.1 423"));
  first->send(bytes.substr(2 << 20));
  EXPECT_TRUE(eventually([&] { return offsetOf(*b, location) == kSize || offsetOf(*b, location) == ~0ull; }, 15s));
  first.reset();
  EXPECT_TRUE(downloadsWhole(*b, "token-shared"));

  // Two appends of the first half sent at the same moment: exactly one is taken; the other gets 423, or 409
  // once the first has moved the offset on.
  const std::string again = create(*b, "dG9rZW4tYWdhaW4=");  // "token-again"
  constexpr std::size_t kHalf = kSize / 2;
  auto onA = std::async(std::launch::async, [&] { return patch(*a, again, 0, kHalf); });
  auto onB = std::async(std::launch::async, [&] { return patch(*b, again, 0, kHalf); });
  const std::string answers[] = {onA.get(), onB.get()};
  const int taken = answers[0].starts_with("HTTP/1.1 204") + answers[1].starts_with("HTTP/1.1 204");
  EXPECT_EQ(taken, 1) << answers[0] << answers[1];
  for (const std::string& answer : answers)
    EXPECT_THAT(answer.substr(0, 12), AnyOf("HTTP/1.1 204", "HTTP/1.1 423", "HTTP/1.1 409"));
  EXPECT_EQ(offsetOf(*a, again), kHalf);
  EXPECT_EQ(fs::file_size(partialOf(again)), kHalf);
  ASSERT_THAT(patch(*b, again, kHalf, kSize), StartsWith("HTTP/1.1 204"));
  EXPECT_TRUE(downloadsWhole(*a, "token-again"));
}

TEST_F(SharedResumable, ANodeKilledInTheMiddleOfAnAppendHoldsTheUploadOnlyUntilItsLeaseLapses) {
  auto a = node("a"), b = node("b");
  const std::string location = create(*a, "dG9rZW4tc2hhcmVk");
  constexpr std::size_t kFirst = 1 << 20;
  ASSERT_THAT(patch(*a, location, 0, kFirst), StartsWith("HTTP/1.1 204"));

  // An append on a that a kill cuts off, its bytes not what the upload holds: none of them was acknowledged.
  const fs::path partial = partialOf(location);
  {
    auto cut = startPatch(*a, location, kFirst, std::string(3 << 20, 'z'));
    ASSERT_TRUE(eventually([&] { return fs::file_size(partial) > kFirst; }, 10s));
    a->process->signal(SIGKILL);
    ASSERT_TRUE(a->process->waitExit().has_value());
  }
  // Another node's start-up leaves the partial file alone: a node could still be appending to it.
  const std::uint64_t onDisk = fs::file_size(partial);
  auto c = node("c");
  EXPECT_EQ(fs::file_size(partial), onDisk);

  // Until the dead node's lease lapses, the upload is held; then b resumes it from the offset HEAD reports.
  const std::uint64_t resumedAt = offsetOf(*b, location);
  EXPECT_EQ(resumedAt, kFirst);
  std::string rest;
  EXPECT_TRUE(eventually([&] {
    rest = patch(*b, location, resumedAt, kSize);
    return !rest.starts_with("HTTP/1.1 423");
  }, 20s));
  ASSERT_THAT(rest, StartsWith("HTTP/1.1 204"));
  EXPECT_EQ(field(rest, "Upload-Offset"), std::to_string(kSize));
  EXPECT_TRUE(downloadsWhole(*c, "token-shared"));
}

TEST_F(SharedResumable, WithoutTheDatabaseUploadsInProgressAreRefusedAsTransfersAre) {
  auto a = node("a");
  const std::string location = create(*a, "dG9rZW4tc2hhcmVk");
  pg->stop();
  EXPECT_THAT(call({"-X", "POST", "-H", "Upload-Length: 5", "-H", "Upload-Metadata: token dG9rZW4tYWdhaW4=",
                    a->url("/upload/tus")}),
              StartsWith("HTTP/1.1 503"));
  EXPECT_THAT(call({"-I", a->url(location)}), StartsWith("HTTP/1.1 503"));
  EXPECT_THAT(patch(*a, location, 0, 1000), StartsWith("HTTP/1.1 503"));
  EXPECT_THAT(fs::file_size(partialOf(location)), 0u);

  pg->start();
  EXPECT_TRUE(eventually([&] { return offsetOf(*a, location) == 0; }, 20s));
  ASSERT_THAT(patch(*a, location, 0, kSize), StartsWith("HTTP/1.1 204"));
  EXPECT_TRUE(downloadsWhole(*a, "token-shared"));
  const std::string log = a->process->output();
  auto count = [&](const std::string& text) { return occurrences(log, text); };
  EXPECT_EQ(count("Transfer database unavailable"), 1u) << log;
  EXPECT_EQ(count("Transfer database available again."), 1u) << log;
}

}  // namespace
}  // namespace qs::testing
