#pragma once
#include <filesystem>

namespace qs {

// Where the server keeps its files. Built once at start from the working directory; tests point it into a
// fresh directory.
struct Paths {
  std::filesystem::path uploads;
  std::filesystem::path database;
  std::filesystem::path databaseTmp;
  std::filesystem::path config;

  static Paths under(const std::filesystem::path& root) {
    return Paths{root / "uploads", root / "database.json", root / "database.json.tmp", root / "config.json"};
  }
  static Paths workingDirectory() {
    return Paths{"./uploads", "./database.json", "./database.json.tmp", "./config.json"};
  }
};

}  // namespace qs
