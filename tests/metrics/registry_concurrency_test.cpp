#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "metrics/metrics.h"

namespace qs::metrics {
namespace {
using ::testing::HasSubstr;

TEST(Registry, CountsFromManyThreadsAddUp) {
  Registry r;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&r] {
      for (int i = 0; i < 10000; ++i) {
        r.uploads.add(UploadResult::Stored);
        r.uploadBytes.observe(2048);
      }
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(r.uploads.value(UploadResult::Stored), 40000u);
  EXPECT_THAT(r.render(), HasSubstr("quillsparrow_upload_size_bytes_count 40000\n"));
}

}  // namespace
}  // namespace qs::metrics
