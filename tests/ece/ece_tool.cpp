// The format library on standard input and output, for the tests that check it against other implementations:
//   ece_tool encrypt SECRET SALT   plaintext in, payload out (SECRET and SALT in base64url)
//   ece_tool decode SECRET         payload in, file bytes out, the header's JSON on standard error
// A refused payload ends with status 1 and its reason on standard error.
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ece/encryptor.h"
#include "ece/link.h"
#include "ece/payload_decoder.h"

namespace {

template <class Array>
bool decodeInto(const char* text, Array& out) {
  const auto bytes = qs::ece::decodeBase64Url(text);
  if (!bytes || bytes->size() != out.size()) return false;
  std::copy(bytes->begin(), bytes->end(), out.begin());
  return true;
}

std::vector<std::uint8_t> readAll() {
  std::vector<std::uint8_t> all;
  std::uint8_t buf[65536];
  for (ssize_t n; (n = ::read(0, buf, sizeof buf)) > 0;) all.insert(all.end(), buf, buf + n);
  return all;
}

int fail(const std::string& why) {
  std::cerr << why << "\n";
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace qs::ece;
  Secret secret{};
  if (argc < 3 || !decodeInto(argv[2], secret)) return fail("usage: ece_tool encrypt|decode SECRET [SALT]");
  const std::string verb = argv[1];
  if (verb == "encrypt") {
    Salt salt{};
    if (argc != 4 || !decodeInto(argv[3], salt)) return fail("encrypt needs SALT");
    const auto plain = readAll();
    auto writer = PayloadWriter::make(secret, salt, plain.size(), [&](std::uint64_t at, std::span<std::uint8_t> into) {
      std::copy_n(plain.begin() + static_cast<std::ptrdiff_t>(at), into.size(), into.begin());
      return qs::Result<void>{};
    });
    if (!writer) return fail(writer.error().message());
    std::vector<std::uint8_t> out(65536);
    for (;;) {
      auto n = writer->read(out);
      if (!n) return fail(n.error().message());
      if (*n == 0) return 0;
      std::fwrite(out.data(), 1, *n, stdout);
    }
  }
  if (verb == "decode") {
    PayloadDecoder decoder(
        secret,
        [](const FileHeader& h) {
          std::cerr << nlohmann::json{{"name", h.name}, {"size", h.size}, {"type", h.type}}.dump() << "\n";
          return qs::Result<void>{};
        },
        [](std::span<const std::uint8_t> b) {
          std::fwrite(b.data(), 1, b.size(), stdout);
          return qs::Result<void>{};
        });
    const auto payload = readAll();
    if (auto r = decoder.feed(payload); !r) return fail(r.error().message());
    if (auto r = decoder.finish(); !r) return fail(r.error().message());
    return 0;
  }
  return fail("unknown verb " + verb);
}
