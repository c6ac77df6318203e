#include "support/postgres.h"

#include <fcntl.h>
#include <libpq-fe.h>
#include <pwd.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <thread>

namespace qs::testing {
namespace fs = std::filesystem;

namespace {
const fs::path kBin = "/usr/lib/postgresql/15/bin";
constexpr int kPort = 5432;  // only names the socket file, which lives in the test's own directory
}  // namespace

std::optional<std::string> PostgresServer::missing() {
  for (const char* program : {"initdb", "postgres"})
    if (::access((kBin / program).c_str(), X_OK) != 0)
      return (kBin / program).string() + " is missing (scripts/install-deps.sh installs postgresql)";
  if (::access("/usr/bin/psql", X_OK) != 0) return std::string("psql is missing");
  if (::geteuid() == 0 && ::getpwnam("postgres") == nullptr) return std::string("there is no postgres user");
  return std::nullopt;
}

std::vector<std::string> PostgresServer::asPostgres(std::vector<std::string> argv) const {
  if (!root_) return argv;
  argv.insert(argv.begin(), {"runuser", "-u", "postgres", "--"});
  return argv;
}

PostgresServer::PostgresServer() : data_(dir_ / "data"), root_(::geteuid() == 0) {
  fs::create_directory(data_);
  if (root_) {
    const passwd* pw = ::getpwnam("postgres");
    if (!pw || ::chown(data_.c_str(), pw->pw_uid, pw->pw_gid) != 0) throw std::runtime_error("chown to postgres failed");
  }
  const auto init = runCommand(asPostgres({(kBin / "initdb").string(), "-D", data_.string(), "-A", "trust", "-U",
                                           "postgres", "-E", "UTF8", "--no-sync"}),
                               {}, std::chrono::seconds(120));
  if (init.exitCode != 0) throw std::runtime_error("initdb failed: " + init.out + init.err);
  start();
}

PostgresServer::~PostgresServer() {
  try {
    stop();
  } catch (...) {
  }
}

void PostgresServer::start() {
  if (pid_ > 0) return;
  const fs::path logFile = dir_ / "postgres.log";
  const auto argv = asPostgres({(kBin / "postgres").string(), "-D", data_.string(), "-k", data_.string(), "-p",
                                std::to_string(kPort), "-c", "listen_addresses=", "-c", "fsync=off"});
  // Made before the fork: the test's other threads may hold the allocator's lock at that moment, and a child
  // that allocates would wait for it forever.
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    const int out = ::open(logFile.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (out >= 0) {
      ::dup2(out, 1);
      ::dup2(out, 2);
    }
    const int in = ::open("/dev/null", O_RDONLY);
    if (in >= 0) ::dup2(in, 0);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  const std::string conninfo = uri("postgres");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < deadline) {
    if (PQping(conninfo.c_str()) == PQPING_OK) return;
    int status = 0;
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      throw std::runtime_error("postgres ended at start: " + readFile(logFile));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("postgres did not accept connections: " + readFile(logFile));
}

void PostgresServer::stop() {
  if (pid_ <= 0) return;
  // The server itself, not runuser in front of it: its PID is the first line of postmaster.pid.
  pid_t server = -1;
  try {
    server = static_cast<pid_t>(std::stol(readFile(data_ / "postmaster.pid")));
  } catch (...) {
  }
  ::kill(server > 0 ? server : pid_, SIGINT);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  int status = 0;
  while (::waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid_, SIGKILL);
      if (server > 0) ::kill(server, SIGKILL);
      ::waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
}

std::string PostgresServer::uri(const std::string& database) const {
  return "postgresql:///" + database + "?host=" + data_.string() + "&port=" + std::to_string(kPort) +
         "&user=postgres";
}

std::string PostgresServer::createDatabase(const std::string& name) {
  sql("postgres", "CREATE DATABASE \"" + name + "\"");
  return uri(name);
}

std::string PostgresServer::sql(const std::string& database, const std::string& statements) {
  const auto r = runCommand({"psql", "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-d", uri(database), "-c",
                             statements});
  if (r.exitCode != 0) throw std::runtime_error("psql failed: " + r.err);
  return r.out;
}

}  // namespace qs::testing
