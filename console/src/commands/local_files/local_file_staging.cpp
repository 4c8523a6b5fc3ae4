/*
 * Carries file bytes between the disk and base64 text in both directions. Reading checks a path's
 * kind and size, loads the file and answers a JSON object. Staging decodes and checks the size,
 * makes sure of the private folder, writes a new file there and records its path in StagedUploads.
 * That set is the link to removal, which deletes a file only after taking its path out of the set.
 * Failures come back as Result texts, and a staging that fails leaves no entry in the set.
 */
#include "commands/local_files/local_file_staging.hpp"

#include "commands/cloud_drive/drive_import.hpp"
#include "db/path_text.hpp"
#include "db/text_trim.hpp"
#include "db/uuid.hpp"
#include "support/base64.hpp"
#include "support/utf8_lossy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <system_error>

namespace vornale {

namespace fs = std::filesystem;

namespace {

// Takes the error number as an argument so that callers can save errno before a close() that might
// change it.
std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

// filename() gives an empty path for "a/b/" and can give "." or "..", none of which can name a
// file.
bool is_plain_name(const fs::path& last) { return !last.empty() && last != "." && last != ".."; }

}  // namespace

Result<void> ensure_private_folder(const fs::path& dir) {
  std::error_code ec;
  // Only the parents are made here, with default permissions; the folder itself needs its mode set
  // at creation.
  fs::create_directories(dir.parent_path(), ec);
  if (ec) return fail(ec.message());
  // An existing entry is no error yet: whatever stands there has to pass the checks below, just
  // like a folder made now.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return fail(errno_text(errno));
  struct stat st {};
  // lstat looks at the entry itself. With stat a symbolic link would show its target's type and
  // owner, and the link check could never match.
  if (::lstat(dir.c_str(), &st) != 0) return fail(errno_text(errno));
  const std::string where = path_text(dir);
  if (S_ISLNK(st.st_mode)) return fail(where + " 是符号链接");
  if (!S_ISDIR(st.st_mode)) return fail(where + " 不是文件夹");
  if (st.st_uid != ::geteuid()) return fail(where + " 不属于当前用户");
  // 077 picks the group and other bits: 0700 leaves 0 and passes, 0750 leaves 050 and is refused.
  if ((st.st_mode & 077) != 0) {
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
    return fail(where + " 的权限 " + mode + " 允许其他用户访问");
  }
  return {};
}

fs::path staging_folder() {
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // An unset, empty or relative value falls through to the temporary folder, where user id 1000
  // gets "vornale-upload-1000".
  if (runtime && fs::path(runtime).is_absolute()) return fs::path(runtime) / STAGING_FOLDER_NAME;
  return fs::temp_directory_path() / (std::string(STAGING_FOLDER_NAME) + "-" + std::to_string(::geteuid()));
}

std::string staged_size_text(std::uint64_t bytes) { return human_size(bytes, /*from_kilobytes=*/true); }

// Goes by the text after the last dot, in lower case: "photo.JPG" gives image/jpeg. A name whose
// only dot comes first, such as ".png", counts as having no extension.
std::string local_file_mime(const std::string& name) {
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || name == "..") return "application/octet-stream";
  std::string ext = name.substr(dot + 1);
  // The unsigned char parameter matters: tolower is undefined for negative values, which bytes
  // above 127 can be as plain char.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static constexpr std::pair<const char*, const char*> TABLE[] = {
      {"apk", "application/vnd.android.package-archive"},
      {"png", "image/png"}, {"jpg", "image/jpeg"}, {"jpeg", "image/jpeg"}, {"webp", "image/webp"},
      {"gif", "image/gif"}, {"mp4", "video/mp4"}, {"mov", "video/quicktime"}, {"mp3", "audio/mpeg"},
      {"wav", "audio/wav"}, {"txt", "text/plain"}, {"csv", "text/csv"}, {"json", "application/json"},
      {"xml", "application/xml"}, {"pdf", "application/pdf"}, {"zip", "application/zip"},
      {"htm", "text/html"}, {"html", "text/html"},
  };
  for (const auto& [e, mime] : TABLE) {
    if (ext == e) return mime;
  }
  return "application/octet-stream";
}

