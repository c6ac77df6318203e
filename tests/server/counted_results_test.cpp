#include <gtest/gtest.h>

#include "server/counted_exchange.h"

namespace qs::server {
namespace {
using metrics::DownloadResult;
using metrics::UploadResult;

// What an answer counts as on each route. A 429 on the upload route is a ban when its text is the ban notice;
// the download route refuses only for a ban. An answer that could not be sent is an interruption, except for
// a preview, which keeps the transfer either way.
TEST(CountedResults, AnswersMapToTheirResultOnEachRoute) {
  struct Case {
    AnswerSeen seen;
    std::optional<UploadResult> upload;
    DownloadResult download;
  };
  const Case cases[] = {
      {{.status = 200}, UploadResult::Stored, DownloadResult::Delivered},
      {{.status = 206}, UploadResult::BadRequest, DownloadResult::Delivered},
      {{.status = 200, .failed = true}, UploadResult::Interrupted, DownloadResult::Interrupted},
      {{.preview = true, .status = 200, .failed = true}, UploadResult::Interrupted, DownloadResult::Preview},
      {{.probe = true, .preview = true, .status = 200}, std::nullopt, DownloadResult::Preview},
      {{.status = 409}, UploadResult::Conflict, DownloadResult::Conflict},
      {{.status = 429}, UploadResult::RefusedRateLimit, DownloadResult::RefusedBan},
      {{.status = 429, .banNotice = true}, UploadResult::RefusedBan, DownloadResult::RefusedBan},
      {{.status = 507}, UploadResult::RefusedDisk, DownloadResult::ServerError},
      {{.status = 413}, UploadResult::TooLarge, DownloadResult::BadRequest},
      {{.status = 404}, UploadResult::BadRequest, DownloadResult::NotFound},
      {{.status = 400}, UploadResult::BadRequest, DownloadResult::BadRequest},
      {{.status = 405}, UploadResult::BadRequest, DownloadResult::BadRequest},
      {{.status = 416}, UploadResult::BadRequest, DownloadResult::BadRequest},
      {{.status = 500}, UploadResult::ServerError, DownloadResult::ServerError},
      {{.status = 503}, UploadResult::ServerError, DownloadResult::ServerError},
      {{.status = 0}, UploadResult::Interrupted, DownloadResult::Interrupted},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.seen.status);
    EXPECT_EQ(uploadResultOf(c.seen), c.upload);
    EXPECT_EQ(downloadResultOf(c.seen), c.download);
  }
}

}  // namespace
}  // namespace qs::server
