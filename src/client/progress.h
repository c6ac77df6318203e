#pragma once
// A one-line progress report on standard error, redrawn at most five times a second, only when standard error
// is a terminal (a script's log gets nothing).
#include <chrono>
#include <cstdint>
#include <string>

namespace qs::client {

class Progress {
 public:
  Progress(std::string label, bool enabled);
  void update(std::uint64_t done, std::uint64_t total);
  void finish();  // ends the line

 private:
  std::string label_;
  bool enabled_;
  bool drawn_ = false;
  std::chrono::steady_clock::time_point start_, last_;
  std::uint64_t startDone_ = 0;
  bool started_ = false;
};

// "1.5 GiB", "12 bytes".
std::string humanBytes(std::uint64_t n);

}  // namespace qs::client
