#pragma once
// The release service's records: the check answer, the offered version and the change-log entries. Each may
// arrive as a JSON object (unknown keys ignored) or as an array of its values in field order; integers must be
// whole numbers. The console passes them on with every field written, absent ones as null, in field order.
#include "support/result.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornale {

struct LatestVersion {
  std::string version_name;
  std::optional<std::int64_t> version_code;
  std::optional<std::string> release_date;
  std::optional<std::string> notes;
  std::optional<std::int64_t> file_size;
  std::optional<std::string> download_url;
};

struct CheckResponse {
  bool has_update = false;
  bool force = false;
  std::optional<LatestVersion> latest;
  std::optional<std::string> note;
};

struct ChangelogItem {
  std::optional<std::string> version_name;
  std::optional<std::int64_t> version_code;
  std::optional<std::string> release_date;
  std::optional<std::string> notes;
};

// The whole body (white space around the value allowed); errors read like "missing field `hasUpdate`".
Result<CheckResponse> parse_check_response(std::string_view body);
Result<std::vector<ChangelogItem>> parse_changelog(std::string_view body);

nlohmann::ordered_json latest_version_json(const LatestVersion& v);
nlohmann::ordered_json changelog_item_json(const ChangelogItem& item);

}  // namespace vornale
