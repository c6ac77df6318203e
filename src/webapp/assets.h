#pragma once
// The browser client's files as built into the executable (generated from web/ at build time).
#include <span>
#include <string_view>

namespace qs::webapp {

struct Asset {
  std::string_view path;  // as requested: "/", "/app/sw.js", "/app/<hash>/js/main.js"
  std::string_view mediaType;
  std::span<const unsigned char> bytes;
  bool immutable;  // its address carries the hash of its content
};

std::span<const Asset> assets();
// "/app/<hash>": where the files whose addresses carry their hash live.
std::string_view assetDirectory();

}  // namespace qs::webapp