Result<OrderedJson> read_local_file(const std::string& raw_path) {
  const std::string path(trim_unicode_space(raw_path));
  if (path.empty()) return fail("文件路径为空");
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted and read as that file.
  if (::stat(path.c_str(), &st) != 0) return fail("读取文件失败: " + errno_text(errno));
  if (!S_ISREG(st.st_mode)) return fail("只能上传文件，不支持文件夹（请先压缩）");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Compared before the buffer is allocated. A file of exactly 536870912 bytes still passes.
  if (size > LOCAL_FILE_LIMIT) {
    return fail("文件过大（" + staged_size_text(size) + "），拖拽上传上限 512MB，请改用云盘推送");
  }
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return fail("读取文件失败: " + errno_text(errno));
  std::string data(static_cast<std::size_t>(size), '\0');
  std::size_t got = 0;
  // read may deliver less than asked for, so the loop continues from `got`; an interrupted call is
  // simply repeated.
  while (got < data.size()) {
    const ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return fail("读取文件失败: " + errno_text(e));
    }
    if (n == 0) break;  // the file shrank meanwhile: answer what is there
    got += static_cast<std::size_t>(n);
  }
  ::close(fd);
  data.resize(got);
  const fs::path last = fs::path(path).filename();
  const std::string last_text = last.string();
  // A name that changes under utf8_lossy is not valid UTF-8 and is answered as "file". The MIME
  // type below still comes from the real name.
  const std::string name = is_plain_name(last) && utf8_lossy(last_text) == last_text ? last_text : "file";
  OrderedJson r = OrderedJson::object();
  r["name"] = name;
  r["mime"] = local_file_mime(last_text);
  r["size"] = size;
  r["dataB64"] = base64_encode(data);
  return r;
}

Result<fs::path> stage_local_upload(StagedUploads& staged, const fs::path& staging_dir, const std::string& name,
                                    const std::string& data_b64) {
  auto data = base64_decode_strict(data_b64);
  if (!data) return fail("文件内容解析失败: " + data.error());
  // The limit applies to the decoded bytes, not to the base64 text, which is about a third longer.
  if (data->size() > LOCAL_FILE_LIMIT) return fail("文件过大（暂存上限 512MB），请改用云盘推送");
  // Only the last component is kept, so "../x.apk" becomes "x.apk" and can't lead out of the
  // staging folder; ".." becomes "upload.bin".
  const fs::path last = fs::path(name).filename();
  const std::string file_name = is_plain_name(last) ? last.string() : "upload.bin";
  if (auto own = ensure_private_folder(staging_dir); !own) return fail("创建暂存目录失败: " + own.error());
  std::error_code ec;
  // The fresh prefix keeps two uploads of the same name apart.
  const fs::path target = staging_dir / (uuid_hex() + "-" + file_name);
  // O_EXCL makes an existing entry of that name a failure instead of overwriting it, and 0600
  // keeps the file to its owner.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return fail("创建暂存文件失败: " + errno_text(errno));
  std::size_t done = 0;
  while (done < data->size()) {
    const ssize_t w = ::write(fd, data->data() + done, data->size() - done);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      const int e = errno;
      ::close(fd);
      // Removes the partial file. Its own error is ignored so that the write error is the one
      // reported.
      fs::remove(target, ec);
      return fail("写入暂存文件失败: " + errno_text(e));
    }
    done += static_cast<std::size_t>(w);
  }
  // Some file systems report a failed write only at close, so the file counts as complete only
  // after this succeeds.
  if (::close(fd) != 0) {
    const int e = errno;
    fs::remove(target, ec);
    return fail("写入暂存文件失败: " + errno_text(e));
  }
  // Registered last, so the set holds no path whose write failed.
  staged.files.lock_anyway()->insert(target);
  return target;
}

void remove_staged_upload(StagedUploads& staged, const std::string& path) {
  bool was_there = false;
  {
    // The lock covers just the lookup and erase; the deletion runs after it is released. Of two
    // calls for the same path only one finds the entry.
    auto lock = staged.files.lock_anyway();
    was_there = lock->erase(fs::path(path)) > 0;
  }
  if (!was_there) return;
  std::error_code ec;
  // An error here is dropped, and since the entry is already gone a second call won't try again.
  fs::remove(path, ec);
}

}  // namespace vornale
