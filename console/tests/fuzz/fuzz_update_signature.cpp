// A release's minisign signature file as downloaded, checked against one package file. The input is a public key
// text, a NUL and the signature file's text, so that the seeds carry a key that verifies them; without the NUL the
// whole input goes to every reader.
#include "commands/updater/minisign_verify.hpp"

#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string_view>

using namespace vornale;

namespace {

// The file the seeds' signatures were made over.
constexpr std::string_view PACKAGE = "the package's bytes\n";

// The package file of this process, removed when it ends.
struct PackageFile {
  std::filesystem::path path =
      std::filesystem::temp_directory_path() / ("fuzz_update_signature." + std::to_string(getpid()) + ".zip");
  PackageFile() {
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
      std::fwrite(PACKAGE.data(), 1, PACKAGE.size(), f);
      std::fclose(f);
    }
  }
  ~PackageFile() {
    std::error_code ec;
    std::filesystem::remove(path, ec);
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static const PackageFile package;
  const std::string_view all(reinterpret_cast<const char*>(data), size);
  const auto cut = all.find('\0');
  const std::string_view key_text = all.substr(0, cut);
  const std::string_view sig_text = cut == std::string_view::npos ? all : all.substr(cut + 1);
  auto key = parse_minisign_pubkey_text(key_text);
  auto sig = parse_minisign_signature(sig_text);
  if (key && sig) (void)minisign_verify_file(package.path, *sig, *key);
  (void)parse_minisign_pubkey_base64(key_text);
  return 0;
}
