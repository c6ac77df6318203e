#pragma once
// Debian's PostgreSQL server as a real process in a temporary directory, reached over a Unix socket in that
// directory, for tests of the shared transfer table.
//
//   if (const auto why = PostgresServer::missing()) GTEST_SKIP() << *why;
//   PostgresServer pg;                        // initdb and start; throws std::runtime_error on failure
//   const std::string uri = pg.createDatabase("t1");
//   pg.stop(); pg.start();                    // same data, same socket
//
// initdb refuses to run as root: as root, the server's files belong to the postgres user and its programs
// run as that user through runuser.
#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/process.h"
#include "support/temp_dir.h"

namespace qs::testing {

class PostgresServer {
 public:
  // Why PostgreSQL cannot be started here, or nothing when it can.
  static std::optional<std::string> missing();

  PostgresServer();
  ~PostgresServer();
  PostgresServer(const PostgresServer&) = delete;
  PostgresServer& operator=(const PostgresServer&) = delete;

  void start();  // waits until it accepts connections
  void stop();   // a fast shutdown; waits until the process has ended
  bool running() const { return pid_ > 0; }

  // A fresh database; its connection URI.
  std::string createDatabase(const std::string& name);
  // The URI of a database that may not exist.
  std::string uri(const std::string& database) const;
  // Runs SQL with psql in database; throws when it fails. The output, rows as "a|b" lines.
  std::string sql(const std::string& database, const std::string& statements);

 private:
  std::vector<std::string> asPostgres(std::vector<std::string> argv) const;

  TempDir dir_;
  std::filesystem::path data_;
  pid_t pid_ = -1;
  bool root_ = false;
};

}  // namespace qs::testing
