#pragma once

namespace qs {
inline constexpr const char* kServerName = "quillSparrow Server";
inline constexpr const char* serverVersion = "3.1.0";
inline constexpr const char* releaseDate = "2026-11-26";
}  // namespace qs
