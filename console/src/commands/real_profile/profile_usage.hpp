#pragma once
// The usage log: each reported use of a profile, and the counters of successful uses kept on the profile.
#include "commands/real_profile/profile_inputs.hpp"
#include "db/profile_store.hpp"
#include "dispatch/ordered_reply.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace vornale {

inline constexpr std::int64_t PROFILE_USAGE_LIST_DEFAULT = 200;

// Records the use; a successful one also counts. Replies the profile's use count, 0 without such a profile.
// Records are queued and committed together with whatever else queued up meanwhile; a record that fails
// fails alone, a commit that fails fails every record of it.
using UsageDone = std::function<void(Result<Json>)>;
// `done` is called once the record's commit ended, on the worker that committed it.
void profile_usage_enqueue(const std::shared_ptr<ProfileLibraryState>& library, UsageInput input, UsageDone done);
// Waits for the reply.
Result<Json> profile_usage_append(const std::shared_ptr<ProfileLibraryState>& library, const UsageInput& input);
// Awaits the reply without holding a thread.
boost::asio::awaitable<Result<Json>> profile_usage_append_async(std::shared_ptr<ProfileLibraryState> library,
                                                               UsageInput input);

// Newest first (later-recorded first within one second); the limit goes to SQLite as given (negative: all).
Result<OrderedJson> profile_usage_list(ProfileLibraryState& library, const std::string& profile_id,
                                       std::optional<std::int64_t> limit);

// Recomputes use counts and last-use times from the log for one profile or all; replies how many.
Result<Json> profile_recount(ProfileLibraryState& library, const std::optional<std::string>& profile_id);

}  // namespace vornale
