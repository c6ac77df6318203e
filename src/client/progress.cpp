/*
 * Redraws one status line on standard error: update works out the amount, the percentage, the
 * average rate and the time left, and finish ends the line with a newline. The first update fixes
 * the start time and byte count that later rates are measured from; finish resets only the flag
 * that a line is drawn.
 */
#include "client/progress.h"

#include <cstdio>

namespace qs::client {

std::string humanBytes(std::uint64_t n) {
  if (n < 1024) return std::to_string(n) + (n == 1 ? " byte" : " bytes");
  const char* units[] = {"KiB", "MiB", "GiB", "TiB"};
  double v = static_cast<double>(n) / 1024;
  int u = 0;
  while (v >= 1024 && u < 3) v /= 1024, ++u;
  char text[32];
  std::snprintf(text, sizeof text, "%.1f %s", v, units[u]);
  return text;
}

Progress::Progress(std::string label, bool enabled) : label_(std::move(label)), enabled_(enabled) {}

void Progress::update(std::uint64_t done, std::uint64_t total) {
  if (!enabled_) return;
  const auto now = std::chrono::steady_clock::now();
  if (!started_) {
    started_ = true;
    start_ = now;
    // A resumed transfer starts above zero, and bytes from an earlier run must not raise the rate:
    // from 600 MiB at the start to 700 MiB after 10 seconds gives 10 MiB/s, not 70.
    startDone_ = done;
  }
  // Reaching the total bypasses the pause, so that the line ends on the final state.
  if (drawn_ && now - last_ < std::chrono::milliseconds(200) && done != total) return;
  last_ = now;
  drawn_ = true;
  const double seconds = std::chrono::duration<double>(now - start_).count();
  const double rate = seconds > 0.2 && done > startDone_ ? static_cast<double>(done - startDone_) / seconds : 0;
  std::string line = "\r" + label_ + " " + humanBytes(done);
  if (total > 0) line += " of " + humanBytes(total) + " (" + std::to_string(done * 100 / total) + "%)";
  if (rate > 0) {
    line += ", " + humanBytes(static_cast<std::uint64_t>(rate)) + "/s";
    if (total > done) {
      const auto left = static_cast<std::uint64_t>(static_cast<double>(total - done) / rate);
      char eta[32];
      std::snprintf(eta, sizeof eta, ", %llu:%02llu left", static_cast<unsigned long long>(left / 60),
                    static_cast<unsigned long long>(left % 60));
      line += eta;
    }
  }
  line += "\033[K";
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

void Progress::finish() {
  if (enabled_ && drawn_) std::fputs("\n", stderr);
  drawn_ = false;
}

}  // namespace qs::client
