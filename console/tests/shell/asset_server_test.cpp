/*
 * Checks how a request path becomes a served file: the path is percent-decoded, looked up in a
 * hashed table of brotli-compressed assets with fallbacks down to the start page, then
 * decompressed and given a content type. Most tests use a small table built here, so keys and
 * contents are known; one test reads the table embedded in the program. The content type and
 * percent helpers are also tested directly.
 */
#include "shell/asset_server.hpp"
#include "shell/content_type.hpp"
#include "shell/percent.hpp"

#include <brotli/encode.h>
#include <gtest/gtest.h>

#include <array>
#include <deque>
#include <vector>

namespace vornale {
namespace {

using Files = std::vector<std::pair<std::string, std::string>>;

// A hand-made table placed the same way as the generated one.
class TestTable {
 public:
  explicit TestTable(Files files, bool corrupt_index = false) {
    for (auto& [key, raw] : files) {
      keys_.push_back(key);
      sizes_.push_back(raw.size());
      data_.push_back(compress(raw));
      if (corrupt_index && key == "/index.html") data_.back() = "not brotli";
    }
    // Tries seeds until every key has a slot of its own, as a lookup probes a single slot. An
    // empty key marks a free slot, and a clash throws the whole layout away before the next seed.
    // The search cannot end with more than 32 files or with a repeated key.
    for (seed_ = 0;; ++seed_) {
      slots_.assign(SLOTS, AssetEntry{});
      bool clash = false;
      for (std::size_t i = 0; i < keys_.size() && !clash; ++i) {
        // The mask stands in for a modulo, which requires SLOTS to be a power of two.
        auto& slot = slots_[asset_slot_hash(seed_, keys_[i]) & (SLOTS - 1)];
        clash = !slot.key.empty();
        slot = AssetEntry{keys_[i], data_[i], sizes_[i]};
      }
      if (!clash) break;
    }
    table_ = AssetTable{slots_, seed_, {}, {}};
  }
  // The entries view strings owned by this object, so a copy would point into the original. This
  // also rules out moving; sample() can still return by value because the object is built directly
  // in the caller's variable.
  TestTable(const TestTable&) = delete;
  const AssetTable& table() const { return table_; }

  static std::string compress(const std::string& raw) {
    // Brotli reads this as the room available and overwrites it with the length written, which the
    // resize below then uses.
    std::size_t size = BrotliEncoderMaxCompressedSize(raw.size()) + 16;
    std::string out(size, '\0');
    BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, raw.size(),
                          reinterpret_cast<const std::uint8_t*>(raw.data()), &size,
                          reinterpret_cast<std::uint8_t*>(out.data()));
    out.resize(size);
    return out;
  }

 private:
  static constexpr std::size_t SLOTS = 32;
  std::deque<std::string> keys_, data_;  // stable addresses for the views
  std::vector<std::size_t> sizes_;
  std::vector<AssetEntry> slots_;
  std::uint32_t seed_ = 0;
  AssetTable table_;
};

// The length is given because the data starts with a zero byte, where a plain C string would end.
const std::string ICON("\x00\x00\x01\x00\x01\x00", 6);

TestTable sample() {
  return TestTable(Files{{"/index.html", "<!doctype html><p>start</p>"},
                    {"/favicon.ico", ICON},
                    {"/about.html", "<p>about</p>"},
                    {"/docs/index.html", "<p>docs</p>"},
                    {"/assets/app-1a2b.js", "console.log(1)"},
                    {"/assets/app-1a2b.css", "p{}"},
                    {"/assets/logo.webp", "RIFF0000WEBPVP8 "},
                    {"/assets/bg.png", "\x89PNG\r\n\x1a\n...."},
                    {"/assets/404.svg", "<svg/>"},
                    {"/hello world.txt", "spaced"}});
}

TEST(AssetServer, FallbackOrderAndContentTypes) {
  const TestTable t = sample();
  struct Case {
    const char* request;
    const char* key;
    const char* type;
  };
  const Case CASES[] = {
      {"/", "/index.html", "text/html"},
      {"", "/index.html", "text/html"},
      {"/index.html", "/index.html", "text/html"},
      {"/favicon.ico", "/favicon.ico", "image/vnd.microsoft.icon"},
      {"/about", "/about.html", "text/html"},
      {"/about/", "/about.html", "text/html"},
      {"/docs", "/docs/index.html", "text/html"},
      {"/assets/app-1a2b.js", "/assets/app-1a2b.js", "text/javascript"},
      {"/assets/app-1a2b.css", "/assets/app-1a2b.css", "text/css"},
      {"/assets/logo.webp", "/assets/logo.webp", "image/webp"},
      {"/assets/bg.png", "/assets/bg.png", "image/png"},
      {"/assets/404.svg", "/assets/404.svg", "image/svg+xml"},
      {"/assets/missing-9z9z.js", "/index.html", "text/html"},  // a script not in the table: the start page
      {"/hello%20world.txt", "/hello world.txt", "text/plain"},
  };
  for (const auto& c : CASES) {
    SCOPED_TRACE(c.request);
    auto served = serve_asset(t.table(), c.request);
    // Stops here on failure, since the lines below read the served value.
    ASSERT_TRUE(served.ok()) << served.error();
    EXPECT_EQ(served->key, c.key);
    EXPECT_EQ(served->content_type, c.type);
  }
  EXPECT_EQ(serve_asset(t.table(), "/favicon.ico")->bytes, ICON);
  EXPECT_EQ(serve_asset(t.table(), "/about")->bytes, "<p>about</p>");
}

// The start page is the last fallback, so a request fails only when that page is absent or cannot
// be decompressed. The message names the requested path without its leading slash, and "/" is
// reported as index.html.
TEST(AssetServer, MissingIndexAndCorruptDataAreNotFound) {
  const TestTable no_index(Files{{"/a.js", "x"}});
  auto r = serve_asset(no_index.table(), "/b.js");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "asset not found: b.js");

