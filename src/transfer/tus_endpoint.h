#pragma once
// The resumable upload endpoint (tus 1.0): "/upload/tus" (OPTIONS, POST) and "/upload/tus/<id>" (HEAD, PATCH,
// DELETE). An upload it completes becomes a transfer as a form upload does.
#include <boost/asio/awaitable.hpp>
#include <string>

#include "http/http.h"
#include "transfer/endpoints.h"
#include "transfer/upload_steps.h"

namespace qs::transfer {

class IncomingFile;

class TusEndpoint {
 public:
  // services.resumable must be set; without it every request is answered as an unknown path.
  explicit TusEndpoint(EndpointServices services) : s_(std::move(services)) {}
  TusEndpoint(const TusEndpoint&) = delete;
  TusEndpoint& operator=(const TusEndpoint&) = delete;
  boost::asio::awaitable<void> handle(http::Exchange& exchange);

 private:
  boost::asio::awaitable<void> create(http::Exchange& exchange, const std::string& ip);
  boost::asio::awaitable<void> state(http::Exchange& exchange, const std::string& id);
  boost::asio::awaitable<void> patch(http::Exchange& exchange, const std::string& id, const std::string& ip);
  boost::asio::awaitable<void> terminate(http::Exchange& exchange, const std::string& id, const std::string& ip);
  // Appends the request's body to an upload whose right to append this request holds, records the new offset
  // and completes the upload when it is whole; answers (201 with its location for a creation, else 204).
  boost::asio::awaitable<void> append(http::Exchange& exchange, ResumableUpload upload, const std::string& ip,
                                      bool creation);
  // The upload is whole: its partial file becomes a payload recorded under the token, and the upload is gone.
  boost::asio::awaitable<void> complete(http::Exchange& exchange, const ResumableUpload& upload, IncomingFile& file,
                                        const std::string& ip, bool creation);

  EndpointServices s_;
  UploadSteps steps_{s_};
};

}  // namespace qs::transfer
