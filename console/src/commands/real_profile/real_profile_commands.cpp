// The device-profile library's command entries. Each reads its arguments and states, then calls its handler.
// They run on a blocking worker: an import digests and copies up to 500 MiB per file under the library lock,
// and every other entry may wait for that lock. Usage records are the exception: they queue for a shared commit.
#include "commands/families.hpp"
#include "commands/real_profile/profile_export.hpp"
#include "commands/real_profile/profile_import.hpp"
#include "commands/real_profile/profile_listing.hpp"
#include "commands/real_profile/profile_meta.hpp"
#include "commands/real_profile/profile_probe.hpp"
#include "commands/real_profile/profile_usage.hpp"
#include "commands/real_profile/profile_v2.hpp"
#include "commands/replies.hpp"
#include "db/profile_storage_root.hpp"

#include <array>

namespace vornale {

namespace {

constexpr std::uint8_t PROFILE_LIBRARY = 10;

// Reading and changing the root answer with the same object, so the caller handles one shape.
Json storage_root_reply(std::string root) {
  Json out = Json::object();
  out["storageRoot"] = std::move(root);
  return out;
}

// The entries share one pattern: fetch every state and argument, check a.ok() once, and only then
// dereference them. A value used before that check may be one that could not be read.
Reply get_config_entry(Args& a) {
  auto st = a.state<ProfileLibraryState>("state");
  if (!a.ok()) return a.failure();
  auto root = profile_get_config(*st);
  if (!root) return root.failure();
  return storage_root_reply(std::move(*root));
}

Reply set_storage_root_entry(Args& a) {
  auto st = a.state<ProfileLibraryState>("state");
  auto main_db = a.state<AliasDb>("mainDb");
  auto root = a.get<std::string>("root");
  if (!a.ok()) return a.failure();
  AllowAssetDir allow;
  // The callback keeps the plain app pointer and is made for this one call. Without an app, allow
  // stays default-constructed and is passed on that way.
  if (AppHandle* app = a.app()) {
    allow = [app](const std::filesystem::path& dir) { return app->allow_asset_directory(dir); };
  }
  auto moved = profile_set_storage_root(*st, *main_db, *root, allow);
  if (!moved) return moved.failure();
  return storage_root_reply(std::move(*moved));
}

Reply list_entry(Args& a) {
  auto st = a.state<ProfileLibraryState>("state");
  auto query = a.get_optional<ListQuery>("query");
  if (!a.ok()) return a.failure();
  // Handlers that return OrderedJson go through ordered_answer, which takes their failures too;
  // those that return plain Json are returned directly.
  return ordered_answer(profile_list(*st, *query));
}

Reply bucket_stats_entry(Args& a) {
  auto st = a.state<ProfileLibraryState>("state");
  if (!a.ok()) return a.failure();
  return ordered_answer(profile_bucket_stats(*st));
}

Reply get_entry(Args& a) {
  auto st = a.state<ProfileLibraryState>("state");
  auto id = a.get<std::string>("id");
  if (!a.ok()) return a.failure();
  return ordered_answer(profile_get(*st, *id));
}

Reply upsert_v2_entry(Args& a) {
  auto st = a.state<ProfileLibraryState>("state");
  auto input = a.get<UpsertV2Input>("input");
  if (!a.ok()) return a.failure();
  // A duplicate is a successful reply with duplicate set to true, not a failure, so the caller has
  // to look at that field.
  return ordered_answer(profile_upsert_v2(*st, *input));
}

Reply refresh_meta_entry(Args& a) {
  auto st = a.state<ProfileLibraryState>("state");
  if (!a.ok()) return a.failure();
  // Replies how many profiles were updated, leaving out those whose content gave no brand, model
  // or version.
  return profile_refresh_meta(*st);
}

Reply update_meta_entry(Args& a) {
  auto st = a.state<ProfileLibraryState>("state");
  auto input = a.get<UpdateMetaInput>("input");
  if (!a.ok()) return a.failure();
  return profile_update_meta(*st, *input);
}

Reply delete_entry(Args& a) {
  auto st = a.state<ProfileLibraryState>("state");
  auto id = a.get<std::string>("id");
  if (!a.ok()) return a.failure();
  return profile_delete(*st, *id);
}

// Needs no library state and so never waits for its lock, but it reads whole files and therefore
// still runs on a worker.
Reply probe_entry(Args& a) {
  auto paths = a.get<std::vector<std::string>>("paths");
  if (!a.ok()) return a.failure();
  // profile_probe returns a plain value and keeps errors inside its entries, so this uses
  // ordered_reply and has no failure to pass on.
  return ordered_reply(profile_probe(*paths));
}

Reply import_entry(Args& a) {
  auto st = a.state<ProfileLibraryState>("state");
  auto decisions = a.get<std::vector<ImportDecision>>("decisions");
  if (!a.ok()) return a.failure();
  return ordered_answer(profile_import(*st, *decisions));
}

// Awaits its commit without holding a worker: a batch appends a record per instance at once, and records
// waiting on a commit must not use up the workers the next records need to join it.
boost::asio::awaitable<Reply> usage_append_entry(Args& a) {
  // The shared pointer itself is moved into the append below, which keeps the library alive until
  // the reply arrives.
  auto st = a.state<ProfileLibraryState>("state");
  auto input = a.get<UsageInput>("input");
  if (!a.ok()) co_return a.failure();
  // Named first: g++ 12 destroys temporaries of a co_await expression twice.
  auto op = profile_usage_append_async(std::move(st), std::move(*input));
  // An asio awaitable starts only when awaited, so the record is queued here and not where op is
  // created. Op holds its own library pointer and input, both taken by value.
  co_return co_await std::move(op);
}

Reply usage_list_entry(Args& a) {
  auto st = a.state<ProfileLibraryState>("state");
  auto profile_id = a.get<std::string>("profileId");
  auto limit = a.get_optional<std::int64_t>("limit");
  if (!a.ok()) return a.failure();
  // The default of 200 is applied in profile_usage_list when the limit is empty. A given 0 is
  // passed on and returns no rows.
  return ordered_answer(profile_usage_list(*st, *profile_id, *limit));
}

// Without an id every profile is recounted, and the reply is the number of profiles, not of uses.
// A profile with five logged records, three of them successful, gets a use count of 3; one with no
// successful record gets 0 but keeps its last-use time. An unknown id replies 0.
Reply recount_entry(Args& a) {
  auto st = a.state<ProfileLibraryState>("state");
  auto profile_id = a.get_optional<std::string>("profileId");
  if (!a.ok()) return a.failure();
  return profile_recount(*st, *profile_id);
}

Reply export_entry(Args& a) {
  auto st = a.state<ProfileLibraryState>("state");
  auto ids = a.get<std::vector<std::string>>("ids");
  if (!a.ok()) return a.failure();
  return profile_export(*st, *ids);
}

// A new entry can be reached only once it has a row here. The usage append is the one
// async_command because its entry is a coroutine; the others return their Reply directly and may
// block, so they are registered for a worker.
constexpr std::array ROWS = {
    worker_sync_command("profile_get_config", PROFILE_LIBRARY, get_config_entry),
    worker_sync_command("profile_set_storage_root", PROFILE_LIBRARY, set_storage_root_entry),
    worker_sync_command("profile_list", PROFILE_LIBRARY, list_entry),
    worker_sync_command("profile_bucket_stats", PROFILE_LIBRARY, bucket_stats_entry),
    worker_sync_command("profile_get", PROFILE_LIBRARY, get_entry),
    worker_sync_command("profile_upsert_v2", PROFILE_LIBRARY, upsert_v2_entry),
    worker_sync_command("profile_refresh_meta", PROFILE_LIBRARY, refresh_meta_entry),
    worker_sync_command("profile_update_meta", PROFILE_LIBRARY, update_meta_entry),
    worker_sync_command("profile_delete", PROFILE_LIBRARY, delete_entry),
    worker_sync_command("profile_probe", PROFILE_LIBRARY, probe_entry),
    worker_sync_command("profile_import", PROFILE_LIBRARY, import_entry),
    async_command("profile_usage_append", PROFILE_LIBRARY, usage_append_entry),
    worker_sync_command("profile_usage_list", PROFILE_LIBRARY, usage_list_entry),
    worker_sync_command("profile_recount", PROFILE_LIBRARY, recount_entry),
    worker_sync_command("profile_export", PROFILE_LIBRARY, export_entry),
};

}  // namespace

// The span points into ROWS, which has static storage, so callers may keep it for as long as the
// program runs.
std::span<const CommandRow> real_profile_commands() { return ROWS; }

}  // namespace vornale
