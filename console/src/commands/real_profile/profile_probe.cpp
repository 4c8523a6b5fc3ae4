/*
 * Describes picked files without importing them. profile_probe fills one entry per path, sending
 * names that end in zip through inspect_pack and the rest through read_text_file. A failure goes
 * into that entry's error field, so one bad file does not stop the others. read_text_file keeps
 * three outcomes apart: an error, an empty optional for content it will not show as text, and the
 * text itself.
 */
#include "commands/real_profile/profile_probe.hpp"

#include "commands/real_profile/content_digest.hpp"
#include "commands/real_profile/pack_reader.hpp"
#include "db/path_text.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vornale {

namespace fs = std::filesystem;

Result<std::optional<std::string>> read_text_file(const fs::path& path) {
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return fail(ec.message());
  if (size > TEXT_FILE_MAX_BYTES) return std::optional<std::string>();
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::error_code(errno, std::system_category()).message());
  // Never more than the limit and one byte, even if the file grew since its size was taken.
  std::string text;
  char chunk[65536];
  // At exactly 8388608 bytes, 128 full chunks, the loop runs once more: that read either meets the
  // end of the file or shows it is too large.
  while (text.size() <= TEXT_FILE_MAX_BYTES) {
    in.read(chunk, sizeof chunk);
    if (in.bad()) return fail(std::error_code(errno, std::system_category()).message());
    // The last read usually comes up short, which sets eof and fail but not bad, so its bytes are
    // appended before eof is checked.
    text.append(chunk, static_cast<std::size_t>(in.gcount()));
    if (in.eof()) break;
  }
  if (text.size() > TEXT_FILE_MAX_BYTES || utf8_lossy(text) != text) return std::optional<std::string>();
  return std::optional<std::string>(std::move(text));
}

// Trailing slashes go first, so "/a/b.zip//" gives "b.zip".
std::string last_component_text(const std::string& path) {
  std::string_view p(path);
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  const auto slash = p.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
  if (last == "/" || last == "." || last == "..") return {};
  return utf8_lossy(last);
}

OrderedJson profile_probe(const std::vector<std::string>& paths) {
  OrderedJson out = OrderedJson::array();
  for (const auto& path : paths) {
    const std::string file_name = last_component_text(path);
    OrderedJson e = OrderedJson::object();
    // All keys are set before any check, so an entry that ends early has the same keys in the same
    // order.
    e["path"] = path;
    e["fileName"] = file_name;
    e["ext"] = lower_extension(file_name);
    e["sizeBytes"] = 0;
    e["exists"] = false;
    e["text"] = nullptr;
    e["binary"] = false;
    e["packAndroidVer"] = 0;
    e["packModel"] = nullptr;
    e["manifest"] = nullptr;
    e["error"] = nullptr;
    std::error_code ec;
    if (!fs::is_regular_file(fs::path(path), ec)) {
      e["error"] = FILE_MISSING_TEXT;
      out.push_back(std::move(e));
      continue;
    }
    e["exists"] = true;
    const auto size = fs::file_size(fs::path(path), ec);
    if (ec) e["error"] = ec.message();
    else e["sizeBytes"] = static_cast<std::int64_t>(size);
    if (e["ext"] == "zip") {
      auto manifest = inspect_pack(path);
      if (!manifest) {
        e["error"] = manifest.error();
      } else {
        e["packAndroidVer"] = manifest->android_ver.value_or(0);
        e["packModel"] = manifest->model ? OrderedJson(*manifest->model) : OrderedJson(nullptr);
        e["manifest"] = pack_manifest_json(*manifest);
      }
    } else {
      auto text = read_text_file(path);
      if (!text) e["error"] = text.error();
      else if (!*text) e["binary"] = true;
      else e["text"] = std::move(**text);
    }
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace vornale
