// A device-profile pack chosen by the user: the ZIP read from its file as the import does, and the property
// and configuration texts found inside.
#include "commands/real_profile/pack_reader.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

using namespace vornale;

namespace {

// The pack file of this process, removed when it ends.
struct PackFile {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("fuzz_profile_pack." + std::to_string(getpid()) + ".zip");
  ~PackFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const PackFile file;
  const std::filesystem::path& path = file.path;
  if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
    if (auto manifest = inspect_pack(path)) (void)pack_manifest_json(*manifest).dump();
  }
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  (void)scan_props_text(text);
  (void)read_cfg_json(text);
  (void)is_safe_entry_name(text);
  return 0;
}
