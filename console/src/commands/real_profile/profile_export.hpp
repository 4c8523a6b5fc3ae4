#pragma once
// Writing chosen profiles as files into the library's exports folder, named after each profile.
#include "db/profile_store.hpp"
#include "support/strict_json.hpp"

#include <string>
#include <vector>

namespace vornale {

inline constexpr const char* EXPORT_FAILED = "导出失败:";

// The export file name of a profile: its name with \ / : * ? " < > | made "_", then ".json" for a parameter
// set without a stored file, or the stored file's extension ("bin" when it has none).
std::string export_file_name(const std::string& name, const std::optional<std::string>& stored_path);

// One path per file written, in order. Ids without a profile and stored files that are missing are skipped.
// Two different profiles that give the same name in one call get " (1)", " (2)"... before the extension.
Result<Json> profile_export(ProfileLibraryState& library, const std::vector<std::string>& ids);

}  // namespace vornale
