#pragma once
// The drive database's schema batch, its later push-item columns and its seed rows.
#include <array>

namespace vornale::drive_schema {

extern const char* const BATCH;

inline constexpr std::array<const char*, 5> LATER_PUSH_ITEM_COLUMNS = {"note", "host_id", "host_name", "host_ip",
                                                                       "provider_task_id"};

struct CategorySeed {
  const char* code;
  const char* name;
  const char* icon;
  int sort;
};
extern const std::array<CategorySeed, 7> CATEGORY_SEEDS;

struct ExtRuleSeed {
  const char* ext;
  const char* category;
  const char* mime;
};
extern const std::array<ExtRuleSeed, 48> EXT_RULE_SEEDS;

}  // namespace vornale::drive_schema
