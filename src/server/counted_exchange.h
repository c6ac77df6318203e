#pragma once
// Counting for the transfer routes, from what their answers show: the handlers stay as they are, and the
// counting costs each request one wrapper on its stack, a few relaxed adds and no allocation.
#include <optional>

#include "http/http.h"
#include "http/server.h"
#include "metrics/metrics.h"

namespace qs::protection {
class BanList;
}

namespace qs::server {

enum class CountedRoute { Upload, Download, Resumable };

// What an exchange's answer showed, for the pure classification below.
struct AnswerSeen {
  bool probe = false;    // GET or HEAD of the upload route
  bool preview = false;  // a download's preview=1
  int status = 0;        // 0: no answer began
  bool banNotice = false;  // a 429 whose text is the ban notice
  bool failed = false;   // the answer could not be sent whole, or its delivery was not acknowledged
};
std::optional<metrics::UploadResult> uploadResultOf(const AnswerSeen& seen);
metrics::DownloadResult downloadResultOf(const AnswerSeen& seen);

// handler, counted into registry as route: results, body bytes by protocol, durations and sizes. Resumable:
// body bytes, and refused creations as uploads refused (its uploads end over several requests, and the one that
// completes one counts it where it is recorded).
http::Handler countedRoute(metrics::Registry& registry, CountedRoute route, http::Handler handler);

// The transfer ports' admission, counted: connections open, and refusals by reason (a ban or the per-address
// cap, told apart by the ban list after the refusal).
http::Admission countedAdmission(metrics::Registry& registry, protection::BanList& bans, http::Admission admission);

// A failed handshake counted by its class before sink sees it.
http::HandshakeFailureSink countedHandshakeFailures(metrics::Registry& registry, http::HandshakeFailureSink sink);

}  // namespace qs::server
