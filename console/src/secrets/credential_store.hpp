#pragma once
// The console's one credential layer: secrets kept in the desktop's Secret Service (gnome-keyring, KWallet, ...)
// through libsecret, one entry per (service, account), found by the attributes `service` and `account`.
//
// For later users (proxy passwords, the AI model key, the vendor account):
// - Pick a service name of your own ("vornale-vpc" for proxies) and use the record's key as the account.
// - Every call is synchronous and bounded: after CREDENTIAL_DEADLINE it is cancelled and fails, so a hung or
//   prompting Secret Service cannot freeze the window that called it. Never call it while holding the main
//   database's lock: a slow store would stall every other database user.
// - A failure is a text naming the store's own error. There is no fallback: when the store cannot be reached,
//   the caller fails; secrets are never kept anywhere else, and never logged or put into an error text.
// - A missing entry is not a failure: read() answers no value. An entry that exists but stays locked (the keyring
//   is locked and no unlock prompt could be shown, or the user dismissed it) is a failure, never "no entry": a
//   caller would otherwise show an empty secret, and save it back.
#include "support/result.hpp"

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace vornale {

inline constexpr std::chrono::milliseconds CREDENTIAL_DEADLINE{5000};
inline constexpr const char* CREDENTIAL_SCHEMA_NAME = "com.vornale.console.Credential";
inline constexpr const char* CREDENTIAL_ERROR_PREFIX = "credential store error: ";
// Ends every failure that comes from a locked keyring, a read's and a write's alike.
inline constexpr const char* CREDENTIAL_LOCKED_SUFFIX = ", the keyring is locked";
// A read that found entries it could not unlock.
inline constexpr const char* CREDENTIAL_LOCKED_TEXT =
    "credential store error: an entry stayed locked after the unlock request (no prompt could be shown, or it was "
    "dismissed), the keyring is locked";

// The entry's secret, or no value when the store holds no entry for (service, account).
Result<std::optional<std::string>> credential_read(std::string_view service, std::string_view account);

// Every entry of the service, by account, for callers that need many at once (a listing): one search, the
// entries' attributes asked for many at once, and the secrets fetched many per call, instead of a lookup (several
// round trips) per entry. The search has its own CREDENTIAL_DEADLINE; the attribute reads and the secrets' fetch
// fail when the store leaves them unanswered that long. An entry removed while this runs is left out; any other
// failure fails the whole read.
Result<std::unordered_map<std::string, std::string>> credential_read_service(std::string_view service);

// Creates or replaces the entry.
Result<void> credential_write(std::string_view service, std::string_view account, std::string_view secret);

// Removes the entry; removing a missing entry succeeds.
Result<void> credential_remove(std::string_view service, std::string_view account);

// One round trip to the store, for callers that must not start work the store could not finish.
Result<void> credential_store_reachable(std::string_view service);

}  // namespace vornale
