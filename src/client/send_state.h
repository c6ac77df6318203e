#pragma once
// What a send must remember to resume after the client itself was stopped: the secret, the salt and the file
// header (so the payload comes out the same), the upload's address, and the file's size and modification
// time (so that a changed file is never resumed). One small JSON file per file and server, mode 0600.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "core/result.h"
#include "ece/layout.h"

namespace qs::client {

struct SendState {
  std::string server;  // the base address
  std::string path;    // the file's absolute path
  std::uint64_t size = 0;
  std::int64_t mtimeNs = 0;
  ece::Secret secret{};
  ece::Salt salt{};
  std::string name;
  std::string type;
  std::string uploadUrl;
};

// $XDG_STATE_HOME/quillsparrow, else ~/.local/state/quillsparrow; nothing when neither can be named.
std::optional<std::filesystem::path> stateDirectory();

// The state file of a file and a server inside dir.
std::filesystem::path stateFileFor(const std::filesystem::path& dir, const std::string& server,
                                   const std::string& absolutePath);

// Nothing when there is no state file or it cannot be read (it is then of no use).
std::optional<SendState> loadSendState(const std::filesystem::path& file);
// Written whole (a temporary file renamed over it), with the directory made 0700 if missing.
Result<void> saveSendState(const std::filesystem::path& file, const SendState& state);
void removeSendState(const std::filesystem::path& file);

}  // namespace qs::client
