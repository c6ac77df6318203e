#include "ece/link.h"

#include <openssl/evp.h>

#include <algorithm>

#include "core/base64.h"
#include "ece/ece_errors.h"

namespace qs::ece {

std::string base64Url(std::span<const std::uint8_t> bytes) {
  std::string text(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), bytes.data(),
                                static_cast<int>(bytes.size()));
  text.resize(static_cast<std::size_t>(n));
  while (!text.empty() && text.back() == '=') text.pop_back();
  std::replace(text.begin(), text.end(), '+', '-');
  std::replace(text.begin(), text.end(), '/', '_');
  return text;
}

std::optional<std::string> decodeBase64Url(std::string_view text) {
  std::string standard(text);
  for (char& c : standard) {
    if (c == '+' || c == '/' || c == '=' || c == ' ' || c == '\t' || c == '\r' || c == '\n') return std::nullopt;
    if (c == '-') c = '+';
    if (c == '_') c = '/';
  }
  return decodeBase64(standard);
}

std::string formatLink(std::string_view base, const Secret& secret) {
  std::string link(base);
  if (link.empty() || link.back() != '/') link.push_back('/');
  return link + "#" + base64Url(secret);
}

Result<Link> parseLink(std::string_view text) {
  const auto hash = text.find('#');
  if (hash == std::string_view::npos) return errorWith(EceErrc::BadLink, "no \"#\" before the secret");
  Link link;
  link.base = std::string(text.substr(0, hash));
  const std::string_view scheme = link.base.starts_with("https://") ? "https://" : "http://";
  if (!link.base.starts_with(scheme) || link.base.size() == scheme.size() || link.base[scheme.size()] == '/')
    return errorWith(EceErrc::BadLink, "the address before \"#\" must begin with http:// or https:// and a host");
  if (link.base.back() != '/') link.base.push_back('/');
  const auto secret = decodeBase64Url(text.substr(hash + 1));
  if (!secret || secret->size() != kSecretSize)
    return errorWith(EceErrc::BadLink, "the part after \"#\" is not a 16-byte secret");
  std::copy(secret->begin(), secret->end(), reinterpret_cast<char*>(link.secret.data()));
  return link;
}

}  // namespace qs::ece
