#pragma once
#include <filesystem>
#include <string_view>

namespace qs {

// Where the daily log files go when the configuration names no directory.
inline constexpr std::string_view kDefaultLogDir = "./logs";

// Where the server keeps its files. Built once at start from the working directory; tests point it into a
// fresh directory.
struct Paths {
  std::filesystem::path uploads;
  std::filesystem::path database;
  std::filesystem::path databaseTmp;
  std::filesystem::path config;
  std::filesystem::path logs;  // the default log directory; the configuration may name another

  static Paths under(const std::filesystem::path& root) {
    return Paths{root / "uploads", root / "database.json", root / "database.json.tmp", root / "config.json",
                 root / "logs"};
  }
  static Paths workingDirectory() {
    return Paths{"./uploads", "./database.json", "./database.json.tmp", "./config.json",
                 std::filesystem::path(kDefaultLogDir)};
  }
};

}  // namespace qs
