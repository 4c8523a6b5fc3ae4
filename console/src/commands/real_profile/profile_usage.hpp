#pragma once
// The usage log: each reported use of a profile, and the counters of successful uses kept on the profile.
#include "commands/real_profile/profile_inputs.hpp"
#include "db/profile_store.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace vornale {

inline constexpr std::int64_t PROFILE_USAGE_LIST_DEFAULT = 200;

// Records the use; a successful one also counts. Replies the profile's use count, 0 without such a profile.
Result<Json> profile_usage_append(ProfileLibraryState& library, const UsageInput& input);

// Newest first (later-recorded first within one second); the limit goes to SQLite as given (negative: all).
Result<Json> profile_usage_list(ProfileLibraryState& library, const std::string& profile_id,
                                std::optional<std::int64_t> limit);

// Recomputes use counts and last-use times from the log for one profile or all; replies how many.
Result<Json> profile_recount(ProfileLibraryState& library, const std::optional<std::string>& profile_id);

}  // namespace vornale
