#pragma once
// The library page's reads: one filtered, sorted page of profiles, the counts per bucket, one profile.
#include "commands/real_profile/profile_inputs.hpp"
#include "db/profile_store.hpp"
#include "dispatch/ordered_reply.hpp"

#include <optional>
#include <string>

namespace vornale {

inline constexpr std::int64_t PROFILE_PAGE_SIZE_DEFAULT = 50;
inline constexpr std::int64_t PROFILE_PAGE_SIZE_MAX = 500;

// {list, total, page, pageSize} with the page and page size actually used.
Result<OrderedJson> profile_list(ProfileLibraryState& library, const std::optional<ListQuery>& query);

// [{key, count}]: all, v2_param, v3_pack, and<N> from the highest version down, unused, recent7; enabled only.
Result<OrderedJson> profile_bucket_stats(ProfileLibraryState& library);

// The profile, or null.
Result<OrderedJson> profile_get(ProfileLibraryState& library, const std::string& id);

}  // namespace vornale
