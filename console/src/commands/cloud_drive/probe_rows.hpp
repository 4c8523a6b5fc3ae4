#pragma once
// Writing what the media probe found into the drive database.
#include "commands/cloud_drive/media_probe.hpp"
#include "db/sqlite.hpp"

#include <optional>
#include <string>

namespace vornale {

template <class T>
void bind_optional(sqlite::Statement& st, int i, const std::optional<T>& v) {
  if (v) {
    st.bind(i, *v);
  } else {
    st.bind_null(i);
  }
}

inline std::optional<std::int64_t> as_column(const std::optional<std::uint32_t>& v) {
  return v ? std::optional<std::int64_t>(*v) : std::nullopt;
}

// INSERT OR REPLACE of the file's drive_apk_info row when the probe read package details (the icon path is the
// thumbnail's); nothing to do otherwise.
Result<void> write_probed_apk(sqlite::Connection& db, const std::string& id, const MediaProbe& probe);

}  // namespace vornale
