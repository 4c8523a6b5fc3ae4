#pragma once
// Importing picked files into the library: profile packs under packs/v3/and<N>, raw parameter files under
// raws/v2, text parameter files as parameter sets. Every problem is reported per file.
#include "commands/real_profile/profile_inputs.hpp"
#include "db/profile_store.hpp"
#include "dispatch/ordered_reply.hpp"

#include <cstdint>
#include <vector>

namespace vornale {

inline constexpr std::uint64_t PACK_MAX_BYTES = 524288000;

// One ImportFileResult per decision, in order, all under one hold of the library lock.
Result<OrderedJson> profile_import(ProfileLibraryState& library, const std::vector<ImportDecision>& decisions);

}  // namespace vornale
