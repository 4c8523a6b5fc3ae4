/*
 * Finds display.json inside a zip held in memory and returns its unpacked bytes. Entries are
 * visited in archive order, each name is checked before it is matched, and the first match decides
 * the result. Entry count and unpacked size are both limited, and nothing is written to disk.
 */
#include "commands/model_display/pack_zip.hpp"

#include <zip.h>

#include <cctype>
#include <memory>

namespace vornale {

// Refuses names with a NUL, absolute paths, drive prefixes such as "C:", and paths that climb
// above their root. Both slash kinds separate parts, and depth is tested after every part:
// "a/../b" goes 1, 0, 1 and passes, while "a/../../b" reaches -1 and is refused.
bool is_unsafe_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return true;
  if (!name.empty() && (name.front() == '/' || name.front() == '\\')) return true;
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) return true;
  long depth = 0;
  std::size_t start = 0;
  while (start <= name.size()) {
    const auto sep = name.find_first_of("/\\", start);
    const std::string_view part = name.substr(start, (sep == std::string_view::npos ? name.size() : sep) - start);
    if (part == "..") {
      if (--depth < 0) return true;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (sep == std::string_view::npos) break;
    start = sep + 1;
  }
  return false;
}

namespace {

// Discarding closes the archive without writing changes back, and it also frees the source the
// archive took over.
struct ArchiveCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct FileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// Compares only the end of the name, ignoring ASCII case, so "Phone\Display.JSON" matches in any
// folder.
bool matches_display_json(std::string name) {
  for (char& c : name) {
    if (c == '\\') c = '/';
    else if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  static const std::string tail = "display.json";
  return name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

Result<std::string> read_pack_display_json(std::string_view zip_bytes) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 leaves the buffer with the caller; libzip reads it in place, so zip_bytes must outlive
  // the archive.
  zip_source_t* src = zip_source_buffer_create(zip_bytes.data(), zip_bytes.size(), 0, &err);
  if (!src) {
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return fail("盒子返回的不是有效机型包（zip 解析失败）:" + text);
  }
  std::unique_ptr<zip_t, ArchiveCloser> archive(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!archive) {
    // The archive owns the source only once opening succeeds, so a failed open has to free it
    // here.
    zip_source_free(src);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return fail("盒子返回的不是有效机型包（zip 解析失败）:" + text);
  }
  zip_error_fini(&err);
  const zip_int64_t count = zip_get_num_entries(archive.get(), 0);
  if (count > static_cast<zip_int64_t>(PACK_MAX_ENTRIES)) {
    return fail("机型包内条目过多（" + std::to_string(count) + "），已拒绝");
  }
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    std::unique_ptr<zip_file_t, FileCloser> entry(zip_fopen_index(archive.get(), index, 0));
    if (!entry) return fail(zip_strerror(archive.get()));
    const char* raw = zip_get_name(archive.get(), index, ZIP_FL_ENC_RAW);
    const std::string name = raw ? raw : "";
    if (is_unsafe_entry_name(name)) return fail("机型包含不安全路径条目:" + name + ",已拒绝");
    if (!matches_display_json(name)) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(archive.get(), index, 0, &st) != 0) return fail(zip_strerror(archive.get()));
    // An entry without a stated size counts as 0, so it is refused as soon as it yields a byte.
    const std::uint64_t stated = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    if (stated > DISPLAY_JSON_MAX) {
      return fail("机型包里的 display.json 过大（" + std::to_string(stated) + " 字节），已拒绝");
    }
    // Read no further than the stated size plus one byte: an entry that inflates past its header is refused.
    std::string bytes(static_cast<std::size_t>(stated) + 1, '\0');
    std::size_t got = 0;
    // zip_fread may return less than asked, so reading goes on until the end of the entry or a
    // full buffer.
    while (got < bytes.size()) {
      const zip_int64_t n = zip_fread(entry.get(), bytes.data() + got, bytes.size() - got);
      if (n < 0) return fail(std::string("读取机型包里的 display.json 失败:") + zip_file_strerror(entry.get()));
      if (n == 0) break;
      got += static_cast<std::size_t>(n);
    }
    if (got > stated) {
      return fail("读取机型包里的 display.json 失败:条目解压后超过声明的 " + std::to_string(stated) + " 字节");
    }
    // An entry may end before its stated size; the unused tail of zero bytes is dropped.
    bytes.resize(got);
    return bytes;
  }
  return fail("机型包里没有 display.json（旧包或自采包可能缺屏幕参数）");
}

}  // namespace vornale
