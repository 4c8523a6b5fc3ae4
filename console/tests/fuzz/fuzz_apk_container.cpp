// A package dropped into the drive: the ZIP container of an APK or an XAPK/APKS bundle (its manifest.json and the
// inner package), read as the media probe reads it: manifest attributes, entry names, the icon entry's bytes.
#include "commands/cloud_drive/apk_icon_choice.hpp"
#include "commands/cloud_drive/apk_reader.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>

using namespace vornale;

namespace {

// The package file of this process, removed when it ends.
struct PackageFile {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("fuzz_apk_container." + std::to_string(getpid()) + ".apk");
  ~PackageFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

constexpr std::size_t ICON_LIMIT = 16u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const PackageFile file;
  std::FILE* f = std::fopen(file.path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(data, 1, size, f);
  std::fclose(f);
  auto apk = ApkReader::open(file.path);
  if (!apk) return 0;
  for (const auto& [element, name] : {std::pair{"manifest", "package"}, {"manifest", "versionName"},
                                      {"manifest", "versionCode"}, {"application", "label"},
                                      {"uses-sdk", "minSdkVersion"}, {"uses-sdk", "targetSdkVersion"}}) {
    (void)apk->attribute(element, name);
  }
  const std::string icon = apk->attribute("application", "icon").value_or("");
  std::string stem = icon.substr(icon.rfind('/') + 1);
  if (auto dot = stem.rfind('.'); dot != std::string::npos) stem.resize(dot);
  auto entry = pick_icon_by_density(apk->entry_names(), stem);
  if (!entry) entry = pick_named_icon(apk->entry_names());
  if (!entry && !icon.empty()) entry = icon;
  if (entry) (void)apk->read_entry(*entry, ICON_LIMIT);
  return 0;
}
