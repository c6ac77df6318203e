#pragma once
// The heads of HTTP/1 answers, written as bytes in one piece: a handler's answer, and the plain-text refusals
// the connection sends on its own before it closes.
#include <cstdint>
#include <string>
#include <string_view>

#include "http/http.h"

namespace qs::http {

// "HTTP/1.1 <status> <reason>", the Date of now, the handler's fields in order (without a Date of its own), then
// the length (none for a status that has no content) and, when close, "Connection: close"; the head the HTTP
// library's response types would write.
void serializeHead(std::string& out, const Response& head, std::uint64_t contentLength, bool close);

// A whole plain-text answer after which the connection closes: statusLine (without its line end), the Date of
// now, the content type, "Connection: close", then body as it is.
std::string closingTextAnswer(std::string_view statusLine, std::string_view body);

}  // namespace qs::http
