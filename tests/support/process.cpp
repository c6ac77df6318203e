#include "support/process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <thread>

#include "support/temp_dir.h"

#ifndef QS_SERVER_BINARY
#error "QS_SERVER_BINARY must name the built server"
#endif

namespace qs::testing {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {
std::vector<char*> cstrings(std::vector<std::string>& v) {
  std::vector<char*> out;
  for (auto& s : v) out.push_back(s.data());
  out.push_back(nullptr);
  return out;
}

}  // namespace

CommandResult runCommand(const std::vector<std::string>& argv, const std::string& input,
                         std::chrono::milliseconds timeout) {
  TempDir tmp;
  const fs::path outFile = tmp / "out", errFile = tmp / "err", inFile = tmp / "in";
  writeFile(inFile, input);
  // Everything the child needs is made before the fork: the test's other threads may hold the allocator's lock
  // at that moment, and a child that allocates would wait for it forever.
  std::vector<std::string> args = argv;
  const auto cargs = cstrings(args);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int in = ::open(inFile.c_str(), O_RDONLY);
    const int out = ::open(outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(in, 0);
    ::dup2(out, 1);
    ::dup2(err, 2);
    ::execvp(cargs[0], cargs.data());
    ::_exit(127);
  }
  CommandResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  int status = 0;
  for (;;) {
    const pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(5ms);
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  result.out = readFile(outFile);
  result.err = readFile(errFile);
  return result;
}

namespace {
// True when nothing holds the port on any interface of either family, probed the way the server binds: a port that
// is free on 127.0.0.1 alone may still be held on the wildcard by connections from other loopback addresses.
bool bindable(int port) {
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd >= 0) {
    int off = 0;
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof off);
    sockaddr_in6 addr{};
    addr.sin6_family = AF_INET6;
    addr.sin6_addr = in6addr_any;
    addr.sin6_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    const int err = errno;
    ::close(fd);
    // Without IPv6 the server binds IPv4 alone, and so does the probe.
    if (ok || (err != EAFNOSUPPORT && err != EADDRNOTAVAIL)) return ok;
  }
  const int v4 = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_ANY);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::bind(v4, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  ::close(v4);
  return ok;
}

// The lowest port of the kernel's range for outgoing connections and binds to port 0.
int ephemeralLow() {
  std::ifstream in("/proc/sys/net/ipv4/ip_local_port_range");
  int low = 32768;
  in >> low;
  return low;
}
}  // namespace

int freePort() {
  // A port probed free and closed again can be taken before the server binds it: by another test process's probe,
  // or as the source port of any outgoing connection. So ports come from below the kernel's ephemeral range, which
  // neither a connect nor a bind to port 0 hands out, and each is claimed with a lock on a file of its own that
  // this process holds until it ends, so the test processes that run side by side never pick the same one.
  constexpr int kFirst = 10000;
  const int last = ephemeralLow() - 1;
  const int span = last - kFirst + 1;
  if (span < 1000) throw std::runtime_error("freePort: the ephemeral port range leaves too few ports below it");
  static const fs::path dir = [] {
    const fs::path d = fs::temp_directory_path() / "qs-test-ports";
    std::error_code ec;
    fs::create_directories(d, ec);
    fs::permissions(d, fs::perms::all | fs::perms::sticky_bit, ec);
    return d;
  }();
  static int next = kFirst + static_cast<int>((static_cast<unsigned>(::getpid()) * 2654435761u) % span);
  for (int tries = 0; tries < span; ++tries) {
    const int port = next;
    next = next == last ? kFirst : next + 1;
    // Opened for reading, and created only where it is missing: a lock file that another user's tests left can
    // still be locked (a sticky directory refuses O_CREAT on another's file).
    const fs::path file = dir / std::to_string(port);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 && errno == ENOENT) fd = ::open(file.c_str(), O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd < 0) continue;
    // Held while this process lives (the descriptor stays open on purpose); the lock goes with the process.
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && bindable(port)) return port;
    ::close(fd);
  }
  throw std::runtime_error("freePort: no free port below the ephemeral range");
}

fs::path ServerProcess::binary() { return fs::path(QS_SERVER_BINARY); }

ServerProcess::ServerProcess(Options options) : options_(std::move(options)) {
  fs::create_directories(options_.workDir);
  static int counter = 0;
  const std::string tag = std::to_string(::getpid()) + "-" + std::to_string(counter++);
  outPath_ = fs::temp_directory_path() / ("qs-server-out-" + tag);
  errPath_ = fs::temp_directory_path() / ("qs-server-err-" + tag);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  // Made before the fork, for the reason runCommand gives.
  std::vector<std::string> env;
  const char* path = std::getenv("PATH");
  env.push_back(std::string("PATH=") + (path ? path : "/usr/bin:/bin"));
  env.push_back("HOME=" + options_.workDir.string());
  const char* tz = std::getenv("TZ");
  if (tz) env.push_back(std::string("TZ=") + tz);
  for (const char* keep : {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"})
    if (const char* v = std::getenv(keep)) env.push_back(std::string(keep) + "=" + v);
  for (const auto& [k, v] : options_.env) env.push_back(k + "=" + v);
  std::vector<std::string> args{(options_.executable.empty() ? binary() : options_.executable).string()};
  args.insert(args.end(), options_.args.begin(), options_.args.end());
  auto cargs = cstrings(args);
  auto cenv = cstrings(env);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::setpgid(0, 0);
    const int out = ::open(outPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = ::open(errPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (options_.keepStdinOpen) {
      ::dup2(pipeFds[0], 0);
    } else {
      const int devnull = ::open("/dev/null", O_RDONLY);
      ::dup2(devnull, 0);
    }
    ::dup2(out, 1);
    ::dup2(err, 2);
    if (::chdir(options_.workDir.c_str()) != 0) ::_exit(126);
    ::execve(cargs[0], cargs.data(), cenv.data());
    ::_exit(127);
  }
  ::close(pipeFds[0]);
  stdinFd_ = pipeFds[1];
  if (!options_.keepStdinOpen) closeStdin();
}

ServerProcess::~ServerProcess() {
  if (!status_ && pid_ > 0) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
  }
  closeStdin();
  std::error_code ec;
  fs::remove(outPath_, ec);
  fs::remove(errPath_, ec);
}

std::string ServerProcess::output() const { return readFile(outPath_); }
std::string ServerProcess::errors() const { return readFile(errPath_); }

bool ServerProcess::waitForOutput(const std::string& text, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    if (output().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() > deadline) return false;
    if (!status_) {
      int st = 0;
      if (::waitpid(pid_, &st, WNOHANG) == pid_) {
        status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return output().find(text) != std::string::npos;
      }
    }
    std::this_thread::sleep_for(10ms);
  }
}

bool ServerProcess::waitForPort(int port, std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

void ServerProcess::writeStdin(const std::string& text) {
  std::string_view rest = text;
  while (!rest.empty() && stdinFd_ >= 0) {
    const ssize_t n = ::write(stdinFd_, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

void ServerProcess::closeStdin() {
  if (stdinFd_ >= 0) ::close(stdinFd_);
  stdinFd_ = -1;
}

void ServerProcess::signal(int signo) {
  if (pid_ > 0 && !status_) ::kill(pid_, signo);
}

std::optional<int> ServerProcess::waitExit(std::chrono::milliseconds timeout) {
  if (status_) return status_;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int st = 0;
    if (::waitpid(pid_, &st, WNOHANG) == pid_) {
      status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      return status_;
    }
    if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
    std::this_thread::sleep_for(10ms);
  }
}

}  // namespace qs::testing
