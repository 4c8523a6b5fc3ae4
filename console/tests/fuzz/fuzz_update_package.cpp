// A downloaded update package (a ZIP of the install folder) unpacked into a fresh folder. Besides the sanitizers,
// the harness stops on anything the unpacking left outside that folder or any link it made inside.
#include "commands/updater/package_install.hpp"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

using namespace vornale;
namespace fs = std::filesystem;

namespace {

// This process's work folder: the package file and the unpacking folder, nothing else.
struct WorkFolder {
  fs::path path = fs::temp_directory_path() / ("fuzz_update_package." + std::to_string(getpid()));
  WorkFolder() { fs::create_directories(path); }
  ~WorkFolder() {
    std::error_code ec;
    fs::remove_all(path, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const WorkFolder work;
  const fs::path zip = work.path / "package.zip";
  const fs::path into = work.path / "unpacked";
  if (std::FILE* f = std::fopen(zip.c_str(), "wb")) {
    std::fwrite(data, 1, size, f);
    std::fclose(f);
  } else {
    return 0;
  }
  (void)unpack_package(zip, into);
  for (const auto& e : fs::directory_iterator(work.path)) {
    if (e.path() != zip && e.path() != into) std::abort();  // written beside the folder
  }
  std::error_code ec;
  if (fs::exists(into, ec)) {
    for (const auto& e : fs::recursive_directory_iterator(into)) {
      if (e.is_symlink()) std::abort();
    }
  }
  fs::remove_all(into, ec);
  return 0;
}
