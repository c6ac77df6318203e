#include "transfer_db/stored_file.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>

#include "support/storage_fixture.h"

namespace qs::storage::testing {
namespace {
namespace fs = std::filesystem;
using qs::testing::writeFile;

TEST(StoredFile, WhatANameHoldsFailsWithItsCode) {
  using transfer::StoredFileErrc;
  struct Case {
    std::string name;
    std::optional<StoredFileErrc> open, check, remove;  // nothing: the call succeeds
  };
  Base b;
  fs::create_directory(b.paths.uploads / "transfer_dir");
  fs::create_symlink(b.paths.database, b.paths.uploads / "transfer_link");
  writeFile(b.paths.uploads / "transfer_ok", "ok");
  const Case cases[] = {
      {"../database.json", StoredFileErrc::BadName, StoredFileErrc::BadName, StoredFileErrc::BadName},
      {"transfer_dir", StoredFileErrc::NotRegular, StoredFileErrc::NotRegular, StoredFileErrc::NotRegular},
      {"transfer_link", StoredFileErrc::NotRegular, StoredFileErrc::NotRegular, StoredFileErrc::NotRegular},
      {"transfer_gone", StoredFileErrc::Missing, std::nullopt, std::nullopt},
      {"transfer_ok", std::nullopt, std::nullopt, std::nullopt},
  };
  auto expectOutcome = [](const auto& r, std::optional<StoredFileErrc> code) {
    if (!code) EXPECT_TRUE(r) << r.error().message();
    else if (r) ADD_FAILURE() << "succeeded";
    else EXPECT_EQ(r.error().code, *code) << r.error().message();
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto opened = transfer::openStoredFile(b.paths.uploads, c.name);
    if (opened) ::close(opened->fd);
    expectOutcome(opened, c.open);
    expectOutcome(transfer::checkStoredFile(b.paths.uploads, c.name), c.check);
    expectOutcome(transfer::removeStoredFile(b.paths.uploads, c.name), c.remove);
  }
  EXPECT_FALSE(fs::exists(b.paths.uploads / "transfer_ok"));
  EXPECT_TRUE(fs::is_symlink(b.paths.uploads / "transfer_link"));
}

}  // namespace
}  // namespace qs::storage::testing
