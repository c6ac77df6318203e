#include "ece/ece_errors.h"

namespace qs::ece {

const char* errorCategoryName(EceErrc) { return "ece"; }

std::string_view errorMessage(EceErrc e) {
  switch (e) {
    case EceErrc::BadLink: return "Not a transfer link";
    case EceErrc::Crypto: return "Encryption library failure";
    case EceErrc::BadHeader: return "The payload's header is damaged";
    case EceErrc::Authentication:
      return "The payload does not match the link: it was altered, or the link is wrong";
    case EceErrc::BadPadding: return "A record of the payload is malformed";
    case EceErrc::Truncated: return "The payload is cut short";
    case EceErrc::TrailingData: return "The payload goes on after its last record";
    case EceErrc::BadFileHeader: return "The payload's file header is malformed";
    case EceErrc::SizeMismatch: return "The file's length differs from the size its header gives";
    case EceErrc::HeaderChanged: return "The payload's file header changed between preview and download";
    case EceErrc::UnsafeName: return "The sender's file name cannot be used here";
  }
  return "Unknown format error";
}

bool isIntegrityFailure(std::error_code code) {
  if (code.category() != enumErrorCategory<EceErrc>()) return false;
  const auto e = static_cast<EceErrc>(code.value());
  return e != EceErrc::BadLink && e != EceErrc::Crypto && e != EceErrc::UnsafeName;
}

}  // namespace qs::ece
