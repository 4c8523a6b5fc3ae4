#pragma once
// Helpers of the updater tests: a scratch folder, ZIP archives written with libzip, a minisign key pair made
// by Debian's minisign and a main database.
#include "common/run_task.hpp"
#include "db/alias_db.hpp"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace vornale::test {

struct ScratchDir {
  ScratchDir();
  ~ScratchDir();
  std::filesystem::path path;
};

struct ZipEntry {
  std::string name;
  std::string data;
  unsigned mode = 0100644;  // with the file type bits (0120777 makes a link, 040755 a folder)
};
void write_zip(const std::filesystem::path& file, const std::vector<ZipEntry>& entries);

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& bytes, unsigned mode = 0644);

// Debian's minisign, when installed.
bool minisign_available();
// A key pair without a password: <dir>/key.pub and <dir>/key.sec.
void minisign_keygen(const std::filesystem::path& dir);
// Signs the file (legacy "Ed" when asked): <file>.minisig.
void minisign_sign(const std::filesystem::path& secret, const std::filesystem::path& file, bool legacy = false);
// minisign -V: 0 when the signature verifies.
int minisign_verify(const std::filesystem::path& pub, const std::filesystem::path& file);
// base64 of a text
std::string b64(const std::string& bytes);

// A fresh main database in the folder.
std::shared_ptr<AliasDb> open_main_db(const std::filesystem::path& dir);

// Every file below the folder with its mode and bytes, for before/after comparisons.
std::string tree_snapshot(const std::filesystem::path& dir);

}  // namespace vornale::test
