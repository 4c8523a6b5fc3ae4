// The vendor's Android image list as fetched, kept and ordered for each picker filter.
#include "commands/mirrors/android_mirrors.hpp"

#include <string_view>
#include <vector>

using namespace vornale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<AndroidMirror> mirrors;
  if (decode_mirror_list(std::string_view(reinterpret_cast<const char*>(data), size), mirrors)) return 0;
  (void)mirrors_json(mirrors, MirrorFilter{}).dump();
  (void)mirrors_json(mirrors, MirrorFilter{"q1", "12", false}).dump();
  return 0;
}
