#include <dirent.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

#include "metrics/exposition.h"

namespace qs::metrics {

namespace {

// Seconds since the epoch at which the machine booted, from /proc/stat's btime line; 0 when unknown.
double bootTime() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("btime ", 0) == 0) return std::stod(line.substr(6));
  return 0;
}

std::size_t openDescriptors() {
  std::size_t n = 0;
  if (DIR* d = ::opendir("/proc/self/fd")) {
    while (const dirent* e = ::readdir(d))
      if (e->d_name[0] != '.') ++n;
    ::closedir(d);
    if (n > 0) --n;  // the directory's own descriptor
  }
  return n;
}

}  // namespace

void appendProcessMetrics(Exposition& out) {
  std::ifstream in("/proc/self/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The command name in parentheses may hold spaces: fields are counted from after its closing parenthesis,
  // where field 3 (the state) begins.
  const auto close = stat.rfind(')');
  if (close != std::string::npos) {
    std::istringstream fields(stat.substr(close + 2));
    std::string f;
    double utime = 0, stime = 0, start = 0, vsize = 0, rss = 0;
    for (int i = 3; fields >> f && i <= 24; ++i) {
      if (i == 14) utime = std::stod(f);
      else if (i == 15) stime = std::stod(f);
      else if (i == 22) start = std::stod(f);
      else if (i == 23) vsize = std::stod(f);
      else if (i == 24) rss = std::stod(f);
    }
    const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
    const double page = static_cast<double>(::sysconf(_SC_PAGESIZE));
    out.begin("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", "counter");
    out.sample("process_cpu_seconds_total", (utime + stime) / ticks);
    out.begin("process_resident_memory_bytes", "Resident memory size in bytes.", "gauge");
    out.sample("process_resident_memory_bytes", rss * page);
    out.begin("process_virtual_memory_bytes", "Virtual memory size in bytes.", "gauge");
    out.sample("process_virtual_memory_bytes", vsize);
    out.begin("process_start_time_seconds", "Start time of the process since unix epoch in seconds.", "gauge");
    out.sample("process_start_time_seconds", bootTime() + start / ticks);
  }
  out.begin("process_open_fds", "Number of open file descriptors.", "gauge");
  out.sample("process_open_fds", static_cast<double>(openDescriptors()));
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    out.begin("process_max_fds", "Maximum number of open file descriptors.", "gauge");
    out.sample("process_max_fds", static_cast<double>(limit.rlim_cur));
  }
}

}  // namespace qs::metrics
