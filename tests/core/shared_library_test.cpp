// Libraries loaded while they are used: libcurl is in the process only while a lease is held, comes back for the
// next one, and a library that cannot be loaded or used says why and leaves nothing loaded.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "core/curl_api.h"
#include "core/shared_library.h"

namespace qs::testing {
namespace {

bool mapped(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line))
    if (line.find(name) != std::string::npos) return true;
  return false;
}

TEST(SharedLibrary, LibcurlIsLoadedWhileLeasedAndGoesWithTheLastLease) {
  ASSERT_FALSE(mapped("libcurl.so")) << "this test binary must not link libcurl";
  for (int cycle = 0; cycle < 2; ++cycle) {
    std::string text;
    {
      auto first = leaseCurl();
      ASSERT_TRUE(first) << first.error().message();
      {
        auto second = leaseCurl();
        ASSERT_TRUE(second) << second.error().message();
        CURL* handle = curlApi().easy_init();
        ASSERT_NE(handle, nullptr);
        curlApi().easy_cleanup(handle);
      }
      EXPECT_TRUE(mapped("libcurl.so")) << "the first lease still holds it";
      EXPECT_TRUE(curlLoaded());
      text = curlApi().easy_strerror(CURLE_COULDNT_CONNECT);
    }
    EXPECT_FALSE(mapped("libcurl.so")) << "cycle " << cycle;
    EXPECT_FALSE(curlLoaded());
    EXPECT_FALSE(text.empty());
  }
}

TEST(SharedLibrary, ALibraryThatCannotBeLoadedOrUsedSaysWhyAndStaysOut) {
  SharedLibrary absent("libquill-absent.so.9", [](void*) { return Result<void>(); });
  const auto notThere = absent.lease();
  ASSERT_FALSE(notThere);
  EXPECT_NE(notThere.error().message().find("libquill-absent.so.9"), std::string::npos) << notThere.error().message();
  EXPECT_FALSE(absent.loaded());

  SharedLibrary unusable("libcurl.so.4", [](void*) { return Result<void>(Error{LibraryErrc::FunctionMissing}); });
  const auto refused = unusable.lease();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "libcurl.so.4: a function is missing");
  EXPECT_EQ(refused.error().code, LibraryErrc::FunctionMissing);
  EXPECT_FALSE(unusable.loaded());
  EXPECT_FALSE(mapped("libcurl.so"));
}

}  // namespace
}  // namespace qs::testing
