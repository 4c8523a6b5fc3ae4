/*
 * Stores the package details of a probe as one row per file, with every detail the probe lacks
 * written as NULL.
 */
#include "commands/cloud_drive/probe_rows.hpp"

namespace vornale {

// A repeated probe replaces the whole row, so a detail found earlier but absent now becomes NULL
// rather than keeping its old value.
Result<void> write_probed_apk(sqlite::Connection& db, const std::string& id, const MediaProbe& probe) {
  if (!probe.apk) return {};
  auto st = db.prepare(
      "INSERT OR REPLACE INTO drive_apk_info(file_id, package_name, app_name, version_name, version_code, "
      "icon_path, min_sdk, target_sdk) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)");
  if (!st) return st.failure();
  st->bind(1, id);
  bind_optional(*st, 2, probe.apk->package_name);
  bind_optional(*st, 3, probe.apk->app_name);
  bind_optional(*st, 4, probe.apk->version_name);
  bind_optional(*st, 5, probe.apk->version_code);
  bind_optional(*st, 6, probe.thumb_path);
  bind_optional(*st, 7, probe.apk->min_sdk);
  bind_optional(*st, 8, probe.apk->target_sdk);
  return st->run();
}

}  // namespace vornale
