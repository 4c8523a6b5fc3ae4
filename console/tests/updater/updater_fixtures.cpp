/*
 * Builds the on-disk inputs of the updater tests and reads results back for comparison. Keys,
 * signatures and verification come from running the minisign program through the shell, so
 * minisign_keygen has to run in a folder before a file can be signed with that folder's key. The
 * ASSERT_ lines in the void helpers leave only the helper itself; the calling test is marked
 * failed but carries on.
 */
#include "updater/updater_fixtures.hpp"

#include "db/main_db.hpp"
#include "support/base64.hpp"

#include <zip.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <sys/stat.h>

namespace vornale::test {

namespace fs = std::filesystem;

ScratchDir::ScratchDir() {
  char dir[] = "/tmp/vornale-updater-XXXXXX";
  if (!::mkdtemp(dir)) throw std::runtime_error("mkdtemp");
  path = dir;
}

ScratchDir::~ScratchDir() {
  // The error_code overload records a failed removal instead of throwing, since an exception
  // leaving a destructor would end the test program.
  std::error_code ec;
  fs::remove_all(path, ec);
}

void write_zip(const fs::path& file, const std::vector<ZipEntry>& entries) {
  int err = 0;
  zip_t* z = zip_open(file.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  ASSERT_NE(z, nullptr);
  for (const auto& e : entries) {
    zip_int64_t idx;
    if (e.name.ends_with("/")) {
      idx = zip_dir_add(z, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // libzip doesn't copy this buffer (last argument 0) and reads it in zip_close, so entries
      // must stay alive until then.
      zip_source_t* src = zip_source_buffer(z, e.data.data(), e.data.size(), 0);
      idx = zip_file_add(z, e.name.c_str(), src, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    }
    ASSERT_GE(idx, 0) << e.name << ": " << zip_strerror(z);
    // Unix modes sit in the upper 16 bits of the attributes: 0100644 is 0x81A4 and is stored as
    // 0x81A40000.
    zip_file_set_external_attributes(z, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(e.mode) << 16);
  }
  ASSERT_EQ(zip_close(z), 0);
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

void write_file(const fs::path& file, const std::string& bytes, unsigned mode) {
  fs::create_directories(file.parent_path());
  // The temporary stream closes at the end of this statement, so the bytes are written before
  // chmod applies a possibly read-only mode.
  std::ofstream(file, std::ios::binary | std::ios::trunc) << bytes;
  ::chmod(file.c_str(), mode);
}

bool minisign_available() { return fs::exists("/usr/bin/minisign"); }

namespace {
int sh(const std::string& cmd) { return std::system(cmd.c_str()); }
std::string q(const fs::path& p) { return "'" + p.string() + "'"; }
}  // namespace

void minisign_keygen(const fs::path& dir) {
  ASSERT_EQ(sh("/usr/bin/minisign -G -W -f -p " + q(dir / "key.pub") + " -s " + q(dir / "key.sec") + " >/dev/null 2>&1"), 0);
}

void minisign_sign(const fs::path& secret, const fs::path& file, bool legacy) {
  ASSERT_EQ(sh(std::string("/usr/bin/minisign -S ") + (legacy ? "-l " : "") + "-s " + q(secret) + " -m " + q(file) +
               " </dev/null >/dev/null 2>&1"),
            0);
}

int minisign_verify(const fs::path& pub, const fs::path& file) {
  // This is the raw std::system status, not the exit code, so compare it with 0 only.
  return sh("/usr/bin/minisign -V -q -p " + q(pub) + " -m " + q(file) + " >/dev/null 2>&1");
}

std::string b64(const std::string& bytes) { return base64_encode(bytes); }

std::shared_ptr<AliasDb> open_main_db(const fs::path& dir) {
  auto db = main_db_open(dir);
  EXPECT_TRUE(db) << (db ? "" : db.error());
  return db ? *db : nullptr;
}

std::string tree_snapshot(const fs::path& dir) {
  std::vector<std::string> lines;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    // symlink_status doesn't follow links, so a link is listed with its own mode and without
    // contents.
    const auto st = fs::symlink_status(e.path());
    std::ostringstream line;
    line << fs::relative(e.path(), dir).string() << " " << static_cast<unsigned>(st.permissions()) << " ";
    if (fs::is_regular_file(st)) line << read_file(e.path());
    lines.push_back(line.str());
  }
  // Directory iteration has no fixed order; sorting makes two snapshots of the same tree equal.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (auto& l : lines) out += l + "\n";
  return out;
}

}  // namespace vornale::test
