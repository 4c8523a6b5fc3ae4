/*
 * Walks a ZIP's entries once and gathers a manifest: counts, top-level names, property flags,
 * Android version and model. inspect_pack opens a file and inspect_in_memory a nested ZIP held in
 * a string; both try to read the stored names from the central directory and pass the archive to
 * inspect_archive. Outer and nested archives draw on one Budgets object, so nesting grants no
 * extra reading. Version and model are each settled after the walk, from cfg.json first, then
 * property text, then the nested pack; the version alone can also come from entry names.
 */
#include "commands/real_profile/pack_reader.hpp"

#include "commands/real_profile/v2_param_meta.hpp"
#include "commands/real_profile/zip_central_names.hpp"
#include "db/path_text.hpp"
#include "db/text_trim.hpp"

#include <zip.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <system_error>

namespace vornale {

namespace fs = std::filesystem;

namespace {

constexpr const char* TOO_MANY_PREFIX = "包内条目过多（";
constexpr const char* TOO_MANY_SUFFIX = "),已拒绝";
constexpr const char* UNSAFE_PREFIX = "包内含不安全路径条目:";
constexpr const char* UNSAFE_SUFFIX = ",已拒绝";
constexpr const char* PROPERTY_WORDS[] = {"props", "fingerprint", "build", "model", "config", "info"};

// zip_discard closes the handle without writing anything back, so an inspection leaves the pack
// unchanged.
struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;
using ZipFilePtr = std::unique_ptr<zip_file_t, ZipFileCloser>;

// The message belongs to the error object, so it is copied before zip_error_fini releases it.
std::string code_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  std::string text = zip_error_strerror(&e);
  zip_error_fini(&e);
  return text;
}

// Changes ASCII letters only; bytes of multi-byte UTF-8 characters and the length stay as they
// were.
std::string lowered(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view suffix) {
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

bool is_valid_utf8(const std::string& s) { return utf8_lossy(s) == s; }

// Reads at most n bytes; the number read, or -1 on a read error.
std::int64_t read_up_to(zip_file_t* f, std::string& out, std::uint64_t n) {
  // The whole buffer is allocated up front, so callers must bound n by a budget first. An entry
  // that ends early shortens out, which is why they compare the result with the size they
  // expected.
  out.assign(static_cast<std::size_t>(n), '\0');
  std::uint64_t got = 0;
  while (got < n) {
    const zip_int64_t r = zip_fread(f, out.data() + got, n - got);
    if (r < 0) return -1;
    if (r == 0) break;
    got += static_cast<std::uint64_t>(r);
  }
  out.resize(static_cast<std::size_t>(got));
  return static_cast<std::int64_t>(got);
}

std::optional<std::int64_t> version_in_range(std::string_view text) {
  auto v = parse_decimal(text);
  if (v && *v >= 9 && *v <= 99) return v;
  return std::nullopt;
}

// The text after the last "=" or ":", trimmed and unquoted; none when that leaves nothing.
std::optional<std::string> prop_line_value(std::string_view line) {
  const auto sep = line.find_last_of("=:");
  // Trimmed here and again after the quotes go, since blanks can sit on either side of them. The
  // line "android_version": " 13 " is cut at its last colon and ends as 13; a line without a
  // separator is used whole.
  std::string_view v = trim_unicode_space(sep == std::string_view::npos ? line : line.substr(sep + 1));
  while (!v.empty() && v.front() == '"') v.remove_prefix(1);
  while (!v.empty() && v.back() == '"') v.remove_suffix(1);
  v = trim_unicode_space(v);
  if (v.empty()) return std::nullopt;
  return std::string(v);
}

// Passed by reference through both levels. Reads are charged by the size asked for, even when they
// fail or come up short.
struct Budgets {
  std::uint64_t text = PACK_TEXT_BUDGET;
  std::uint64_t inner = PACK_INNER_BUDGET;
};

struct Archive {
  ZipPtr zip;
  std::optional<std::vector<std::string>> raw_names;  // stored names, when the directory could be read
};

// Declared ahead because the two functions call each other. The nested call passes look_for_inner
// as false, so the recursion ends one level down.
Result<PackManifest> inspect_archive(Archive& archive, Budgets& budgets, bool look_for_inner);

Result<PackManifest> inspect_in_memory(const std::string& bytes, Budgets& budgets) {
  zip_error_t err;
  zip_error_init(&err);
  // The 0 means the source neither copies nor frees the bytes, so the string must stay unchanged
  // until the archive is closed. The caller's buffer is not touched before this function returns.
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (!src) return fail(PACK_NOT_ZIP + std::string(zip_error_strerror(&err)));
  Archive archive;
  archive.zip.reset(zip_open_from_source(src, ZIP_RDONLY, &err));
  if (!archive.zip) {
    // A failed open leaves the source with the caller; after a successful one the archive owns it.
    zip_source_free(src);
    std::string text = zip_error_strerror(&err);
    zip_error_fini(&err);
    return fail(PACK_NOT_ZIP + text);
  }
  zip_error_fini(&err);
  const std::uint64_t count = static_cast<std::uint64_t>(zip_get_num_entries(archive.zip.get(), 0));
  if (count <= PACK_MAX_ENTRIES) {
    const ReadAt read_at = [&](std::uint64_t off, void* out, std::size_t n) {
      // Comparing with the remaining length avoids off + n, which could wrap around.
      if (off > bytes.size() || n > bytes.size() - off) return false;
      std::copy_n(bytes.data() + off, n, static_cast<char*>(out));
      return true;
    };
    archive.raw_names = zip_central_names(read_at, bytes.size(), count);
  }
  return inspect_archive(archive, budgets, /*look_for_inner=*/false);
}

Result<PackManifest> inspect_archive(Archive& archive, Budgets& budgets, bool look_for_inner) {
  zip_t* za = archive.zip.get();
  const std::uint64_t count = static_cast<std::uint64_t>(zip_get_num_entries(za, 0));
  // Refused before any entry is opened, so the count bounds the work of the loop below.
  if (count > PACK_MAX_ENTRIES) return fail(TOO_MANY_PREFIX + std::to_string(count) + TOO_MANY_SUFFIX);

  PackManifest m;
  m.entries = static_cast<std::int64_t>(count);
  std::vector<std::string> names;
  std::string props_text;
  std::optional<PackManifest> inner;
  PackFindings cfg;
  std::string data;
  for (std::uint64_t i = 0; i < count; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    const char* name_p = zip_get_name(za, i, 0);
    ZipFilePtr file(zip_fopen_index(za, i, 0));
    if (!name_p || !file || zip_stat_index(za, i, 0, &st) != 0) return fail(zip_error_strerror(zip_get_error(za)));
    const std::string name(name_p);
    // An entry without a known size counts as 0: nothing is read from it and it adds nothing to
    // the total.
    const std::uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    // zip_get_name returns a C string, which ends at the first NUL, so only the stored name can
    // show one. Both lists must follow the same entry order for the index to match.
    if (archive.raw_names && (*archive.raw_names)[i].find('\0') != std::string::npos) {
      return fail(UNSAFE_PREFIX + utf8_lossy((*archive.raw_names)[i]) + UNSAFE_SUFFIX);
    }
    if (!is_safe_entry_name(name)) return fail(UNSAFE_PREFIX + name + UNSAFE_SUFFIX);

    // Adds up the declared sizes, not bytes actually unpacked. The test comes before the addition,
    // so the sum stops at the maximum instead of wrapping.
    m.unpacked_bytes = size > std::numeric_limits<std::uint64_t>::max() - m.unpacked_bytes
                           ? std::numeric_limits<std::uint64_t>::max()
                           : m.unpacked_bytes + size;
    std::string normal = name;
    std::replace(normal.begin(), normal.end(), '\\', '/');
    const std::string l = lowered(normal);
    if (l.find("props") != std::string::npos || l.find("fingerprint") != std::string::npos) m.has_props = true;
    if (l.find("fingerprint") != std::string::npos) m.has_fingerprint = true;
    // Without a "/" find gives npos and the whole name is taken: "a/b.txt" gives "a", "c.txt"
    // gives "c.txt". Distinct names are kept in archive order until the list is full.
    const std::string first = normal.substr(0, normal.find('/'));
    if (!first.empty() && m.top_level.size() < PACK_TOP_LEVEL_MAX &&
        std::find(m.top_level.begin(), m.top_level.end(), first) == m.top_level.end()) {
      m.top_level.push_back(first);
    }
    // Folder entries are recorded too, before they are skipped below, so a version in a folder's
    // own name can be found.
    names.push_back(l);
    if (ends_with(name, "/") || ends_with(name, "\\")) continue;

    // The first nested ZIP that passes inspection is used; one that fails leaves inner empty, so
    // the next is tried with what remains. After a 40000000-byte entry the budget is 27108864, so
    // one of 30000000 bytes is not opened as an archive.
    if (look_for_inner && !inner && ends_with(l, ".zip") && size >= 1 && size <= budgets.inner) {
      const std::int64_t got = read_up_to(file.get(), data, size);
      budgets.inner -= size;  // never less than what was read
      if (got >= 0 && static_cast<std::uint64_t>(got) == size) {
        // A failure inside the nested archive is dropped, and the outer inspection goes on without
        // it.
        if (auto r = inspect_in_memory(data, budgets); r) inner = std::move(*r);
      }
      data.clear();
      continue;
    }
    const std::string last = l.substr(l.rfind('/') == std::string::npos ? 0 : l.rfind('/') + 1);
    if (last == "cfg.json") {
      // The first cfg.json that yields a version or a model ends the search, so values from two
      // such files are never mixed. It must fit the budget whole, because a cut JSON text would
      // not parse.
      if (!cfg.version && !cfg.model && size >= 1 && size <= std::min(budgets.text, PACK_TEXT_READ_MAX)) {
        const std::int64_t got = read_up_to(file.get(), data, size);
        budgets.text -= size;
        if (got >= 0 && static_cast<std::uint64_t>(got) == size && is_valid_utf8(data)) cfg = read_cfg_json(data);
      }
      continue;
    }
    // The words are looked for in the whole path, so a file inside a folder named "config" is read
    // as well.
    const bool property = std::any_of(std::begin(PROPERTY_WORDS), std::end(PROPERTY_WORDS),
                                      [&](const char* w) { return l.find(w) != std::string::npos; });
    if (!property || budgets.text == 0) continue;
    // Unlike cfg.json, property text may be cut short, since it is scanned line by line. A
    // 1000000-byte entry is read for 262144 bytes and leaves 3932160 of a full budget.
    const std::uint64_t ask = std::min({size, budgets.text, PACK_TEXT_READ_MAX});
    const std::int64_t got = read_up_to(file.get(), data, ask);
    budgets.text -= ask;
    if (got >= 0) {
      const std::string text = utf8_lossy(data);
      // Neither of these file names contains "props" or "fingerprint", so the name test above
      // would not have set the flag.
      if (ends_with(l, "device_info.json") || ends_with(l, "build.prop")) m.has_props = true;
      if (lowered(text).find("fingerprint") != std::string::npos) m.has_fingerprint = true;
      props_text += text;
    }
    // Keeps the last line of one entry from running into the first line of the next.
    props_text += "\n";
  }

  const PackFindings props = scan_props_text(props_text);
  // Version and model fall back separately, so one may come from cfg.json and the other from
  // property text.
  m.android_ver = cfg.version ? cfg.version : props.version;
  if (!m.android_ver && inner) m.android_ver = inner->android_ver;
  // Names are the weakest evidence and come last. A nested pack's version, even one taken from its
  // own entry names, goes before the outer names.
  if (!m.android_ver) m.android_ver = version_from_entry_names(names);
  m.model = cfg.model ? cfg.model : props.model;
  if (!m.model && inner) m.model = inner->model;
  // Counts then describe the nested pack, not its wrapper: 2 outer entries around a pack of 300
  // report 300. The flags are joined, so evidence at either level is enough.
  if (inner) {
    m.entries = inner->entries;
    m.top_level = inner->top_level;
    m.unpacked_bytes = inner->unpacked_bytes;
    m.has_props = m.has_props || inner->has_props;
    m.has_fingerprint = m.has_fingerprint || inner->has_fingerprint;
  }
  return m;
}

}  // namespace

OrderedJson pack_manifest_json(const PackManifest& m) {
  // Keys keep the order of these assignments, so moving one changes the written text.
  OrderedJson out = OrderedJson::object();
  out["entries"] = m.entries;
  out["topLevel"] = m.top_level;
  // The total can reach the unsigned 64-bit maximum, so it is capped before the conversion to
  // signed.
  out["unpackedBytes"] = static_cast<std::int64_t>(
      std::min<std::uint64_t>(m.unpacked_bytes, static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())));
  out["hasProps"] = m.has_props;
  out["hasFingerprint"] = m.has_fingerprint;
  // An unknown model or version is written as null, so both keys are present in each record.
  out["model"] = m.model ? OrderedJson(*m.model) : OrderedJson(nullptr);
  out["androidVer"] = m.android_ver ? OrderedJson(*m.android_ver) : OrderedJson(nullptr);
  return out;
}

