/*
 * Loads and saves the restore records as one JSON object of device keys and input-method ids.
 * Loading refuses a file it cannot fully understand, so that a later rewrite does not drop
 * entries. Saving builds a complete temporary file beside the real one and renames it into place.
 * Neither takes the mutex; a caller that changes records holds it around both calls.
 */
#include "ime/restore_records.hpp"

#include "db/uuid.hpp"
#include "support/strict_json.hpp"
#include "support/utf8_lossy.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <iterator>
#include <system_error>

namespace vornale {

namespace fs = std::filesystem;

namespace {

// Writes all bytes, retrying short writes and interruptions.
bool write_all(int fd, const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // A short write continues at the offset reached: if 60 of 100 bytes went out, the next call
    // sends the remaining 40.
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool flush_to_disk(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return false;
  }
  return true;
}

// The folder's entry for the renamed file reaches the disk too; a failure here is not the caller's business,
// since the rename itself has happened.
void flush_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)flush_to_disk(fd);
  ::close(fd);
}

Result<std::string> encode_records(const RestoreRecords& records) {
  try {
    Json object = Json::object();
    for (const auto& [device, previous] : records) object[device] = previous;
    return object.dump(2);
  } catch (const Json::exception&) {
    return fail(RECORDS_ENCODING_TEXT);  // a text that is not UTF-8
  }
}

}  // namespace

std::optional<fs::path> restore_records_path(AppHandle& app) {
  auto dir = app.app_data_dir();
  if (!dir) return std::nullopt;
  return *dir / "ime" / "state.json";
}

Result<RestoreRecords> load_restore_records(const fs::path& path) {
  std::error_code ec;
  // Only a certain absence counts as no records. If the check itself fails, the open below
  // decides, and its failure is reported.
  if (!fs::exists(path, ec) && !ec) return RestoreRecords{};
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(RECORDS_UNREADABLE_TEXT);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return fail(RECORDS_UNREADABLE_TEXT);
  // Lossy decoding changes the text only where it is not valid UTF-8, so a difference means bad
  // bytes.
  if (utf8_lossy(text) != text) return fail(RECORDS_UNREADABLE_TEXT);
  auto parsed = parse_json_strict(text);
  if (!parsed || !parsed->is_object()) return fail(RECORDS_DAMAGED_TEXT);
  RestoreRecords records;
  for (const auto& [device, previous] : parsed->items()) {
    // One value that is not a string rejects the whole file; skipping it would lose that entry at
    // the next save.
    if (!previous.is_string()) return fail(RECORDS_DAMAGED_TEXT);
    records[device] = previous.get<std::string>();
  }
  return records;
}

Result<void> save_restore_records(const fs::path& path, const RestoreRecords& records) {
  const fs::path dir = path.parent_path();
  if (dir.empty()) return fail(RECORDS_DIR_INVALID_TEXT);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return fail(RECORDS_DIR_UNCREATABLE_TEXT);

  // In the same folder, because a rename cannot cross file systems; the random part keeps
  // simultaneous saves off each other's file.
  const fs::path temp = dir / ("state-" + uuid_v4() + ".tmp");
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return fail(RECORDS_UNSAVABLE_TEXT);
  // Every use comes before a successful rename, so removing the temporary file leaves the earlier
  // records as they were.
  auto give_up = [&](const char* text) -> Result<void> {
    ::close(fd);
    std::error_code ignored;
    fs::remove(temp, ignored);
    return fail(text);
  };

  auto bytes = encode_records(records);
  if (!bytes) return give_up(RECORDS_ENCODING_TEXT);
  if (!write_all(fd, *bytes)) return give_up(RECORDS_WRITE_TEXT);
  // The content must reach the disk before the rename, or a power loss could leave the final name
  // on an incomplete file.
  if (!flush_to_disk(fd)) return give_up(RECORDS_FLUSH_TEXT);
  if (::rename(temp.c_str(), path.c_str()) != 0) return give_up(RECORDS_REPLACE_TEXT);
  ::close(fd);
  flush_folder(dir);
  return {};
}

Result<RestoreRecords> read_ime_restore_records(AppHandle& app) {
  auto path = restore_records_path(app);
  if (!path) return fail(RECORDS_UNLOCATED_TEXT);
  return load_restore_records(*path);
}

// Not recursive: it can be held across load_restore_records and save_restore_records only because
// neither locks it.
std::mutex& restore_records_mutex() {
  static std::mutex mutex;
  return mutex;
}

}  // namespace vornale
