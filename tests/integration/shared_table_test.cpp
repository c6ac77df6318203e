#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "support/eventually.h"
#include "support/postgres.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "shared_node.h"

namespace qs::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// nginx from Debian's packages in front of the nodes, round robin, set up as the README advises.
struct Balancer {
  Balancer(const std::vector<const Node*>& nodes) {
    port = freePort();
    std::string upstream;
    for (const Node* n : nodes) upstream += "    server 127.0.0.1:" + std::to_string(n->port) + ";\n";
    writeFile(dir / "nginx.conf", "worker_processes 1;\n"
                                  "pid " + (dir / "nginx.pid").string() + ";\n"
                                  "error_log " + (dir / "error.log").string() + ";\n"
                                  "events { worker_connections 64; }\n"
                                  "http {\n"
                                  "  access_log off;\n"
                                  "  upstream nodes {\n" + upstream + "    keepalive 8;\n  }\n"
                                  "  server {\n"
                                  "    listen 127.0.0.1:" + std::to_string(port) + ";\n"
                                  "    client_max_body_size 32g;\n"
                                  "    proxy_request_buffering off;\n"
                                  "    proxy_buffering off;\n"
                                  "    proxy_http_version 1.1;\n"
                                  "    proxy_set_header Connection \"\";\n"
                                  "    proxy_set_header X-Forwarded-For $proxy_add_x_forwarded_for;\n"
                                  "    proxy_read_timeout 4h;\n"
                                  "    proxy_send_timeout 4h;\n"
                                  "    location / { proxy_pass http://nodes; }\n"
                                  "  }\n"
                                  "}\n");
    process = std::make_unique<ServerProcess>(ServerProcess::Options{
        dir.path(), {}, {"-p", dir.path().string(), "-c", (dir / "nginx.conf").string(), "-g", "daemon off;"}, false,
        "/usr/sbin/nginx"});
  }
  ~Balancer() {
    // The master ends its workers on a terminate signal; killed outright it would leave them behind.
    process->signal(SIGTERM);
    process->waitExit(10s);
  }
  std::string url(const std::string& pathAndQuery) const {
    return "http://127.0.0.1:" + std::to_string(port) + pathAndQuery;
  }

  TempDir dir;
  int port = 0;
  std::unique_ptr<ServerProcess> process;
};

std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

