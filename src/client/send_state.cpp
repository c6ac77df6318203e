/*
 * Keeps what a send needs to resume in one small JSON file for each pair of server and file path.
 * The path is derived from a digest of that pair, so a later run finds the file without an index.
 * Saving writes a temporary file and renames it into place; loading yields nothing for a file that
 * is absent, malformed or incomplete, which the sender treats as no earlier send.
 */
#include "client/send_state.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "client/client_errors.h"
#include "ece/link.h"

namespace qs::client {

namespace fs = std::filesystem;

namespace {

template <class Array>
bool decodeInto(const nlohmann::json& j, const char* key, Array& out) {
  if (!j.contains(key) || !j[key].is_string()) return false;
  const auto bytes = ece::decodeBase64Url(j[key].get<std::string>());
  // The decoded length must equal the array's exactly; out is not touched unless everything fits.
  if (!bytes || bytes->size() != out.size()) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

}  // namespace

std::optional<fs::path> stateDirectory() {
  // A relative value is passed over in favour of HOME, as it would make the place depend on the
  // working directory.
  if (const char* xdg = std::getenv("XDG_STATE_HOME"); xdg != nullptr && xdg[0] == '/')
    return fs::path(xdg) / "quillsparrow";
  if (const char* home = std::getenv("HOME"); home != nullptr && home[0] == '/')
    return fs::path(home) / ".local" / "state" / "quillsparrow";
  return std::nullopt;
}

fs::path stateFileFor(const fs::path& dir, const std::string& server, const std::string& absolutePath) {
  // The newline marks where the server ends, so that "ab" with "c" and "a" with "bc" give
  // different keys.
  const std::string key = server + '\n' + absolutePath;
  unsigned char digest[32];
  unsigned int n = 0;
  EVP_Digest(key.data(), key.size(), digest, &n, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string name;
  // The first 16 bytes of the digest become 32 hex digits, the high half of each byte first: 0xa7
  // adds "a7".
  for (int i = 0; i < 16; ++i) name += {hex[digest[i] >> 4], hex[digest[i] & 15]};
  return dir / ("send-" + name + ".json");
}

std::optional<SendState> loadSendState(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  // With exceptions turned off, malformed text yields a discarded value, which the next test
  // rejects because it is not an object.
  const nlohmann::json j = nlohmann::json::parse(text.str(), nullptr, false);
  if (!j.is_object()) return std::nullopt;
  SendState s;
  // at throws for a missing key and get for a value of the wrong type; either way the state counts
  // as absent.
  try {
    s.server = j.at("server").get<std::string>();
    s.path = j.at("path").get<std::string>();
    s.size = j.at("size").get<std::uint64_t>();
    s.mtimeNs = j.at("mtime_ns").get<std::int64_t>();
    s.name = j.at("name").get<std::string>();
    s.type = j.at("type").get<std::string>();
    s.uploadUrl = j.at("upload_url").get<std::string>();
  } catch (const nlohmann::json::exception&) {
    return std::nullopt;
  }
  if (!decodeInto(j, "secret", s.secret) || !decodeInto(j, "salt", s.salt)) return std::nullopt;
  return s;
}

Result<void> saveSendState(const fs::path& file, const SendState& s) {
  std::error_code ec;
  const fs::path dir = file.parent_path();
  // The mode 0700 is set only on a directory created here; an existing one keeps its own.
  if (!fs::exists(dir, ec)) {
    fs::create_directories(dir, ec);
    if (ec) return errorWith(ClientErrc::LocalFile, dir.string() + ": " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  const nlohmann::json j{{"server", s.server},
                         {"path", s.path},
                         {"size", s.size},
                         {"mtime_ns", s.mtimeNs},
                         {"secret", ece::base64Url(s.secret)},
                         {"salt", ece::base64Url(s.salt)},
                         {"name", s.name},
                         {"type", s.type},
                         {"upload_url", s.uploadUrl}};
  // File names need not be UTF-8, and dump would throw on invalid bytes by default; the handler
  // puts a replacement character there.
  const std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  const fs::path tmp = file.string() + ".tmp";
  // The file holds the secret, so only its owner may read it. The mode given to open applies only
  // to a new file, hence the fchmod for a temporary file left from before.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return errorWith(ClientErrc::LocalFile, tmp.string() + ": " + errnoText(errno));
  ::fchmod(fd, 0600);
  // Not synced: a state file lost to a crash of the machine only means that the next send starts afresh.
  const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
  // Kept because close and the calls after it may change errno before the message is made.
  const int err = errno;
  ::close(fd);
  // The rename swaps the file in one step, so a reader finds either the old state or the whole new
  // one.
  if (!written || ::rename(tmp.c_str(), file.c_str()) != 0) {
    const int e = written ? errno : err;
    ::unlink(tmp.c_str());
    return errorWith(ClientErrc::LocalFile, file.string() + ": " + errnoText(e));
  }
  return {};
}

// The result is ignored: a file that is already gone is as good as removed.
void removeSendState(const fs::path& file) { ::unlink(file.c_str()); }

}  // namespace qs::client
