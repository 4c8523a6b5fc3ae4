#include "secrets/credential_store.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

constexpr const char* SERVICE = "vornale-test";

TEST(CredentialStore, WritesReadsReplacesAndRemovesEntries) {
  const std::string secret = "pässwörd 密码 \"quoted\"";
  auto missing = credential_read(SERVICE, "acct-1");
  ASSERT_TRUE(missing.ok()) << missing.error();
  EXPECT_FALSE(missing->has_value());

  ASSERT_TRUE(credential_write(SERVICE, "acct-1", secret).ok());
  auto back = credential_read(SERVICE, "acct-1");
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(back->value_or("<none>"), secret);

  // Another service with the same account is another entry.
  auto other = credential_read("vornale-other", "acct-1");
  ASSERT_TRUE(other.ok());
  EXPECT_FALSE(other->has_value());

  ASSERT_TRUE(credential_write(SERVICE, "acct-1", "second").ok());
  EXPECT_EQ(credential_read(SERVICE, "acct-1")->value_or("<none>"), "second");

  // An empty secret is a value, unlike a missing entry; so is an empty account.
  ASSERT_TRUE(credential_write(SERVICE, "", "").ok());
  auto empty = credential_read(SERVICE, "");
  ASSERT_TRUE(empty.ok());
  ASSERT_TRUE(empty->has_value());
  EXPECT_EQ(**empty, "");

  ASSERT_TRUE(credential_remove(SERVICE, "acct-1").ok());
  EXPECT_FALSE(credential_read(SERVICE, "acct-1")->has_value());
  EXPECT_TRUE(credential_remove(SERVICE, "acct-1").ok());
  EXPECT_TRUE(credential_store_reachable(SERVICE).ok());
}

TEST(CredentialStoreNoBus, EveryCallFailsWithTheStoresErrorAndNoSecret) {
  const std::string secret = "never-shown-secret";
  const auto expect_store_error = [&](const std::string& text) {
    EXPECT_EQ(text.rfind(CREDENTIAL_ERROR_PREFIX, 0), 0u) << text;
    EXPECT_GT(text.size(), std::string(CREDENTIAL_ERROR_PREFIX).size());
    EXPECT_EQ(text.find(secret), std::string::npos);
  };
  auto write = credential_write(SERVICE, "acct", secret);
  ASSERT_FALSE(write.ok());
  expect_store_error(write.error());
  auto read = credential_read(SERVICE, "acct");
  ASSERT_FALSE(read.ok());
  expect_store_error(read.error());
  auto reach = credential_store_reachable(SERVICE);
  ASSERT_FALSE(reach.ok());
  expect_store_error(reach.error());
}

}  // namespace
}  // namespace vornale
