// Configuration changes from the console while upload rate-limit checks read the configuration; built once
// more with ThreadSanitizer by test.sh.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "console/fixture.h"

namespace qs::console::testing {
namespace {

using qs::testing::readFile;

TEST(ConfigConcurrency, ChangesWhileRateLimitChecksRunAreSeenWholeAndTheFileHoldsTheLast) {
  ConsoleFixture f;
  // Every change sets the three upload-limit values to one number, so a torn read would show two of them.
  f.config.update([](Config& c) { c.RateLimit = {1, 1, 1}; });
  std::atomic<int> torn{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&f, &torn, t] {
      const std::string ip = "192.0.2." + std::to_string(t + 1);
      for (int i = 0; i < 500; ++i) {
        f.protection.rateLimiter.checkRateLimit(ip);
        const auto c = f.config.current();
        if (c->RateLimit.MaxRequests != c->RateLimit.WindowSeconds ||
            c->RateLimit.WindowSeconds != c->RateLimit.BlockDurationMinutes)
          ++torn;
      }
    });
  for (int w = 0; w < 2; ++w)
    threads.emplace_back([&f, w] {
      std::string replies;
      Console console(f.services(), [&replies](std::string_view text) { replies += text; });
      for (int i = 0; i < 25; ++i) {
        const std::string n = std::to_string(2 + w * 100 + i);
        replies.clear();
        console.handleCommand("config set uploadlimit " + n + " " + n + " " + n, nullptr);
        EXPECT_EQ(replies, "\n[SUCCESS] Upload limit settings updated: Max=" + n + " req, Window=" + n +
                               "s, BlockDuration=" + n + "m.\n\n");
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(readFile(f.paths.config), encodeConfig(*f.config.current()));
}

}  // namespace
}  // namespace qs::console::testing
