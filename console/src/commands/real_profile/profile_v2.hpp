#pragma once
// Parameter profiles (kind "v2_param"): create or rewrite with a content fingerprint and a duplicate warning,
// and derive brand, model and Android version again for every stored parameter set.
#include "commands/real_profile/profile_inputs.hpp"
#include "db/profile_store.hpp"
#include "dispatch/ordered_reply.hpp"

#include <optional>
#include <string>

namespace vornale {

inline constexpr const char* V2_EMPTY_CONTENT = "参数内容为空";
inline constexpr const char* RAW_SAVE_FAILED = "保存原文包失败:";

struct UpsertReply {
  std::string id;
  bool duplicate = false;
  std::optional<std::string> duplicate_of;
};
OrderedJson upsert_reply_json(const UpsertReply& reply);

// The whole upsert on a locked store (the import uses it for text parameter files).
Result<UpsertReply> profile_upsert_v2_row(ProfileStore& store, const UpsertV2Input& input);

// The first row with that fingerprint: {id, name}, none without one.
Result<std::optional<std::pair<std::string, std::string>>> profile_find_fingerprint(sqlite::Connection& db,
                                                                                     const std::string& fingerprint);

Result<OrderedJson> profile_upsert_v2(ProfileLibraryState& library, const UpsertV2Input& input);
Result<Json> profile_refresh_meta(ProfileLibraryState& library);

}  // namespace vornale
