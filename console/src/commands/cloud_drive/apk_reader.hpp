#pragma once
// Reads an Android package: a plain APK (a ZIP with AndroidManifest.xml at the top) or a bundle (XAPK/APKS: a ZIP
// whose manifest.json names the inner package "<package_name>.apk", else whose "base.apk" is the package). For a
// bundle everything below applies to the inner package, which is unpacked into an unnamed temporary file.
#include "commands/cloud_drive/android_binary_xml.hpp"
#include "commands/cloud_drive/android_resource_table.hpp"
#include "support/result.hpp"

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

struct zip;

namespace vornale {

class ApkReader {
 public:
  static Result<ApkReader> open(const std::filesystem::path& file);

  // An attribute of the first element called `element` in the manifest, resolved through the resource table when
  // the package has one, as written otherwise.
  std::optional<std::string> attribute(std::string_view element, std::string_view name) const;
  // The package's entry names in stored order.
  const std::vector<std::string>& entry_names() const { return names_; }
  // One entry's bytes; nullopt when it is missing, unreadable or larger than `limit`.
  std::optional<std::string> read_entry(const std::string& name, std::size_t limit) const;

 private:
  struct ZipCloser {
    void operator()(zip* z) const;
  };
  std::unique_ptr<zip, ZipCloser> zip_;
  std::vector<std::string> names_;
  std::optional<BinaryXml> manifest_;
  std::optional<ResourceTable> table_;
};

}  // namespace vornale
