#pragma once
// Model packs written by the tests with libzip: named entries with their bytes, stored or deflated, and
// byte patches for archives that lie about an entry's size.
#include <zip.h>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace vornale::test {

struct ZipEntry {
  std::string name;
  std::string data;
  bool stored = false;
};

inline std::string make_zip(const std::vector<ZipEntry>& entries) {
  const auto path = std::filesystem::temp_directory_path() / ("vornale-zip-" + std::to_string(::getpid()) + ".zip");
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries) {
    zip_source_t* s = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
    const zip_int64_t i = zip_file_add(z, e.name.c_str(), s, ZIP_FL_ENC_RAW);
    if (i < 0) throw std::runtime_error(zip_strerror(z));
    // The fastest level: the fixtures care about sizes and names, not about a small archive.
    zip_set_file_compression(z, static_cast<zip_uint64_t>(i), e.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 1);
  }
  if (zip_close(z) != 0) throw std::runtime_error("zip_close failed");
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  std::filesystem::remove(path);
  return std::move(out).str();
}

// Sets the uncompressed size of every local and central header to `size` (archives without ZIP64 fields).
inline void patch_uncompressed_sizes(std::string& zip, std::uint32_t size) {
  const auto put = [&](std::size_t at) {
    for (int k = 0; k < 4; ++k) zip[at + k] = static_cast<char>((size >> (8 * k)) & 0xff);
  };
  for (std::size_t at = 0; (at = zip.find("PK\x03\x04", at)) != std::string::npos; at += 4) put(at + 22);
  for (std::size_t at = 0; (at = zip.find("PK\x01\x02", at)) != std::string::npos; at += 4) put(at + 24);
}

// A pack of exactly `total` bytes: display.json plus one stored padding entry.
inline std::string zip_of_size(const std::string& display_json, std::size_t total) {
  const std::string probe = make_zip({{"display.json", display_json, true}, {"pad.bin", std::string(1000, 'p'), true}});
  const std::size_t overhead = probe.size() - 1000;
  return make_zip({{"display.json", display_json, true}, {"pad.bin", std::string(total - overhead, 'p'), true}});
}

}  // namespace vornale::test
