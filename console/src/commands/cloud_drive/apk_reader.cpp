/*
 * Opens an Android package and answers questions about its manifest and entries. ApkReader::open
 * takes one path for both shapes: if the outer ZIP has no AndroidManifest.xml, it finds the inner
 * package, unpacks it and continues with that archive in place of the outer one. It then lists the
 * names, parses the manifest, which must succeed, and the resource table, which may be absent.
 * attribute and read_entry work on what open stored, so a reader has to come from open.
 */
#include "commands/cloud_drive/apk_reader.hpp"

#include "support/strict_json.hpp"

#include <zip.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

namespace vornale {

namespace {

// These three limits count inflated bytes as read_index produces them, not the sizes the archive
// declares: 16, 128 and 4 MiB.
constexpr std::size_t MANIFEST_LIMIT = 16u << 20;
constexpr std::size_t TABLE_LIMIT = 128u << 20;
constexpr std::size_t BUNDLE_MANIFEST_LIMIT = 4u << 20;
// An inner package is written to a temporary file; a compressed entry inflating past this is refused.
constexpr std::uint64_t INNER_PACKAGE_LIMIT = 8ull << 30;

// The framework's ids of the manifest attributes the drive reads, for packages whose attribute names were stripped.
std::uint32_t framework_attribute_id(std::string_view name) {
  if (name == "label") return 0x01010001;
  if (name == "icon") return 0x01010002;
  if (name == "minSdkVersion") return 0x0101020c;
  if (name == "versionCode") return 0x0101021b;
  if (name == "versionName") return 0x0101021c;
  if (name == "targetSdkVersion") return 0x01010270;
  return 0;
}

using ZipPtr = std::unique_ptr<zip_t, void (*)(zip_t*)>;

void discard(zip_t* z) {
  if (z) zip_discard(z);
}

// An entry of exactly `limit` bytes is still accepted. The test runs before each append, so `out`
// never grows past the limit, and n < 0 comes first so that the cast never sees a negative count.
std::optional<std::string> read_index(zip_t* z, zip_uint64_t index, std::size_t limit) {
  zip_file_t* f = zip_fopen_index(z, index, 0);
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    const zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0 || out.size() + static_cast<std::size_t>(n) > limit) {
      zip_fclose(f);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  zip_fclose(f);
  return out;
}

std::optional<zip_uint64_t> index_of(zip_t* z, const std::string& name) {
  const zip_int64_t i = zip_name_locate(z, name.c_str(), 0);
  if (i < 0) return std::nullopt;
  return static_cast<zip_uint64_t>(i);
}

// Takes over the descriptor in both outcomes: on success libzip owns it, on failure it is closed
// here. Callers must not close it afterwards.
Result<ZipPtr> open_zip(int fd) {
  int err = 0;
  zip_t* z = zip_fdopen(fd, ZIP_RDONLY, &err);
  if (!z) {
    ::close(fd);
    return fail("not a ZIP archive");
  }
  return ZipPtr(z, discard);
}

// The inner package of a bundle, unpacked into a temporary file that is already unlinked.
Result<ZipPtr> open_inner(zip_t* outer, zip_uint64_t index) {
  const char* dir = std::getenv("TMPDIR");
  std::string templ = std::string(dir && *dir ? dir : "/tmp") + "/vornale-apk-XXXXXX";
  // mkstemp replaces the X characters in place, so the path has to be a writable string, and the
  // unlink needs the resulting name.
  const int fd = ::mkstemp(templ.data());
  if (fd < 0) return fail("no temporary file");
  ::unlink(templ.c_str());
  zip_file_t* f = zip_fopen_index(outer, index, 0);
  if (!f) return ::close(fd), fail("inner package unreadable");
  std::uint64_t total = 0;
  char buf[65536];
  bool ok = true;
  for (;;) {
    const zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n <= 0) {
      ok = n == 0;
      break;
    }
    total += static_cast<std::uint64_t>(n);
    if (total > INNER_PACKAGE_LIMIT) {
      ok = false;
      break;
    }
    // write may take fewer bytes than asked: with n = 65536 and a first write of 40000, the next
    // one sends 25536 bytes from offset 40000.
    for (zip_int64_t done = 0; done < n;) {
      const ssize_t w = ::write(fd, buf + done, static_cast<std::size_t>(n - done));
      if (w <= 0) {
        ok = false;
        break;
      }
      done += w;
    }
    if (!ok) break;
  }
  zip_fclose(f);
  // The writes left the offset at the end of the file, so it is rewound before the descriptor goes
  // to open_zip.
  if (!ok || ::lseek(fd, 0, SEEK_SET) != 0) return ::close(fd), fail("inner package unreadable");
  return open_zip(fd);
}

}  // namespace

