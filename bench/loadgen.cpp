// Closed-loop HTTP/1.1 keep-alive load generator for loopback benchmarks.
//
// wrk and h2load cannot choose the source address of their connections, and the server admits at most
// 15 open connections per client address, so every connection here is bound to its own loopback source
// address (127.<a>.<b>.<c>, counting up from --source-base) before it connects. Each connection keeps
// exactly one request in flight (no pipelining), like wrk. Requests that complete during the warm-up
// are not counted; the figures cover the measuring window only.
//
// Build: g++ -O2 -std=c++20 -o loadgen bench/loadgen.cpp -pthread
// Usage: loadgen --port P [--host 127.0.0.1] [--path /version] [--connections 64] [--threads 2]
//                [--duration 10] [--warmup 2] [--source-base 127.10.0.1] [--per-source 1]
// Prints one line of key=value pairs.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

struct Options {
  std::string host = "127.0.0.1";
  int port = 0;
  std::string path = "/version";
  int connections = 64;
  int threads = 2;
  double duration = 10;
  double warmup = 2;
  std::string sourceBase = "127.10.0.1";
  int perSource = 1;
};

// Latency histogram: 10 µs buckets up to 2 s, then one overflow bucket.
constexpr int kBucketMicros = 10;
constexpr int kBuckets = 200000;

struct Stats {
  std::uint64_t ok = 0, non2xx = 0, connectErrors = 0, readErrors = 0, reconnects = 0;
  std::uint64_t bytes = 0;
  std::vector<std::uint32_t> hist = std::vector<std::uint32_t>(kBuckets + 1);
};

struct Conn {
  int fd = -1;
  std::uint32_t source = 0;  // host order
  std::string in;
  std::size_t sent = 0;
  Clock::time_point started;
  bool connecting = false;
};

std::atomic<bool> gMeasuring{false};
std::atomic<bool> gStop{false};

std::uint32_t sourceFor(std::uint32_t base, int index, int perSource) {
  // Skip .0 and .255 in the last octet so every address is an ordinary host address.
  std::uint32_t n = static_cast<std::uint32_t>(index / perSource);
  std::uint32_t addr = base;
  for (std::uint32_t i = 0; i < n; ++i) {
    ++addr;
    if ((addr & 0xFF) == 255) addr += 2;
  }
  return addr;
}

class Worker {
 public:
  Worker(const Options& o, sockaddr_in target, std::vector<std::uint32_t> sources)
      : opts_(o), target_(target), sources_(std::move(sources)) {
    request_ = "GET " + o.path + " HTTP/1.1\r\nHost: " + o.host + ":" + std::to_string(o.port) +
               "\r\nUser-Agent: qs-loadgen\r\nAccept: */*\r\n\r\n";
  }

  void run() {
    ep_ = epoll_create1(EPOLL_CLOEXEC);
    conns_.resize(sources_.size());
    for (std::size_t i = 0; i < conns_.size(); ++i) {
      conns_[i].source = sources_[i];
      open(i);
    }
    std::vector<epoll_event> events(256);
    while (!gStop.load(std::memory_order_relaxed)) {
      const int n = epoll_wait(ep_, events.data(), static_cast<int>(events.size()), 50);
      for (int k = 0; k < n; ++k) handle(events[k].data.u64, events[k].events);
    }
    for (auto& c : conns_)
      if (c.fd >= 0) ::close(c.fd);
    ::close(ep_);
  }

  Stats stats;

