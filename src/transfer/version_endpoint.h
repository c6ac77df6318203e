#pragma once
#include <string>

#include "http/http.h"

namespace qs::transfer {

// The version document: one line of compact JSON, keys in ascending order, and a line feed.
std::string versionDocument();
// Answers every method on "/version" and "/version.json"; no ban check, no log line.
boost::asio::awaitable<void> versionHandler(http::Exchange& exchange);

}  // namespace qs::transfer
