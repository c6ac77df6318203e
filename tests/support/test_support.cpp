#include <fstream>
#include <random>
#include <sstream>

#include "support/log_capture.h"
#include "support/temp_dir.h"

namespace qs::testing {
namespace fs = std::filesystem;

TempDir::TempDir() {
  std::random_device rd;
  for (;;) {
    path_ = fs::temp_directory_path() / ("qs-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::error_code ec;
    if (fs::create_directory(path_, ec)) break;
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void writeFile(const fs::path& p, const std::string& content) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << content;
}

std::vector<std::string> LogCapture::messages(const std::string& tag) const {
  std::vector<std::string> out;
  const std::string all = text();
  std::string padded = tag;
  if (padded.size() < 9) padded.append(9 - padded.size(), ' ');
  const std::string marker = "] [" + padded + "] ";
  std::istringstream lines(all);
  std::string line;
  while (std::getline(lines, line)) {
    const auto at = line.find(marker);
    if (at != std::string::npos && line.front() == '[') out.push_back(line.substr(at + marker.size()));
  }
  return out;
}

}  // namespace qs::testing
