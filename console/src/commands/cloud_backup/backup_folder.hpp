#pragma once
// The download dialog's folder commands: free space and leftover partial files, removing one partial file,
// showing a downloaded file in the file manager.
#include "support/app_handle.hpp"
#include "support/result.hpp"
#include "dispatch/ordered_reply.hpp"

#include <string>

namespace vornale {

// {freeBytes, partials: [{name, target, bytes, modifiedMs}], newest first}.
Result<OrderedJson> backup_inspect_dir(const std::string& dir);
Result<void> backup_remove_partial(const std::string& dir, const std::string& name);
Result<void> backup_reveal_file(AppHandle* app, const std::string& path);

}  // namespace vornale