 private:
  void open(std::size_t i) {
    Conn& c = conns_[i];
    c.in.clear();
    c.sent = 0;
    c.fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    int one = 1;
    setsockopt(c.fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(c.fd, IPPROTO_IP, IP_BIND_ADDRESS_NO_PORT, &one, sizeof one);
    setsockopt(c.fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(c.source);
    if (::bind(c.fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
      std::perror("bind");
      std::exit(2);
    }
    const int r = ::connect(c.fd, reinterpret_cast<const sockaddr*>(&target_), sizeof target_);
    if (r != 0 && errno != EINPROGRESS) {
      ++stats.connectErrors;
      ::close(c.fd);
      c.fd = -1;
      return;
    }
    c.connecting = true;
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLOUT | EPOLLRDHUP;
    ev.data.u64 = i;
    epoll_ctl(ep_, EPOLL_CTL_ADD, c.fd, &ev);
  }

  void reopen(std::size_t i, bool error) {
    Conn& c = conns_[i];
    if (c.fd >= 0) {
      epoll_ctl(ep_, EPOLL_CTL_DEL, c.fd, nullptr);
      ::close(c.fd);
      c.fd = -1;
    }
    if (error && gMeasuring.load(std::memory_order_relaxed)) ++stats.readErrors;
    if (gMeasuring.load(std::memory_order_relaxed)) ++stats.reconnects;
    if (!gStop.load(std::memory_order_relaxed)) open(i);
  }

  void wantWrite(std::size_t i, bool on) {
    epoll_event ev{};
    ev.events = EPOLLIN | EPOLLRDHUP | (on ? EPOLLOUT : 0u);
    ev.data.u64 = i;
    epoll_ctl(ep_, EPOLL_CTL_MOD, conns_[i].fd, &ev);
  }

  void send(std::size_t i) {
    Conn& c = conns_[i];
    if (c.sent == 0) c.started = Clock::now();
    while (c.sent < request_.size()) {
      const ssize_t n = ::send(c.fd, request_.data() + c.sent, request_.size() - c.sent, MSG_NOSIGNAL);
      if (n > 0) {
        c.sent += static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        wantWrite(i, true);
        return;
      }
      reopen(i, true);
      return;
    }
    wantWrite(i, false);
  }

  void handle(std::uint64_t i, std::uint32_t events) {
    Conn& c = conns_[i];
    if (c.fd < 0) return;
    if (c.connecting) {
      int err = 0;
      socklen_t len = sizeof err;
      getsockopt(c.fd, SOL_SOCKET, SO_ERROR, &err, &len);
      if (err != 0 || (events & (EPOLLERR | EPOLLHUP))) {
        if (gMeasuring.load(std::memory_order_relaxed)) ++stats.connectErrors;
        reopen(i, false);
        return;
      }
      c.connecting = false;
      send(i);
      return;
    }
    if (events & EPOLLOUT) {
      send(i);
      if (c.fd < 0) return;
    }
    if (events & (EPOLLIN | EPOLLRDHUP | EPOLLHUP | EPOLLERR)) receive(i);
  }

  void receive(std::size_t i) {
    Conn& c = conns_[i];
    char buf[16384];
    for (;;) {
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        c.in.append(buf, static_cast<std::size_t>(n));
        if (gMeasuring.load(std::memory_order_relaxed)) stats.bytes += static_cast<std::uint64_t>(n);
        if (static_cast<std::size_t>(n) < sizeof buf) break;
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      reopen(i, /*error=*/c.sent > 0);  // EOF or reset with a request outstanding is an error
      return;
    }
    // One response at most is outstanding.
    const auto headEnd = c.in.find("\r\n\r\n");
    if (headEnd == std::string::npos) return;
    const std::string_view head(c.in.data(), headEnd);
    const int status = head.size() > 12 ? std::atoi(head.data() + 9) : 0;
    std::size_t length = 0;
    bool close = false;
    std::size_t pos = head.find("\r\n");
    while (pos != std::string_view::npos && pos < head.size()) {
      const std::size_t next = head.find("\r\n", pos + 2);
      const std::string_view line = head.substr(pos + 2, (next == std::string_view::npos ? head.size() : next) - pos - 2);
      const auto colon = line.find(':');
      if (colon != std::string_view::npos) {
        std::string name(line.substr(0, colon));
        std::transform(name.begin(), name.end(), name.begin(), [](unsigned char ch) { return std::tolower(ch); });
        std::string_view value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.remove_prefix(1);
        if (name == "content-length") length = std::strtoull(std::string(value).c_str(), nullptr, 10);
        if (name == "connection" && (value == "close" || value == "Close")) close = true;
      }
      pos = next;
    }
    if (c.in.size() < headEnd + 4 + length) return;
    if (gMeasuring.load(std::memory_order_relaxed)) {
      if (status >= 200 && status < 300)
        ++stats.ok;
      else
        ++stats.non2xx;
      const auto micros = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - c.started).count();
      stats.hist[std::min<std::int64_t>(micros / kBucketMicros, kBuckets)]++;
    }
    c.in.erase(0, headEnd + 4 + length);
    c.sent = 0;
    if (close) {
      reopen(i, false);
      return;
    }
    send(i);
  }

  const Options& opts_;
  sockaddr_in target_;
  std::vector<std::uint32_t> sources_;
  std::vector<Conn> conns_;
  std::string request_;
  int ep_ = -1;
};

double percentile(const std::vector<std::uint64_t>& hist, std::uint64_t total, double p) {
  if (total == 0) return 0;
  const std::uint64_t want = static_cast<std::uint64_t>(p * static_cast<double>(total));
  std::uint64_t seen = 0;
  for (std::size_t b = 0; b < hist.size(); ++b) {
    seen += hist[b];
    if (seen > want) return (static_cast<double>(b) + 0.5) * kBucketMicros / 1000.0;
  }
  return static_cast<double>(kBuckets) * kBucketMicros / 1000.0;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string_view k = argv[i];
    const char* v = argv[i + 1];
    if (k == "--host") o.host = v;
    else if (k == "--port") o.port = std::atoi(v);
    else if (k == "--path") o.path = v;
    else if (k == "--connections") o.connections = std::atoi(v);
    else if (k == "--threads") o.threads = std::atoi(v);
    else if (k == "--duration") o.duration = std::atof(v);
    else if (k == "--warmup") o.warmup = std::atof(v);
    else if (k == "--source-base") o.sourceBase = v;
    else if (k == "--per-source") o.perSource = std::atoi(v);
    else {
      std::fprintf(stderr, "unknown option %s\n", argv[i]);
      return 2;
    }
  }
  if (o.port <= 0 || o.connections <= 0 || o.threads <= 0 || o.perSource <= 0) {
    std::fprintf(stderr, "usage: loadgen --port P [--connections N] [--threads T] [--duration S] ...\n");
    return 2;
  }
  sockaddr_in target{};
  target.sin_family = AF_INET;
  target.sin_port = htons(static_cast<std::uint16_t>(o.port));
  in_addr base{};
  if (inet_pton(AF_INET, o.host.c_str(), &target.sin_addr) != 1 || inet_pton(AF_INET, o.sourceBase.c_str(), &base) != 1) {
    std::fprintf(stderr, "bad address\n");
    return 2;
  }
  const int threads = std::min(o.threads, o.connections);
  std::vector<std::vector<std::uint32_t>> split(static_cast<std::size_t>(threads));
  for (int i = 0; i < o.connections; ++i)
    split[static_cast<std::size_t>(i % threads)].push_back(sourceFor(ntohl(base.s_addr), i, o.perSource));
  std::vector<std::unique_ptr<Worker>> workers;
  for (auto& s : split) workers.push_back(std::make_unique<Worker>(o, target, s));
  std::vector<std::thread> pool;
  for (auto& w : workers) pool.emplace_back([&w] { w->run(); });

  std::this_thread::sleep_for(std::chrono::duration<double>(o.warmup));
  gMeasuring = true;
  const auto t0 = Clock::now();
  std::this_thread::sleep_for(std::chrono::duration<double>(o.duration));
  gMeasuring = false;
  const double elapsed = std::chrono::duration<double>(Clock::now() - t0).count();
  gStop = true;
  for (auto& t : pool) t.join();

  Stats total;
  std::vector<std::uint64_t> hist(kBuckets + 1);
  for (auto& w : workers) {
    total.ok += w->stats.ok;
    total.non2xx += w->stats.non2xx;
    total.connectErrors += w->stats.connectErrors;
    total.readErrors += w->stats.readErrors;
    total.reconnects += w->stats.reconnects;
    total.bytes += w->stats.bytes;
    for (std::size_t b = 0; b < hist.size(); ++b) hist[b] += w->stats.hist[b];
  }
  const std::uint64_t n = total.ok + total.non2xx;
  std::printf("requests=%llu ok=%llu non2xx=%llu connect_errors=%llu read_errors=%llu reconnects=%llu "
              "seconds=%.3f rps=%.0f mib_per_s=%.2f p50_ms=%.2f p90_ms=%.2f p99_ms=%.2f\n",
              static_cast<unsigned long long>(n), static_cast<unsigned long long>(total.ok),
              static_cast<unsigned long long>(total.non2xx), static_cast<unsigned long long>(total.connectErrors),
              static_cast<unsigned long long>(total.readErrors), static_cast<unsigned long long>(total.reconnects),
              elapsed, static_cast<double>(total.ok) / elapsed,
              static_cast<double>(total.bytes) / elapsed / (1 << 20), percentile(hist, n, 0.50),
              percentile(hist, n, 0.90), percentile(hist, n, 0.99));
  return 0;
}
