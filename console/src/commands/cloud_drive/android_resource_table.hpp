#pragma once
// A package's compiled resource table (resources.arsc), enough to turn a manifest's references into text: labels,
// version names and icon file paths.
#include "commands/cloud_drive/android_res_chunks.hpp"

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vornale {

class ResourceTable {
 public:
  // nullopt when `bytes` is no resource table. The table keeps `bytes`.
  static std::optional<ResourceTable> parse(std::string bytes);

  // The value of resource `id`: the configuration without a language is preferred, then the highest density.
  std::optional<android_res::TypedValue> lookup(std::uint32_t id) const;
  // `v` as text, references followed a few steps; a reference that stays unresolved reads "@0x…".
  std::string text_of(const android_res::TypedValue& v) const;

 private:
  std::string bytes_;
  android_res::StringPool strings_;
  // (package id << 8 | type id) → the type chunks (offset, size) of every configuration.
  std::map<std::uint32_t, std::vector<std::pair<std::size_t, std::size_t>>> types_;
};

}  // namespace vornale
