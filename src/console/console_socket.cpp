#include "console/console_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include "console/console_client.h"
#include "core/event_log.h"
#include "core/fd_write.h"

namespace qs::console {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A client that stops reading is dropped once this much text waits for it.
constexpr std::size_t kMaxQueuedBytes = 4u << 20;
constexpr auto kFinalFlushWait = 2s;

Result<sockaddr_un> socketAddress(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string& p = path.native();
  if (p.empty() || p.size() >= sizeof(addr.sun_path)) return errorWith(ConsoleErrc::PathTooLong, p);
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

// Whether a server still accepts on the socket file at addr; an error when that cannot be told.
Result<bool> acceptsConnections(const sockaddr_un& addr) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return systemError(errno, "socket");
  const int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr));
  const int err = errno;
  ::close(fd);
  if (rc == 0) return true;
  if (err == ECONNREFUSED || err == ENOENT) return false;
  return systemError(err, "connect " + std::string(addr.sun_path));
}

// Text waiting for the attached client. Its own thread writes it, so nothing that produces console text
// (the event log, possibly under a table's lock, or a command) ever waits for the client.
class Outbox {
 public:
  void push(std::string_view text) {
    std::lock_guard lock(mutex_);
    if (finished_ || broken_) return;
    if (pending_.size() + text.size() > kMaxQueuedBytes) {
      broken_ = true;  // too far behind: dropped rather than buffered without bound
    } else {
      pending_.append(text);
    }
    wake_.notify_all();
  }
  // Nothing more is queued; the writer ends once it has written what is pending.
  void finish() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    wake_.notify_all();
  }
  // Waits until everything queued so far has been handed to the kernel (or the client is gone).
  void waitWritten(std::chrono::steady_clock::duration limit) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, limit, [this] { return (pending_.empty() && !writing_) || broken_; });
  }
  // The writer thread's loop. Afterwards the connection is shut down both ways, which also ends a reader
  // still waiting for a line from a client that is gone.
  void writeTo(int fd) {
    for (;;) {
      std::string chunk;
      {
        std::unique_lock lock(mutex_);
        wake_.wait(lock, [this] { return !pending_.empty() || finished_ || broken_; });
        if (broken_ || pending_.empty()) break;
        chunk.swap(pending_);
        writing_ = true;
      }
      const bool sent = sendAll(fd, chunk);
      std::lock_guard lock(mutex_);
      writing_ = false;
      if (!sent) broken_ = true;
      wake_.notify_all();
      if (!sent) break;
    }
    ::shutdown(fd, SHUT_RDWR);
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  std::string pending_;
  bool writing_ = false;
  bool finished_ = false;
  bool broken_ = false;
};

// The attached client. Its descriptor stays open until the session is joined, so a shutdown() from
// another thread can never hit a reused descriptor number.
struct Session {
  int fd = -1;
  Outbox outbox;
  std::thread reader;  // runs the console loop, then ends the session
  bool done = false;   // guarded by State::mutex

  ~Session() {
    if (fd >= 0) ::close(fd);
  }
};

// Ends of input on the socket: a client that vanished (reset) has simply detached.
LineReader::Source socketSource(int fd) {
  return [fd](char* buf, std::size_t n) -> Result<std::size_t> {
    for (;;) {
      const ssize_t r = ::recv(fd, buf, n, 0);
      if (r >= 0) return static_cast<std::size_t>(r);
      if (errno == EINTR) continue;
      if (errno == ECONNRESET) return 0;
      return Error{std::error_code(errno, std::generic_category())};
    }
  };
}

// Tells a client that another one is attached, then closes it without reading what it may have sent.
void refuse(int fd) {
  [[maybe_unused]] const ssize_t n =
      ::send(fd, kConsoleBusyText.data(), kConsoleBusyText.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  ::shutdown(fd, SHUT_WR);
  // Unread input at close would reset the connection before the client has read the notice.
  char sink[512];
  while (::recv(fd, sink, sizeof(sink), MSG_DONTWAIT) > 0) {
  }
  ::close(fd);
}

}  // namespace

struct ConsoleSocket::State {
  fs::path path;
  ConsoleServices services;
  int listenFd = -1;
  int wakeRead = -1, wakeWrite = -1;
  dev_t device = 0;
  ino_t inode = 0;
  std::thread acceptor;

  std::mutex mutex;
  std::condition_variable sessionEnded;
  std::unique_ptr<Session> session;  // attached, or ended and not yet joined
  bool closed = false;

  State(fs::path p, ConsoleServices s) : path(std::move(p)), services(std::move(s)) {}
  ~State() {
    // Only after a stopServing() from the session's own thread (a command that then ends the process) is a
    // session still unjoined here, possibly on that very thread.
    if (session && session->reader.joinable()) session->reader.detach();
    for (int fd : {listenFd, wakeRead, wakeWrite})
      if (fd >= 0) ::close(fd);
  }
};