class SharedTable : public ::testing::Test {
 protected:
  void SetUp() override {
    if (const auto why = PostgresServer::missing()) GTEST_SKIP() << *why;
    pg = std::make_unique<PostgresServer>();
    url = pg->createDatabase("qs");
    fs::create_directory(shared / "uploads");
    writeFile(shared / "payload.bin", std::string(100'000, 'x') + "end");
  }
  fs::path uploads() const { return shared / "uploads"; }
  fs::path payload() const { return shared / "payload.bin"; }

  std::unique_ptr<PostgresServer> pg;
  std::string url;
  TempDir shared;
};

TEST_F(SharedTable, AnUploadToOneNodeIsPreviewedAndFetchedOnceThroughAnother) {
  // A node's own leftovers from before its start go; another node's file still arriving stays.
  writeFile(uploads() / "incoming_a_00.part", "left over by a");
  writeFile(uploads() / "incoming_c_00.part", "still arriving at c");
  Node a(url, uploads(), "a");
  ASSERT_TRUE(a.ready()) << a.process->output();
  Node b(url, uploads(), "b");
  ASSERT_TRUE(b.ready()) << b.process->output();
  EXPECT_FALSE(fs::exists(uploads() / "incoming_a_00.part"));
  EXPECT_TRUE(fs::exists(uploads() / "incoming_c_00.part"));
  fs::remove(uploads() / "incoming_c_00.part");

  ASSERT_EQ(a.upload("shared-token-1", payload()), std::make_pair(200, std::string("Upload successful!\n")));
  // The token is taken for every node: the second upload is refused and leaves no file behind.
  EXPECT_EQ(b.upload("shared-token-1", payload()).first, 409);
  EXPECT_THAT(filesIn(uploads()), ::testing::SizeIs(1));

  const auto preview = b.download("shared-token-1", true);
  EXPECT_EQ(preview.first, 200);
  EXPECT_EQ(preview.second.size(), 65'664u);
  const auto full = a.download("shared-token-1");
  EXPECT_EQ(full.first, 200);
  EXPECT_EQ(full.second, readFile(payload()));
  EXPECT_EQ(b.download("shared-token-1").first, 404);
  EXPECT_THAT(filesIn(uploads()), IsEmpty());
}

TEST_F(SharedTable, WithoutTheDatabaseTransfersAreRefusedWhole) {
  Node a(url, uploads(), "a");
  ASSERT_TRUE(a.ready()) << a.process->output();
  ASSERT_EQ(a.upload("kept-token-01", payload()).first, 200);
  pg->stop();

  EXPECT_EQ(a.upload("new-token-01", payload()).first, 503);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(a.download("kept-token-01").first, 503);
  EXPECT_EQ(a.request({a.url("/version")}).first, 200);
  EXPECT_THAT(filesIn(uploads()), ::testing::SizeIs(1));  // only the transfer stored before

  pg->start();
  std::pair<int, std::string> back;
  for (int i = 0; i < 100 && back.first != 200; ++i) {
    back = a.download("kept-token-01");
    if (back.first != 200) std::this_thread::sleep_for(100ms);
  }
  EXPECT_EQ(back.first, 200);
  EXPECT_EQ(back.second, readFile(payload()));
  const std::string log = a.process->output();
  auto count = [&](const std::string& text) { return occurrences(log, text); };
  EXPECT_EQ(count("Transfer database unavailable"), 1u) << log;
  EXPECT_EQ(count("Transfer database available again."), 1u) << log;
}

TEST_F(SharedTable, AnExistingDatabaseFileIsImportedOnce) {
  writeFile(uploads() / "transfer_imported.enc", "imported payload");
  Node a(url, uploads(), "a", [](const fs::path& dir) {
    writeFile(dir / "database.json",
              R"({"imported-token-1": {"disk_filename": "transfer_imported.enc", "upload_time": "2030-01-01T00:00:00Z",)"
              R"( "file_size": 16, "remote_ip": "192.0.2.7"}})");
  });
  ASSERT_TRUE(a.ready()) << a.process->output();
  EXPECT_FALSE(fs::exists(a.dir / "database.json"));
  EXPECT_TRUE(fs::exists(a.dir / "database.json.imported"));
  EXPECT_THAT(a.process->output(), HasSubstr("database.json imported (1 transfer(s) added"));
  EXPECT_EQ(a.download("imported-token-1"), std::make_pair(200, std::string("imported payload")));
}

TEST_F(SharedTable, ThreeNodesBehindABalancerServeEveryTransferOnceAndExpireItOnce) {
  if (::access("/usr/sbin/nginx", X_OK) != 0) GTEST_SKIP() << "nginx is not installed";
  Node a(url, uploads(), "a"), b(url, uploads(), "b"), c(url, uploads(), "c");
  for (Node* n : {&a, &b, &c}) ASSERT_TRUE(n->ready()) << n->process->output();
  Balancer balancer({&a, &b, &c});
  ASSERT_TRUE(balancer.process->waitForPort(balancer.port)) << readFile(balancer.dir / "error.log");

  // Round robin sends each request to the next node: uploads and downloads meet on different ones.
  for (int i = 0; i < 3; ++i) {
    const std::string token = "balanced-token-" + std::to_string(i);
    ASSERT_EQ(a.uploadTo(balancer.url("/upload"), token, payload()).first, 200) << token;
  }
  for (int i = 0; i < 3; ++i) {
    const std::string token = "balanced-token-" + std::to_string(i);
    EXPECT_EQ(a.request({balancer.url("/download?token=" + token)}),
              std::make_pair(200, readFile(payload())))
        << token;
    EXPECT_EQ(a.request({balancer.url("/download?token=" + token)}).first, 404) << token;
  }
  // The nodes' output is read by threads of the test's own: a line already written may not be in it yet.
  auto served = [&] {
    int count = 0;
    for (const Node* n : {&a, &b, &c})
      count += n->process->output().find("Download request from") != std::string::npos ? 1 : 0;
    return count;
  };
  EXPECT_TRUE(eventually([&] { return served() == 3; }, 5s)) << served();

  // Two nodes cleaning up at once: each expired transfer is deleted by exactly one of them.
  for (int i = 0; i < 6; ++i)
    ASSERT_EQ((i % 2 ? b : c).upload("aged-token-" + std::to_string(i), payload()).first, 200);
  pg->sql("qs", "UPDATE qs_transfers SET upload_time = now() - interval '25 hours'");
  a.process->writeStdin("cleanup\n");
  b.process->writeStdin("cleanup\n");
  for (Node* n : {&a, &b})
    ASSERT_TRUE(n->process->waitForOutput("Manual cleanup executed")) << n->process->output();
  auto deletions = [](const std::string& log) {
    std::size_t count = 0;
    for (auto at = log.find("Deleting expired file"); at != std::string::npos;
         at = log.find("Deleting expired file", at + 1))
      ++count;
    return count;
  };
  EXPECT_EQ(deletions(a.process->output()) + deletions(b.process->output()), 6u);
  EXPECT_THAT(filesIn(uploads()), IsEmpty());
  EXPECT_EQ(pg->sql("qs", "SELECT count(*) FROM qs_transfers"), "0\n");
}

TEST_F(SharedTable, ANodeKilledMidUploadLosesNoAcknowledgedTransferAndLeavesNoRowWithoutItsFile) {
  const fs::path big = shared / "big.bin";
  writeFile(big, std::string(4 << 20, 'b'));
  auto a = std::make_unique<Node>(url, uploads(), "a");
  ASSERT_TRUE(a->ready()) << a->process->output();
  Node b(url, uploads(), "b");
  ASSERT_TRUE(b.ready()) << b.process->output();
  for (int i = 0; i < 3; ++i) ASSERT_EQ(a->upload("acked-token-" + std::to_string(i), payload()).first, 200);

  // Uploads still arriving at a, slowly, when it dies.
  std::vector<std::thread> senders;
  const std::string target = a->url("/upload");
  for (int i = 0; i < 2; ++i)
    senders.emplace_back([&, i] {
      runCommand({"curl", "-sS", "--max-time", "20", "--limit-rate", "200k", "-F",
                  "token=cut-token-" + std::to_string(i), "-F", "myFile=@" + big.string(), target});
    });
  bool arriving = false;
  for (int i = 0; i < 100 && !arriving; ++i) {
    for (const auto& name : filesIn(uploads())) arriving = arriving || name.starts_with("incoming_a_");
    if (!arriving) std::this_thread::sleep_for(50ms);
  }
  ASSERT_TRUE(arriving);
  a->process->signal(SIGKILL);
  a->process->waitExit();
  for (auto& t : senders) t.join();

  // Restarted under its name, a sweeps its own leftovers; what it acknowledged is there for any node.
  const fs::path workDir = a->dir.path();
  a->process.reset();
  a->port = freePort();
  a->process = std::make_unique<ServerProcess>(ServerProcess::Options{
      workDir, {{"DOMAIN", "off"}, {"HTTP_PORT", std::to_string(a->port)}, {"QS_DATABASE_URL", url}, {"QS_NODE_ID", "a"}},
      {}, true, {}});
  ASSERT_TRUE(a->ready()) << a->process->output();
  for (const auto& name : filesIn(uploads())) EXPECT_FALSE(name.starts_with("incoming_")) << name;
  const std::string rows = pg->sql("qs", "SELECT disk_filename FROM qs_transfers ORDER BY 1");
  std::istringstream lines(rows);
  int count = 0;
  for (std::string name; std::getline(lines, name); ++count) EXPECT_TRUE(fs::exists(uploads() / name)) << name;
  EXPECT_EQ(count, 3);
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(b.download("acked-token-" + std::to_string(i)), std::make_pair(200, readFile(payload()))) << i;
}

TEST_F(SharedTable, AfterTheDatabaseRestartsTheFirstUploadAndDownloadOnEveryNodeSucceed) {
  Node a(url, uploads(), "a"), b(url, uploads(), "b");
  for (Node* n : {&a, &b}) ASSERT_TRUE(n->ready()) << n->process->output();
  // Each node's pool holds connections to the server process that is about to go.
  ASSERT_EQ(a.upload("before-a", payload()).first, 200);
  ASSERT_EQ(b.upload("before-b", payload()).first, 200);
  ASSERT_EQ(b.download("before-a", true).first, 200);
  ASSERT_EQ(a.download("before-b", true).first, 200);

  pg->stop();
  pg->start();
  EXPECT_EQ(a.upload("after-a", payload()), std::make_pair(200, std::string("Upload successful!\n")));
  EXPECT_EQ(b.upload("after-b", payload()), std::make_pair(200, std::string("Upload successful!\n")));
  EXPECT_TRUE(a.download("before-b") == std::make_pair(200, readFile(payload())));
  EXPECT_TRUE(b.download("after-a") == std::make_pair(200, readFile(payload())));
  for (const Node* n : {&a, &b})
    EXPECT_THAT(n->process->output(), ::testing::Not(HasSubstr("Transfer database unavailable")));
}

TEST_F(SharedTable, ADownloadRunningOnOneNodeKeepsTheOthersOutUntilItsConnectionBreaks) {
  // Far more than socket buffers hold, so the delivery runs as long as its slow reader does.
  const fs::path big = shared / "big.bin";
  writeFile(big, std::string(64 << 20, 'p'));
  Node a(url, uploads(), "a"), b(url, uploads(), "b");
  for (Node* n : {&a, &b}) ASSERT_TRUE(n->ready()) << n->process->output();
  ASSERT_EQ(a.upload("big-token", big).first, 200);

  auto reader = std::make_unique<ServerProcess>(ServerProcess::Options{
      shared.path(), {}, {"-sS", "--limit-rate", "100k", "-o", "/dev/null", a.url("/download?token=big-token")}, false,
      "/usr/bin/curl"});
  ASSERT_TRUE(a.process->waitForOutput("Starting transfer of")) << a.process->output();
  EXPECT_EQ(b.download("big-token"),
            std::make_pair(409, std::string("Download already in progress. Please try again shortly.\n")));
  EXPECT_EQ(b.download("big-token", true).first, 200);  // a preview is no delivery

  reader->signal(SIGKILL);
  reader->waitExit();
  ASSERT_TRUE(a.process->waitForOutput("Download canceled or incomplete for")) << a.process->output();
  const auto full = b.download("big-token");
  EXPECT_EQ(full.first, 200);
  EXPECT_TRUE(full.second == readFile(big));
  EXPECT_EQ(pg->sql("qs", "SELECT count(*) FROM qs_delivery_claims"), "0\n");
}

TEST_F(SharedTable, AnUploadWhoseRecordCannotBeConfirmedKeepsItsPayloadAndIsNotAcknowledged) {
  Node a(url, uploads(), "a");
  ASSERT_TRUE(a.ready()) << a.process->output();
  ASSERT_EQ(a.upload("warm-token", payload()).first, 200);  // the table exists
  // Every connection that records is cut inside the statement: whether the row was written is unknown.
  pg->sql("qs", "CREATE FUNCTION cut() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN "
                "PERFORM pg_terminate_backend(pg_backend_pid()); PERFORM pg_sleep(10); RETURN NEW; END $$; "
                "CREATE TRIGGER cut BEFORE INSERT ON qs_transfers FOR EACH ROW EXECUTE FUNCTION cut()");
  EXPECT_EQ(a.upload("cut-token", payload()).first, 503);
  // The payload stays for a row that may name it; the orphan rule takes it if none does.
  EXPECT_THAT(filesIn(uploads()), ::testing::SizeIs(2));
  EXPECT_THAT(a.process->output(), HasSubstr("left unconfirmed"));
}

TEST(SharedTableStart, AutomaticCertificatesAreRefused) {
  TempDir dir;
  ServerProcess server(ServerProcess::Options{
      dir.path(), {{"QS_DATABASE_URL", "postgresql://qs:secret@127.0.0.1:1/qs"}, {"HTTP_PORT", "1"}}, {}, false, {}});
  EXPECT_EQ(server.waitExit(), 1);
  EXPECT_THAT(server.errors(), HasSubstr("QS_DATABASE_URL cannot be combined with automatic certificates"));
  EXPECT_THAT(server.errors() + server.output(), ::testing::Not(HasSubstr("secret")));
}

}  // namespace
}  // namespace qs::testing
