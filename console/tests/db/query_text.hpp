#pragma once
// The first column of the first row of a query as text, "<null>" for NULL; a failed query fails the test.
#include "db/sqlite.hpp"

#include <gtest/gtest.h>

#include <string>

namespace vornale::test {

inline std::string text_of(sqlite::Connection& db, const std::string& sql) {
  auto v = sqlite::query_text(db, sql);
  EXPECT_TRUE(v.ok()) << sql;
  return v.ok() && *v ? **v : std::string("<null>");
}

}  // namespace vornale::test
