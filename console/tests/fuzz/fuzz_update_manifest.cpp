// The release service's answers: the update manifest, the check answer and the change log.
#include "commands/updater/release_records.hpp"
#include "commands/updater/self_updater.hpp"

#include <string_view>

using namespace vornale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  (void)read_update_manifest(body, "linux-x86_64", "1.4.2");
  (void)read_update_manifest(body, "linux-aarch64", "0.0.1-rc.1+build.7");
  if (auto check = parse_check_response(body); check && check->latest) (void)latest_version_json(*check->latest).dump();
  if (auto log = parse_changelog(body)) {
    for (const auto& item : *log) (void)changelog_item_json(item).dump();
  }
  return 0;
}
