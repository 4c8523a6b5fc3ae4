/*
 * Maps a request path to a key of the embedded table, trying several spellings in order, and
 * returns the entry decompressed with its content type.
 */
#include "shell/asset_server.hpp"

#include "shell/content_type.hpp"
#include "shell/percent.hpp"

#include <brotli/decode.h>


namespace vornale {

Result<std::string> brotli_decompress(std::string_view compressed, std::size_t size) {
  // One call into a buffer of the known size: several times faster than feeding the stream in pieces.
  std::string out(size, '\0');
  std::size_t decoded = size;
  const auto result = BrotliDecoderDecompress(compressed.size(), reinterpret_cast<const std::uint8_t*>(compressed.data()),
                                              &decoded, reinterpret_cast<std::uint8_t*>(out.data()));
  // A stream longer than the buffer fails to decode; a shorter one decodes but leaves decoded
  // below size, so both are refused.
  if (result != BROTLI_DECODER_RESULT_SUCCESS || decoded != size) return fail("corrupt brotli stream");
  return out;
}

Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view raw = request_path;
  // Removes one slash at most, which turns "/" into the empty path and so into index.html.
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  // Example: "/docs/" becomes "docs" and is looked up as "/docs", "/docs.html", "/docs/index.html"
  // and finally "/index.html".
  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const std::string& key : candidates) {
    const AssetEntry* entry = table.find(key);
    if (!entry) continue;
    auto bytes = brotli_decompress(entry->data, entry->size);
    // A damaged entry is answered like a missing one.
    if (!bytes) return fail(std::string(ASSET_NOT_FOUND_PREFIX) + path);
    ServedAsset served;
    served.key = key;
    // Takes the bytes as well as the key, so it has to run before they are moved out below.
    served.content_type = content_type_for(key, *bytes);
    served.bytes = std::move(*bytes);
    return served;
  }
  // Reached only when the table lacks even "/index.html".
  return fail(std::string(ASSET_NOT_FOUND_PREFIX) + path);
}

}  // namespace vornale
