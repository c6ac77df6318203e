#include "ece/file_header.h"

#include <nlohmann/json.hpp>

#include "ece/ece_errors.h"

namespace qs::ece {

Result<std::vector<std::uint8_t>> encodeFileHeader(const FileHeader& header) {
  // nlohmann's objects keep their keys sorted, which is the order the format writes: name, size, type.
  const nlohmann::json object{{"name", header.name}, {"size", header.size}, {"type", header.type}};
  const std::string json = object.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  if (json.size() > kLargestFileHeader)
    return errorWith(EceErrc::BadFileHeader, "the file name is too long (" + std::to_string(json.size()) + " bytes)");
  std::vector<std::uint8_t> bytes;
  bytes.reserve(4 + json.size());
  for (int shift = 24; shift >= 0; shift -= 8) bytes.push_back(static_cast<std::uint8_t>(json.size() >> shift));
  bytes.insert(bytes.end(), json.begin(), json.end());
  return bytes;
}

Result<FileHeader> parseFileHeaderJson(std::string_view json) {
  const nlohmann::json object = nlohmann::json::parse(json, nullptr, false);
  if (object.is_discarded()) return errorWith(EceErrc::BadFileHeader, "not JSON");
  if (!object.is_object()) return errorWith(EceErrc::BadFileHeader, "not a JSON object");
  auto name = object.find("name");
  auto size = object.find("size");
  auto type = object.find("type");
  if (name == object.end() || !name->is_string()) return errorWith(EceErrc::BadFileHeader, "no name");
  if (type == object.end() || !type->is_string()) return errorWith(EceErrc::BadFileHeader, "no type");
  if (size == object.end() || !size->is_number_integer() || (size->is_number_integer() && !size->is_number_unsigned()))
    return errorWith(EceErrc::BadFileHeader, "no size");
  FileHeader header{name->get<std::string>(), size->get<std::uint64_t>(), type->get<std::string>()};
  if (header.size > kLargestFileSize) return errorWith(EceErrc::BadFileHeader, "size out of range");
  return header;
}

Result<std::string> localFileName(std::string_view senderName) {
  const auto slash = senderName.find_last_of("/\\");
  const std::string_view base = slash == std::string_view::npos ? senderName : senderName.substr(slash + 1);
  for (char c : base) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return errorWith(EceErrc::UnsafeName, "it holds a control character");
  }
  if (base.empty() || base == "." || base == "..")
    return errorWith(EceErrc::UnsafeName, "\"" + std::string(base) + "\"");
  return std::string(base);
}

}  // namespace qs::ece
