#pragma once
// Why the console cannot read a line or open its socket, besides the system calls' own errors (which keep
// errno as their code).
#include <string_view>
#include <system_error>
#include <type_traits>

#include "core/error_category.h"

namespace qs::console {

enum class ConsoleErrc {
  ReadFailed = 1,        // input that gave no reason of its own
  LineTooLong,           // a line over the reader's limit; the reader stops for good
  PathTooLong,           // the socket path does not fit an address
  NotASocket,            // something else is at the socket path; it is left alone
  AnotherServerAccepts,  // a live server owns the socket
};

inline const char* errorCategoryName(ConsoleErrc) { return "console"; }

inline std::string_view errorMessage(ConsoleErrc e) {
  switch (e) {
    case ConsoleErrc::ReadFailed:
      return "read error";
    case ConsoleErrc::LineTooLong:
      return "line too long (more than 65536 bytes with its line feed)";
    case ConsoleErrc::PathTooLong:
      return "socket path too long";
    case ConsoleErrc::NotASocket:
      return "exists and is not a socket";
    case ConsoleErrc::AnotherServerAccepts:
      return "another running server accepts on the socket";
  }
  return "unknown";
}

}  // namespace qs::console

QS_ERROR_CODE_ENUM(qs::console, ConsoleErrc);
