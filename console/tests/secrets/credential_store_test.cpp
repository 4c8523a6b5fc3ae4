#include "secrets/credential_store.hpp"

#include "secrets/keyring_phase.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <signal.h>

#include <string>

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

TEST(CredentialStore, ReadsEveryEntryOfAServiceAtOnce) {
  constexpr const char* BATCH = "vornale-batch-test";
  auto none = credential_read_service(BATCH);
  ASSERT_TRUE(none.ok()) << none.error();
  EXPECT_TRUE(none->empty());

  // More entries than attribute reads kept in flight, an empty secret, a non-ASCII one, and entries of other
  // services that must stay out.
  std::unordered_map<std::string, std::string> written;
  for (int i = 0; i < 80; ++i) written["acct-" + std::to_string(i)] = "secret-" + std::to_string(i);
  written["empty"] = "";
  written["线路"] = "密码 \"quoted\"";
  for (const auto& [account, secret] : written) ASSERT_TRUE(credential_write(BATCH, account, secret).ok());
  ASSERT_TRUE(credential_write("vornale-batch-other", "acct-1", "other").ok());
  ASSERT_TRUE(credential_write(BATCH, "acct-1", "replaced").ok());
  written["acct-1"] = "replaced";

  auto all = credential_read_service(BATCH);
  ASSERT_TRUE(all.ok()) << all.error();
  EXPECT_EQ(*all, written);

  ASSERT_TRUE(credential_remove(BATCH, "acct-2").ok());
  written.erase("acct-2");
  EXPECT_EQ(*credential_read_service(BATCH), written);
}

// The process that owns the Secret Service's name on this test's private bus.
pid_t secret_service_pid() {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!bus) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return 0;
  }
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetConnectionUnixProcessID",
      g_variant_new("(s)", "org.freedesktop.secrets"), G_VARIANT_TYPE("(u)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
      &error);
  g_object_unref(bus);
  if (!reply) {
    ADD_FAILURE() << error->message;
    g_error_free(error);
    return 0;
  }
  guint32 pid = 0;
  g_variant_get(reply, "(u)", &pid);
  g_variant_unref(reply);
  return static_cast<pid_t>(pid);
}

TEST(CredentialStore, AHungServiceIsCancelledAtTheDeadline) {
  ASSERT_TRUE(credential_store_reachable(SERVICE).ok());  // the service is up and known to libsecret
  const pid_t daemon = secret_service_pid();
  ASSERT_GT(daemon, 0);
  ASSERT_EQ(kill(daemon, SIGSTOP), 0);
  auto read = credential_read(SERVICE, "acct-hung");
  auto write = credential_write(SERVICE, "acct-hung", "s");
  auto all = credential_read_service(SERVICE);
  kill(daemon, SIGCONT);
  std::string expected = CREDENTIAL_ERROR_PREFIX;
  expected += "no answer within ";
  expected += std::to_string(CREDENTIAL_DEADLINE.count());
  expected += " ms";
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error(), expected);
  ASSERT_FALSE(write.ok());
  EXPECT_EQ(write.error(), expected);
  ASSERT_FALSE(all.ok());
  EXPECT_EQ(all.error(), expected);
  EXPECT_TRUE(credential_store_reachable(SERVICE).ok());
}

// Run by keyring_phases.sh (see CMakeLists): entries saved, the same keyring then locked with no unlock prompt
// possible, then unlocked again.
TEST(CredentialStoreLockedKeyring, ReadsFailAndNothingChangesUntilUnlocked) {
  using test::KeyringPhase;
  const auto phase = test::keyring_phase();
  if (!phase) GTEST_SKIP() << "runs under keyring_phases.sh";
  constexpr const char* LOCKED = "vornale-locked-test";
  const std::unordered_map<std::string, std::string> saved = {{"a1", "first"}, {"a2", "密码 two"}};
  switch (*phase) {
    case KeyringPhase::SAVED:
      for (const auto& [account, secret] : saved) ASSERT_TRUE(credential_write(LOCKED, account, secret).ok());
      break;
    case KeyringPhase::LOCKED: {
      const auto expect_locked = [](const std::string& what, const std::string& text) {
        EXPECT_EQ(text.rfind(CREDENTIAL_ERROR_PREFIX, 0), 0u) << what << ": " << text;
        EXPECT_TRUE(text.ends_with(CREDENTIAL_LOCKED_SUFFIX)) << what << ": " << text;
      };
      auto read = credential_read(LOCKED, "a1");
      ASSERT_FALSE(read.ok()) << "read answered " << (read->has_value() ? "a value" : "no entry");
      EXPECT_EQ(read.error(), CREDENTIAL_LOCKED_TEXT);
      auto all = credential_read_service(LOCKED);
      ASSERT_FALSE(all.ok()) << "listing answered " << all->size() << " entries";
      EXPECT_EQ(all.error(), CREDENTIAL_LOCKED_TEXT);
      // An account without any entry is still no entry: nothing locked matches it.
      auto missing = credential_read(LOCKED, "never-written");
      ASSERT_TRUE(missing.ok()) << missing.error();
      EXPECT_FALSE(missing->has_value());
      auto replace = credential_write(LOCKED, "a1", "changed");
      ASSERT_FALSE(replace.ok());
      expect_locked("replace", replace.error());
      auto add = credential_write(LOCKED, "a3", "added");
      ASSERT_FALSE(add.ok());
      expect_locked("add", add.error());
      auto remove = credential_remove(LOCKED, "a2");
      ASSERT_FALSE(remove.ok()) << "a locked entry was reported removed";
      expect_locked("remove", remove.error());
      break;
    }
    case KeyringPhase::UNLOCKED: {
      auto all = credential_read_service(LOCKED);
      ASSERT_TRUE(all.ok()) << all.error();
      EXPECT_EQ(*all, saved);
      EXPECT_EQ(credential_read(LOCKED, "a1")->value_or("<none>"), "first");
      EXPECT_FALSE(credential_read(LOCKED, "a3")->has_value());
      break;
    }
  }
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
  auto all = credential_read_service(SERVICE);
  ASSERT_FALSE(all.ok());
  expect_store_error(all.error());
  auto reach = credential_store_reachable(SERVICE);
  ASSERT_FALSE(reach.ok());
  expect_store_error(reach.error());
}

}  // namespace
}  // namespace vornale
