#include "shell/asset_server.hpp"

#include "shell/content_type.hpp"
#include "shell/percent.hpp"

#include <brotli/decode.h>

#include <array>

namespace vornale {

Result<std::string> brotli_decompress(std::string_view compressed) {
  BrotliDecoderState* state = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (!state) return fail("out of memory");
  std::string out;
  std::array<std::uint8_t, 64 * 1024> buffer{};
  std::size_t available_in = compressed.size();
  const auto* next_in = reinterpret_cast<const std::uint8_t*>(compressed.data());
  BrotliDecoderResult result = BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT;
  while (result == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) {
    std::size_t available_out = buffer.size();
    std::uint8_t* next_out = buffer.data();
    result = BrotliDecoderDecompressStream(state, &available_in, &next_in, &available_out, &next_out, nullptr);
    out.append(reinterpret_cast<const char*>(buffer.data()), buffer.size() - available_out);
  }
  BrotliDecoderDestroyInstance(state);
  if (result != BROTLI_DECODER_RESULT_SUCCESS || available_in != 0) return fail("corrupt brotli stream");
  return out;
}

Result<ServedAsset> serve_asset(const AssetTable& table, std::string_view request_path) {
  std::string_view raw = request_path;
  if (!raw.empty() && raw.back() == '/') raw.remove_suffix(1);
  std::string path = percent_decode(raw);
  if (path.empty()) path = "index.html";
  else if (path.front() == '/') path.erase(0, 1);

  const std::string candidates[] = {"/" + path, "/" + path + ".html", "/" + path + "/index.html", "/index.html"};
  for (const std::string& key : candidates) {
    const AssetEntry* entry = table.find(key);
    if (!entry) continue;
    auto bytes = brotli_decompress(entry->data);
    // A damaged entry is answered like a missing one.
    if (!bytes) return fail(std::string(ASSET_NOT_FOUND_PREFIX) + path);
    ServedAsset served;
    served.key = key;
    served.content_type = content_type_for(key, *bytes);
    served.bytes = std::move(*bytes);
    return served;
  }
  return fail(std::string(ASSET_NOT_FOUND_PREFIX) + path);
}

}  // namespace vornale
