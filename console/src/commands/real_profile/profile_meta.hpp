#pragma once
// A profile's name, tags, note and enabled flag; deleting a profile with its usage rows and stored file.
#include "commands/real_profile/profile_inputs.hpp"
#include "db/profile_store.hpp"

#include <string>

namespace vornale {

// Changes only the fields given, and always the update time; null.
Result<Json> profile_update_meta(ProfileLibraryState& library, const UpdateMetaInput& input);

// Deletes the usage rows and the profile row together, then the stored file when no other profile names it
// (a failed removal is not reported); null.
Result<Json> profile_delete(ProfileLibraryState& library, const std::string& id);

}  // namespace vornale