void ApkReader::ZipCloser::operator()(zip* z) const { discard(z); }

Result<ApkReader> ApkReader::open(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("cannot open the package");
  auto outer = open_zip(fd);
  if (!outer) return outer.failure();
  ZipPtr package = std::move(*outer);
  if (!index_of(package.get(), "AndroidManifest.xml")) {
    std::optional<zip_uint64_t> inner;
    if (auto m = index_of(package.get(), "manifest.json")) {
      auto text = read_index(package.get(), *m, BUNDLE_MANIFEST_LIMIT);
      // A failed read is turned into a failed Result, so the one test below covers unreadable,
      // malformed and incomplete manifests. Its order matters: the object check precedes the
      // lookups that need an object.
      auto json = text ? parse_json_strict(*text) : Result<Json>(fail("unreadable manifest.json"));
      if (!json || !json->is_object() || !json->contains("package_name") || !(*json)["package_name"].is_string()) {
        return fail("bundle manifest without package_name");
      }
      // A package_name of "com.example.app" selects the entry "com.example.app.apk".
      inner = index_of(package.get(), (*json)["package_name"].get<std::string>() + ".apk");
    } else {
      inner = index_of(package.get(), "base.apk");
    }
    if (!inner) return fail("no package inside the bundle");
    // open_inner copies the whole entry out, so the outer archive can be closed when `package` is
    // reassigned.
    auto opened = open_inner(package.get(), *inner);
    if (!opened) return opened.failure();
    package = std::move(*opened);
  }
  ApkReader r;
  const zip_int64_t count = zip_get_num_entries(package.get(), 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const char* name = zip_get_name(package.get(), static_cast<zip_uint64_t>(i), 0);
    // An entry without a readable name is kept as an empty string, so positions in names_ match
    // the archive's entry indexes.
    r.names_.emplace_back(name ? name : "");
  }
  // Searched again because `package` may by now be the inner archive.
  auto manifest_index = index_of(package.get(), "AndroidManifest.xml");
  if (!manifest_index) return fail("no AndroidManifest.xml");
  auto manifest = read_index(package.get(), *manifest_index, MANIFEST_LIMIT);
  if (!manifest) return fail("unreadable AndroidManifest.xml");
  r.manifest_ = BinaryXml::parse(*manifest);
  if (!r.manifest_) return fail("AndroidManifest.xml is not compiled XML");
  // A missing or unreadable table does not fail the open; attribute then falls back to the value
  // as written.
  if (auto t = index_of(package.get(), "resources.arsc")) {
    if (auto bytes = read_index(package.get(), *t, TABLE_LIMIT)) r.table_ = ResourceTable::parse(std::move(*bytes));
  }
  // Until this point each early return closes the archive through `package`; now the reader owns
  // it.
  r.zip_.reset(package.release());
  return r;
}

// References go through the table when there is one. Other values prefer the raw text stored in
// the manifest, and whatever remains, such as a reference without a table, is formatted from its
// typed value.
std::optional<std::string> ApkReader::attribute(std::string_view element, std::string_view name) const {
  const BinaryXmlAttribute* a = manifest_->find(element, name, framework_attribute_id(name));
  if (!a) return std::nullopt;
  if (a->value.type == android_res::VALUE_REFERENCE && table_) return table_->text_of(a->value);
  if (a->value.type == android_res::VALUE_STRING || (a->raw_text && a->value.type != android_res::VALUE_REFERENCE)) {
    if (a->raw_text) return a->raw_text;
  }
  return android_res::raw_value_text(a->value, &manifest_->strings());
}

std::optional<std::string> ApkReader::read_entry(const std::string& name, std::size_t limit) const {
  auto i = index_of(zip_.get(), name);
  if (!i) return std::nullopt;
  return read_index(zip_.get(), *i, limit);
}

}  // namespace vornale