Result<PackManifest> inspect_pack(const fs::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail(PACK_OPEN_FAILED + std::error_code(errno, std::system_category()).message());
  struct stat st {};
  const std::uint64_t size = ::fstat(fd, &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // zip_fdopen takes over fd, so the stored names are read through a second descriptor. If dup
  // fails, that step is skipped and the inspection goes on.
  const int raw_fd = ::dup(fd);
  struct RawFd {
    int fd;
    ~RawFd() {
      if (fd >= 0) ::close(fd);
    }
  } raw{raw_fd};
  if (size == 0) {  // the reader would take an empty file for an empty archive
    ::close(fd);
    return fail(PACK_NOT_ZIP + code_text(ZIP_ER_NOZIP));
  }
  int code = 0;
  Archive archive;
  // On success the archive owns fd and closes it; on failure fd is still ours, hence the close
  // below.
  archive.zip.reset(zip_fdopen(fd, 0, &code));
  if (!archive.zip) {
    ::close(fd);
    return fail(PACK_NOT_ZIP + code_text(code));
  }
  const std::uint64_t count = static_cast<std::uint64_t>(zip_get_num_entries(archive.zip.get(), 0));
  if (count <= PACK_MAX_ENTRIES && raw.fd >= 0) {
    const ReadAt read_at = [&](std::uint64_t off, void* out, std::size_t n) {
      std::size_t done = 0;
      while (done < n) {
        // Duplicated descriptors share one file position. pread takes its own offset and leaves
        // that position alone, so the archive's reads are not disturbed.
        const ssize_t r = ::pread(raw.fd, static_cast<char*>(out) + done, n - done, static_cast<off_t>(off + done));
        if (r < 0 && errno == EINTR) continue;
        // End of file before n bytes counts as failure, so a reader never gets a partly filled
        // buffer as complete.
        if (r <= 0) return false;
        done += static_cast<std::size_t>(r);
      }
      return true;
    };
    archive.raw_names = zip_central_names(read_at, size, count);
  }
  Budgets budgets;
  return inspect_archive(archive, budgets, /*look_for_inner=*/true);
}

PackFindings scan_props_text(std::string_view text) {
  PackFindings found;
  std::size_t start = 0;
  // Stops once both values are found, and the first usable line wins for each. With
  // "ro.build.version.release=8" followed by "android_version=13", the 8 is out of range and
  // leaves the version open, so 13 is taken.
  while (start <= text.size() && !(found.version && found.model)) {
    const auto end = text.find('\n', start);
    const std::string_view raw = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    const std::string_view line = trim_unicode_space(raw);
    const std::string match = lowered(line);
    if (!found.version &&
        (match.find("ro.build.version.release") != std::string::npos || match.find("android_version") != std::string::npos)) {
      if (auto v = prop_line_value(line)) found.version = version_in_range(*v);
    }
    if (!found.model && match.find("ro.product.model") != std::string::npos) found.model = prop_line_value(line);
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return found;
}

PackFindings read_cfg_json(std::string_view text) {
  PackFindings found;
  const Json cfg = Json::parse(text, nullptr, /*allow_exceptions=*/false);
  // Text that does not parse comes back as a discarded value, which is not an object either, so it
  // ends here with nothing found.
  if (!cfg.is_object()) return found;
  if (auto v = cfg.find("android_version"); v != cfg.end()) {
    if (v->is_number_integer()) {
      // Unsigned values above 99 become 0 before the signed conversion and then fail the range
      // test. A fraction such as 13.0 is not an integer and is ignored.
      const bool in_range = v->is_number_unsigned() ? v->get<std::uint64_t>() <= 99 : true;
      const std::int64_t n = in_range ? v->get<std::int64_t>() : 0;
      if (n >= 9 && n <= 99) found.version = n;
    } else if (v->is_string()) {
      found.version = version_in_range(trim_unicode_space(v->get_ref<const std::string&>()));
    }
  }
  if (auto m = cfg.find("model"); m != cfg.end() && m->is_string()) {
    const std::string_view model = trim_unicode_space(m->get_ref<const std::string&>());
    // A blank model counts as absent, so the later sources can still supply one.
    if (!model.empty()) found.model = std::string(model);
  }
  return found;
}

// Expects lower-case names, as inspect_archive collects them. Names go in archive order, and the
// first match ends the search.
std::optional<std::int64_t> version_from_entry_names(const std::vector<std::string>& names) {
  for (const auto& name : names) {
    // For "android13", "and" is followed by "r" and has no digits, the next two prefixes do not
    // occur, and "android" gives 13. Only the first place where each prefix occurs is tried.
    for (const char* prefix : {"and", "android_", "android-", "android"}) {
      const auto at = name.find(prefix);
      if (at == std::string::npos) continue;
      std::size_t p = at + std::string_view(prefix).size();
      std::size_t digits = 0;
      while (p + digits < name.size() && name[p + digits] >= '0' && name[p + digits] <= '9') ++digits;
      // The whole run of digits is counted, so "android130" is rejected instead of being read as
      // 13.
      if (digits != 2) continue;
      const int v = (name[p] - '0') * 10 + (name[p + 1] - '0');
      if (v >= 9 && v <= 99) return v;
    }
  }
  return std::nullopt;
}

bool is_safe_entry_name(std::string_view name) {
  if (name.find('\0') != std::string_view::npos) return false;
  std::string normal(name);
  std::replace(normal.begin(), normal.end(), '\\', '/');
  if (!normal.empty() && normal.front() == '/') return false;
  // Depth below the root after each part; empty parts and "." leave it alone. "a/../b" goes 1, 0,
  // 1 and passes, while "a/../../b" goes 1, 0, -1 and is refused, even if later parts would lead
  // back in.
  std::int64_t depth = 0;
  std::size_t start = 0;
  while (start <= normal.size()) {
    const auto end = normal.find('/', start);
    const std::string_view part =
        std::string_view(normal).substr(start, end == std::string::npos ? std::string::npos : end - start);
    if (part == "..") {
      if (--depth < 0) return false;
    } else if (!part.empty() && part != ".") {
      ++depth;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return true;
}

}  // namespace vornale
