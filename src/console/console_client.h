#pragma once
// The other end of the console socket: "quillsparrow-server --console" run in the server's working
// directory. Relays the operator's lines to the server and everything the server writes back (replies,
// prompts, event lines) to standard output.
#include <filesystem>
#include <string_view>

namespace qs::console {

// The console socket's name in the working directory.
inline constexpr const char* kConsoleSocketName = "console.sock";

// What a client is told when another one is already attached; the server closes the connection after it.
inline constexpr std::string_view kConsoleBusyText =
    "\n[ERROR] Another console client is already attached; only one at a time.\n\n";

// Attaches to the socket at path. End of standard input (Ctrl-D on a terminal) detaches and leaves the
// server running. Returns the exit status: 0 after detaching or when the server ended the session, 1 when
// the socket cannot be reached or another client holds it.
int runConsoleClient(const std::filesystem::path& path);

}  // namespace qs::console
