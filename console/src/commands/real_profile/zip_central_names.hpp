#pragma once
// Entry names exactly as a ZIP archive's central directory stores them. The ZIP reader turns a NUL byte inside
// a name into a space, so a check for NUL bytes needs the stored bytes.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vornale {

// Reads n bytes at an offset into out; false when they are not all there.
using ReadAt = std::function<bool(std::uint64_t offset, void* out, std::size_t n)>;

// The names in central-directory order, or none when the directory cannot be found or read (ZIP64 included).
// Reads the directory in bounded chunks: a crafted size never makes one read larger.
std::optional<std::vector<std::string>> zip_central_names(const ReadAt& read_at, std::uint64_t archive_size,
                                                          std::uint64_t expected_entries);

}  // namespace vornale
