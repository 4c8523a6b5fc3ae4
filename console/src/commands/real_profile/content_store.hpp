#pragma once
// Files kept in the library's folders are named by the SHA-256 of their content. A copy is written under a
// temporary name in the target folder while it is digested, and takes its digest name only once complete, so
// a cut-short copy (full disk, crash) never sits under a digest name that later imports would reuse, and a
// source that changes meanwhile is named by what was actually stored.
#include "support/result.hpp"

#include <cstdint>
#include <filesystem>
#include <string>

namespace vornale {

struct StoredFile {
  std::string digest;           // SHA-256 of the stored bytes, 64 lowercase hex digits
  std::filesystem::path path;   // folder / digest + "." + extension
};

// Copies source into folder as <digest>.<extension>, reusing a file already there under that name. Failures:
// "打开文件失败:{}" when the source cannot be opened, a read error's text alone, or save_failed_prefix followed by
// the system's text when the copy cannot be written or named.
Result<StoredFile> store_by_digest(const std::filesystem::path& source, const std::filesystem::path& folder,
                                   const std::string& extension, const char* save_failed_prefix);

}  // namespace vornale
