#pragma once
// Answers the web view's requests for the application's own pages from the embedded table: the fall-back
// order ends at index.html, so a mistyped path shows the interface instead of an error.
#include "shell/asset_table.hpp"
#include "support/result.hpp"

#include <string>
#include <string_view>

namespace vornale {

inline constexpr std::string_view ASSET_NOT_FOUND_PREFIX = "asset not found: ";

struct ServedAsset {
  std::string key;                // the table key finally served ("/index.html")
  std::string bytes;              // decompressed
  std::string_view content_type;  // static text
};

// request_path is the URL path as the web view sent it (still percent-escaped, leading "/").
Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path);

// Decompresses one brotli stream in full; it must come to exactly `size` bytes.
Result<std::string> brotli_decompress(std::string_view compressed, std::size_t size);

}  // namespace vornale