  const TestTable corrupt(Files{{"/index.html", "x"}}, /*corrupt_index=*/true);
  r = serve_asset(corrupt.table(), "/");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "asset not found: index.html");
}

TEST(AssetTable, LookupComparesTheKey) {
  const TestTable t = sample();
  EXPECT_NE(t.table().find("/about.html"), nullptr);
  EXPECT_EQ(t.table().find("/about.htm"), nullptr);
  // Free slots have an empty key too, so comparing keys alone could return a vacant entry for this
  // lookup.
  EXPECT_EQ(t.table().find(""), nullptr);
  // Every 1-character key lands in some slot; none may hand out another key's data.
  for (int c = 0; c < 256; ++c) {
    const std::string key(1, static_cast<char>(c));
    const AssetEntry* e = t.table().find(key);
    EXPECT_TRUE(e == nullptr || e->key == key);
  }
}

TEST(AssetServer, GeneratedTableHoldsTheInterface) {
  const AssetTable& table = embedded_assets();
  auto index = serve_asset(table, "/");
  ASSERT_TRUE(index.ok());
  EXPECT_EQ(index->content_type, "text/html");
  EXPECT_NE(index->bytes.find("<div id=\"app\">"), std::string::npos);
  auto icon = serve_asset(table, "/favicon.ico");
  ASSERT_TRUE(icon.ok());
  EXPECT_EQ(icon->key, "/favicon.ico");
  EXPECT_EQ(icon->content_type, "image/vnd.microsoft.icon");
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(table.script_digests.empty());
  for (std::string_view d : table.script_digests) {
    // 8 characters of opening quote and prefix, 44 of base64 for a 32-byte SHA-256 digest, and the
    // closing quote make 53.
    EXPECT_EQ(d.size(), 53u);
    EXPECT_EQ(d.substr(0, 8), "'sha256-");
    EXPECT_EQ(d.back(), '\'');
  }
  EXPECT_TRUE(table.inline_script_digests.empty());
}

// The content is consulted when the path has no known extension. The WEBP mark sits at bytes 8 to
// 11, so at least 12 bytes are needed. The last case shows that the extension is enough by itself,
// in upper case and with an empty body.
TEST(ContentType, SniffsWithoutExtension) {
  EXPECT_EQ(content_type_for("/x", "\x89PNG\r\n\x1a\nabc"), "image/png");
  EXPECT_EQ(content_type_for("/x", "<!doctype html>"), "text/html");
  EXPECT_EQ(content_type_for("/x", "random"), "application/octet-stream");
  for (const char* short_riff : {"RIFF", "RIFFab", "RIFFabcdWEB"})  // too short to hold the form type
    EXPECT_EQ(content_type_for("/x", short_riff), "application/octet-stream");
  EXPECT_EQ(content_type_for("/x", "RIFFabcdWEBP"), "image/webp");
  EXPECT_EQ(content_type_for("/X.PNG", ""), "image/png");
}

TEST(Percent, DecodeAndEncode) {
  EXPECT_EQ(percent_decode("/a%20b%2Fc"), "/a b/c");
  // Malformed or cut-off escapes stay as they are instead of failing the whole path.
  EXPECT_EQ(percent_decode("%zz%2"), "%zz%2");
  EXPECT_EQ(percent_decode("%e4%bd%a0"), "你");
  // Slashes are kept as separators, and a non-ASCII character becomes one escape per UTF-8 byte.
  EXPECT_EQ(percent_encode_path("/a b/你"), "/a%20b/%E4%BD%A0");
}

}  // namespace
}  // namespace vornale
