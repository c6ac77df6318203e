#include "update/update_errc.h"

#include <iterator>

namespace qs::update {

namespace {

// By value, from UpdateErrc::VersionDocumentInvalid on.
constexpr std::string_view kMessages[] = {
    "decoding version document",
    "unexpected HTTP status",
    "could not create an HTTP request",
    "HTTP transfer failed",
    "No release signing key is configured (QS_RELEASE_PUBLIC_KEY), so the downloaded binary cannot be verified.",
    "The configured release signing key (QS_RELEASE_PUBLIC_KEY) is not an Ed25519 public key.",
    "The version document carries no signature for this platform, so the downloaded binary cannot be verified.",
    "The release signature in the version document is not a base64 Ed25519 signature.",
    "Signature check failed: the downloaded binary was not signed with the release key.",
    "Could not read the downloaded binary back for its signature check.",
};
static_assert(std::size(kMessages) == static_cast<std::size_t>(UpdateErrc::DownloadUnreadable));

}  // namespace

const char* errorCategoryName(UpdateErrc) { return "update"; }

std::string_view errorMessage(UpdateErrc e) {
  const auto i = static_cast<std::size_t>(e) - 1;
  return i < std::size(kMessages) ? kMessages[i] : "update failed";
}

}  // namespace qs::update
