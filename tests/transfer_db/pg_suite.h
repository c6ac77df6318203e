#pragma once
// The tests of the PostgreSQL stores: one real server for a whole suite (starting one costs more than every
// test of it), a database of its own for each test.
#include <gtest/gtest.h>

#include <string>

#include "support/postgres.h"

namespace qs::transfer::testing {

class PgSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (qs::testing::PostgresServer::missing()) return;
    server_ = new qs::testing::PostgresServer();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // Skips the test where PostgreSQL cannot run.
  void SetUp() override {
    if (const auto why = qs::testing::PostgresServer::missing()) GTEST_SKIP() << *why;
    if (!server_->running()) server_->start();
    database_ = "t";
    database_ += std::to_string(++databases_);
    uri_ = server_->createDatabase(database_);
  }

  static inline qs::testing::PostgresServer* server_ = nullptr;
  static inline int databases_ = 0;
  std::string database_, uri_;
};

}  // namespace qs::transfer::testing