namespace {

std::unique_ptr<Session> startSession(const std::shared_ptr<ConsoleSocket::State>& state, int fd) {
  auto session = std::make_unique<Session>();
  session->fd = fd;
  Session* s = session.get();
  EventLog& log = state->services.log;
  log.attachConsole([s](std::string_view text) { s->outbox.push(text); });
  session->reader = std::thread([state, s, &log] {
    std::thread writer([s] { s->outbox.writeTo(s->fd); });
    LineReader reader(socketSource(s->fd));
    Console console(state->services, [s](std::string_view text) { s->outbox.push(text); });
    console.setPromptFlag([&log](bool on) { log.setAttachedCLIActive(on); });
    console.run(reader);
    log.detachConsole();
    s->outbox.finish();
    writer.join();
    std::lock_guard lock(state->mutex);
    s->done = true;
    state->sessionEnded.notify_all();
  });
  return session;
}

void acceptLoop(const std::shared_ptr<ConsoleSocket::State>& state) {
  for (;;) {
    pollfd fds[2] = {{state->listenFd, POLLIN, 0}, {state->wakeRead, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    const int fd = ::accept4(state->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      // Out of descriptors and the like: try again shortly rather than spin.
      if (errno != EINTR && errno != ECONNABORTED && errno != EAGAIN) std::this_thread::sleep_for(100ms);
      continue;
    }
    std::unique_ptr<Session> ended;
    bool busy = false;
    {
      std::lock_guard lock(state->mutex);
      if (state->session && !state->session->done) {
        busy = true;
      } else {
        ended = std::move(state->session);
        state->session = startSession(state, fd);
      }
    }
    if (busy) refuse(fd);
    if (ended) ended->reader.join();
  }
}

}  // namespace

Result<std::unique_ptr<ConsoleSocket>> ConsoleSocket::open(const fs::path& path, ConsoleServices services,
                                                            Existing existing) {
  const auto addr = socketAddress(path);
  if (!addr) return addr.error();
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode))
      return Error{ConsoleErrc::NotASocket, path.string() + " exists and is not a socket; it was left alone"};
    if (existing == Existing::KeepLive) {
      const auto live = acceptsConnections(*addr);
      if (!live) return live.error();
      if (*live) return Error{ConsoleErrc::AnotherServerAccepts, "another running server accepts on " + path.string()};
    }
    // Left by a crashed run (or by the process this one replaces).
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
      return systemError(errno, "unlink " + path.string());
  }

  auto state = std::make_shared<State>(path, std::move(services));
  state->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (state->listenFd < 0) return systemError(errno, "socket");
  // The file is born with the socket's mode (minus the umask), so it is never open to others, not even
  // between bind and chmod.
  ::fchmod(state->listenFd, 0600);
  if (::bind(state->listenFd, reinterpret_cast<const sockaddr*>(&*addr), sizeof(*addr)) != 0)
    return systemError(errno, "bind " + path.string());
  auto fail = [&path](const std::string& what) {
    const Error e = systemError(errno, what + " " + path.string());
    ::unlink(path.c_str());
    return e;
  };
  if (::chmod(path.c_str(), 0600) != 0) return fail("chmod");
  if (::stat(path.c_str(), &st) != 0) return fail("stat");
  state->device = st.st_dev;
  state->inode = st.st_ino;
  if (::listen(state->listenFd, 4) != 0) return fail("listen");
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) != 0) return fail("pipe");
  state->wakeRead = wake[0];
  state->wakeWrite = wake[1];
  state->acceptor = std::thread([state] { acceptLoop(state); });
  return std::unique_ptr<ConsoleSocket>(new ConsoleSocket(std::move(state)));
}

ConsoleSocket::ConsoleSocket(std::shared_ptr<State> state) : state_(std::move(state)) {}

ConsoleSocket::~ConsoleSocket() { stopServing(); }

void ConsoleSocket::stopServing() {
  State& st = *state_;
  st.services.log.flush();  // the attached client gets the last event lines
  {
    std::lock_guard lock(st.mutex);
    if (st.closed) return;
    st.closed = true;
  }
  [[maybe_unused]] const ssize_t n = ::write(st.wakeWrite, "x", 1);
  st.acceptor.join();
  ::close(st.listenFd);
  st.listenFd = -1;
  // Only our own file: after a self-upgrade the new process may already have put its socket there.
  struct stat now {};
  if (::stat(st.path.c_str(), &now) == 0 && now.st_dev == st.device && now.st_ino == st.inode)
    ::unlink(st.path.c_str());

  std::unique_lock lock(st.mutex);
  Session* s = st.session.get();
  if (!s) return;
  if (s->reader.get_id() == std::this_thread::get_id()) {
    // A command of this very client ends the process (the upgrade): let it read the last lines first.
    lock.unlock();
    s->outbox.waitWritten(kFinalFlushWait);
    return;
  }
  // The client's end of input: the console loop ends and the writer hands over what is still queued.
  ::shutdown(s->fd, SHUT_RD);
  if (!st.sessionEnded.wait_for(lock, kFinalFlushWait, [s] { return s->done; })) {
    ::shutdown(s->fd, SHUT_RDWR);  // a client that does not read, or a command that still runs
    st.sessionEnded.wait_for(lock, 1s, [s] { return s->done; });
  }
  std::unique_ptr<Session> session = std::move(st.session);
  const bool done = session->done;
  lock.unlock();
  if (done) {
    session->reader.join();
  } else {
    // A command that does not return (it ends the process itself): leave it to the process's end.
    session->reader.detach();
    static_cast<void>(session.release());
  }
}

}  // namespace qs::console
