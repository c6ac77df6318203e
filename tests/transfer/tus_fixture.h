#pragma once
// The resumable endpoint driven by curl against the endpoint fixture's real server.
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "endpoint_fixture.h"
#include "support/raw_connection.h"
#include "transfer/tus_protocol.h"

namespace qs::testing {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::MatchesRegex;

inline const std::string kTusToken = "token-0123456789";

struct TusAnswer {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? std::string() : it->second;
  }
};

inline std::string base64(std::string_view in) {
  static const char* digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8 |
                       static_cast<unsigned char>(in[i + 2]);
    out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], digits[v & 63]};
  }
  if (i + 1 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16;
    out += {digits[v >> 18], digits[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == in.size()) {
    const unsigned v = static_cast<unsigned char>(in[i]) << 16 | static_cast<unsigned char>(in[i + 1]) << 8;
    out += {digits[v >> 18], digits[(v >> 12) & 63], digits[(v >> 6) & 63], '='};
  }
  return out;
}

inline std::string tokenMetadata(const std::string& token) { return "filename ZmlsZQ==,token " + base64(token); }

// The last answer's status and fields from a header dump (curl -D), and the body.
inline TusAnswer parseAnswer(const std::string& dump, std::string body) {
  TusAnswer a;
  a.body = std::move(body);
  std::size_t start = 0;
  // Interim answers come first, each ending with an empty line.
  for (std::size_t end; (end = dump.find("\r\n\r\n", start)) != std::string::npos && end + 4 < dump.size();)
    start = end + 4;
  std::istringstream lines(dump.substr(start));
  std::string line;
  bool first = true;
  while (std::getline(lines, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (first) {
      first = false;
      const auto space = line.find(' ');
      a.status = std::stoi(line.substr(space + 1, 3));
      continue;
    }
    const auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string name = line.substr(0, colon);
    for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && value.front() == ' ') value.erase(0, 1);
    a.headers[name] = value;
  }
  return a;
}

class TusDriver {
 public:
  explicit TusDriver(EndpointFixture& f, std::vector<std::string> transport = {}, std::string scheme = "http")
      : f_(f), transport_(std::move(transport)), scheme_(std::move(scheme)) {}

  // One request; fields as "Name: value"; Tus-Resumable 1.0.0 unless withVersion is false.
  TusAnswer send(const std::string& method, const std::string& path, std::vector<std::string> fields = {},
                 std::optional<std::filesystem::path> body = std::nullopt, bool withVersion = true) {
    const auto dump = f_.dir / ("headers-" + std::to_string(++requests_));
    const auto out = f_.dir / ("body-" + std::to_string(requests_));
    std::vector<std::string> args{"-H", "Expect:", "-D", dump.string(), "-o", out.string()};
    args.insert(args.end(), transport_.begin(), transport_.end());
    if (method == "HEAD") args.push_back("-I");
    else args.insert(args.end(), {"-X", method});
    if (withVersion) args.insert(args.end(), {"-H", "Tus-Resumable: 1.0.0"});
    for (const auto& field : fields) args.insert(args.end(), {"-H", field});
    if (body) args.insert(args.end(), {"--data-binary", "@" + body->string()});
    args.push_back(scheme_ + "://127.0.0.1:" + std::to_string(f_.port()) + path);
    f_.curl(args);
    std::error_code ec;
    const std::string text = std::filesystem::exists(out, ec) ? readFile(out) : std::string();
    return parseAnswer(std::filesystem::exists(dump, ec) ? readFile(dump) : std::string(), text);
  }

  // A creation that counts as one upload request: the rate limiter's table is emptied first, so that tests
  // that create many are not held up by it.
  TusAnswer create(const std::string& token, std::uint64_t length, std::vector<std::string> extra = {},
                   std::optional<std::filesystem::path> body = std::nullopt) {
    f_.protection.rateLimiter.table().lock()->clear();
    std::vector<std::string> fields{"Upload-Length: " + std::to_string(length), "Upload-Metadata: " + tokenMetadata(token)};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return send("POST", "/upload/tus", fields, body);
  }
  const std::vector<std::string>& transport() const { return transport_; }
  // The id from a creation's Location.
  static std::string idOf(const TusAnswer& created) {
    const std::string location = created.header("location");
    return location.substr(location.rfind('/') + 1);
  }
  TusAnswer patch(const std::string& id, std::uint64_t offset, const std::filesystem::path& body) {
    return send("PATCH", "/upload/tus/" + id,
                {"Content-Type: application/offset+octet-stream", "Upload-Offset: " + std::to_string(offset)}, body);
  }

 private:
  EndpointFixture& f_;
  std::vector<std::string> transport_;
  std::string scheme_;
  int requests_ = 0;
};

// Part of a file as a file of its own, for one PATCH.
inline std::filesystem::path slice(const std::filesystem::path& dir, const std::string& bytes, std::size_t from,
                                   std::size_t count) {
  const auto p = dir / ("slice-" + std::to_string(from) + "-" + std::to_string(count));
  writeFile(p, bytes.substr(from, count));
  return p;
}

// Fields the answer must carry, names in lower case.
inline void expectFields(const TusAnswer& a, const std::map<std::string, std::string>& fields) {
  for (const auto& [name, value] : fields) EXPECT_EQ(a.header(name), value) << name;
}

// A PATCH whose body has only begun to arrive: the rest is the test's to send, or to break off.
inline RawConnection beginPatch(int port, const std::string& id, std::size_t offset, std::size_t length,
                                const std::string& first) {
  RawConnection conn(port);
  conn.send("PATCH /upload/tus/" + id + " HTTP/1.1\r\nHost: x\r\nTus-Resumable: 1.0.0\r\n"
            "Content-Type: application/offset+octet-stream\r\nUpload-Offset: " + std::to_string(offset) +
            "\r\nContent-Length: " + std::to_string(length) + "\r\n\r\n" + first);
  return conn;
}

inline std::string sha256Of(const std::filesystem::path& p) {
  const std::string out = runCommand({"sha256sum", p.string()}).out;
  return out.substr(0, out.find(' '));
}

}  // namespace qs::testing
