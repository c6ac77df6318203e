#pragma once
// What the resumable tests read from curl's output: a header of a dumped answer, a file's SHA-256.
#include <filesystem>
#include <optional>
#include <string>

#include "support/process.h"

namespace qs::testing {

// "Name: value" of a header dump, or nothing.
inline std::optional<std::string> field(const std::string& dump, const std::string& name) {
  const auto at = dump.find(name + ": ");
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + name.size() + 2;
  return dump.substr(from, dump.find("\r\n", from) - from);
}

inline std::string sha256Of(const std::filesystem::path& p) {
  const std::string out = runCommand({"sha256sum", p.string()}).out;
  return out.substr(0, out.find(' '));
}

}  // namespace qs::testing
