/*
 * Copies files from disk into the drive's storage and records them as rows, reporting progress
 * over a channel. drive_upload_files expands the given paths, checks the free space and lets a few
 * threads share the list; each file then passes through import_drive_file. That works in three
 * steps: place chooses id and path under the store lock, the copy, hash and media probe run
 * without it, and write_rows takes the lock again to rename the copy and insert its rows. Between
 * the locks the disk_work count covers the file.
 */
#include "commands/cloud_drive/drive_import.hpp"

#include "commands/cloud_drive/copy_digest_pipeline.hpp"

#include "commands/cloud_drive/drive_file_edit.hpp"
#include "commands/cloud_drive/drive_status.hpp"
#include "commands/cloud_drive/probe_rows.hpp"
#include "db/path_text.hpp"
#include "db/uuid.hpp"
#include "dispatch/ordered_reply.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

namespace vornale {

namespace fs = std::filesystem;

namespace {

std::string errno_text(int e) { return std::error_code(e, std::generic_category()).message(); }

void send(Channel* channel, const OrderedJson& message) {
  if (channel) (void)channel->send(message);  // a page that went away misses its messages
}

// The first database phase's results: where and as what the file goes.
struct Placement {
  std::string id;
  std::string name;
  std::uint64_t size = 0;
  std::string category;
  std::optional<std::string> mime;
  std::string ext;
  std::string stored_path;  // relative, "files/<category>/<YYYY>/<MM>/<id>[.<ext>]"
  std::optional<std::string> file_mtime;
  fs::path root;
};

// Needs the store lock, as it queries the database and reads the root. Nothing is created on disk
// here, so a failure leaves nothing to remove.
Result<Placement> place(DriveStore& store, const fs::path& source) {
  struct stat st {};
  if (::stat(source.c_str(), &st) != 0) return fail("读取文件失败: " + errno_text(errno));
  if (S_ISDIR(st.st_mode)) return fail("不支持目录");
  const fs::path last = source.filename();
  // A path such as "/a/b/" has an empty last part, and "." or ".." names no file.
  if (last.empty() || last == "." || last == "..") return fail("无效路径");
  Placement p;
  p.name = path_text(last);
  // Only bytes that are not UTF-8, each shown as a three-byte replacement, can stretch a name past the limit.
  if (p.name.size() > DRIVE_NAME_MAX_BYTES) return fail(DRIVE_LONG_NAME_TEXT);
  p.size = static_cast<std::uint64_t>(st.st_size);
  p.ext = drive_file_ext(p.name);
  auto kind = drive_classify_ext(store.db, p.ext);
  if (!kind) return kind.failure();
  p.category = kind->category;
  p.mime = kind->mime;
  p.id = uuid_v4();
  auto folder = drive_month_folder(store.db, p.category);
  if (!folder) return folder.failure();
  // The id names the copy, so two uploads called "a.png" cannot collide. The dot is added only
  // with an extension: "<id>.png", but plain "<id>".
  p.stored_path = "files/" + *folder + "/" + p.id + (p.ext.empty() ? "" : "." + p.ext);
  auto mtime = drive_local_time_text(st.st_mtime > 0 ? static_cast<std::int64_t>(st.st_mtime) : 0);
  if (!mtime) return mtime.failure();
  p.file_mtime = *mtime;
  p.root = store.root;
  return p;
}

// Copies under a dot-name the rescan ignores, so a half-written copy is never taken for a stored file.
Result<std::string> copy_with_digest(const fs::path& source, const fs::path& temp, const Placement& p,
                                     const std::string& path_text_, Channel* channel) {
  std::error_code ec;
  fs::create_directories(temp.parent_path(), ec);
  if (ec) return fail("创建目录失败: " + ec.message());
  const int in = ::open(source.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return fail("打开源文件失败: " + errno_text(errno));
  const int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (out < 0) {
    // Saved at once, since close may overwrite errno before the message is made.
    const int e = errno;
    ::close(in);
    return fail("写入目标失败: " + errno_text(e));
  }
  // Four pieces in flight let reading and writing run ahead of the hashing thread.
  CopyDigestPipeline digest(UPLOAD_CHUNK_BYTES, 4);
  std::uint64_t transferred = 0, threshold = UPLOAD_PROGRESS_STEP;
  std::optional<std::string> error;
  // Each buffer taken with acquire goes back exactly once: through release at the end of the file
  // or on an error, or through submit, after which it belongs to the hashing side and must not be
  // touched here.
  for (;;) {
    char* buffer = digest.acquire();
    const ssize_t n = ::read(in, buffer, digest.buffer_bytes());
    if (n < 0) {
      digest.release(buffer);
      if (errno == EINTR) continue;
      error = "读取失败: " + errno_text(errno);
      break;
    }
    if (n == 0) {
      digest.release(buffer);
      break;
    }
    std::size_t done = 0;
    // write may take fewer bytes than asked, so the rest is offered again until the piece is on
    // its way; an interrupted call is simply repeated.
    while (done < static_cast<std::size_t>(n)) {
      const ssize_t w = ::write(out, buffer + done, static_cast<std::size_t>(n) - done);
      if (w < 0) {
        if (errno == EINTR) continue;
        error = "写入失败: " + errno_text(errno);
        break;
      }
      done += static_cast<std::size_t>(w);
    }
    if (error) {
      digest.release(buffer);
      break;
    }
    digest.submit(buffer, static_cast<std::size_t>(n));
    transferred += static_cast<std::uint64_t>(n);
    // At most one message per piece: with a step of 10 and 25 bytes transferred, the threshold
    // jumps from 10 to 30 instead of reporting 10 and 20 separately.
    if (transferred >= threshold) {
      OrderedJson m = OrderedJson::object();
      m["type"] = "progress";
      m["path"] = path_text_;
      m["id"] = p.id;
      m["transferred"] = transferred;
      m["total"] = p.size;
      send(channel, m);
      while (threshold <= transferred) threshold += UPLOAD_PROGRESS_STEP;
    }
  }
  ::close(in);
  // Some file systems report a failed write only at close, so its result counts too, unless an
  // earlier error already explains the failure.
  if (::close(out) != 0 && !error) error = "写入失败: " + errno_text(errno);
  if (error) return fail(*error);
  return digest.finish();
}

// Compares name and size, not content. The answer only sets a flag in the outcome, so a failed
// query counts as no duplicate and does not stop the upload.
bool is_duplicate(sqlite::Connection& db, const std::string& name, std::uint64_t size) {
  auto st = db.prepare("SELECT count(*) FROM drive_file WHERE status = 'ready' AND name = ?1 AND size = ?2");
  if (!st) return false;
  st->bind(1, name).bind(2, static_cast<std::int64_t>(size));
  auto row = st->step();
  return row.ok() && *row && st->integer(0) >= 1;
}

// The rows of the file, as one unit; the stored copy gets its final name just before the insert.
Result<void> write_rows(DriveStore& store, const Placement& p, const std::string& sha256, const MediaProbe& probe,
                        const fs::path& temp, const fs::path& dest) {
  // IMMEDIATE takes SQLite's write lock now, so a competing writer is noticed before the file is
  // renamed and not halfway through.
  if (auto r = store.db.exec("BEGIN IMMEDIATE"); !r) return fail("入库失败: " + r.error());
  auto rollback = [&] { (void)store.db.exec("ROLLBACK"); };
  std::error_code ec;
  // ROLLBACK undoes the rows but not this rename, so after a failure the caller has to remove the
  // file under either name.
  fs::rename(temp, dest, ec);
  if (ec) return rollback(), fail("入库失败: " + ec.message());
  auto ins = store.db.prepare(
      "INSERT INTO drive_file(id, original_name, name, ext, category, mime, size, sha256, storage_path, "
      "thumb_path, width, height, file_mtime, source, status) "
      "VALUES (?1, ?2, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, 'upload', 'ready')");
  if (!ins) return rollback(), fail("入库失败: " + ins.error());
  ins->bind(1, p.id).bind(2, p.name).bind(3, p.ext).bind(4, p.category);
  bind_optional(*ins, 5, p.mime);
  ins->bind(6, static_cast<std::int64_t>(p.size)).bind(7, sha256).bind(8, p.stored_path);
  bind_optional(*ins, 9, probe.thumb_path);
  bind_optional(*ins, 10, as_column(probe.width));
  bind_optional(*ins, 11, as_column(probe.height));
  bind_optional(*ins, 12, p.file_mtime);
  if (auto r = ins->run(); !r) return rollback(), fail("入库失败: " + r.error());
  if (auto r = write_probed_apk(store.db, p.id, probe); !r) return rollback(), fail("APK 信息入库失败: " + r.error());
  // A COMMIT that fails can leave the transaction open, and the next BEGIN on this connection
  // would then fail, hence the rollback here too.
  if (auto r = store.db.exec("COMMIT"); !r) return rollback(), fail("入库失败: " + r.error());
  return {};
}

}  // namespace

// The flag makes KB the smallest unit; the input is in bytes either way. So 500 gives "500.0 B",
// or "0.5 KB" with the flag, and 1536 gives "1.5 KB" in both cases. Beyond the last unit the
// number just grows, as in "2048.0 TB".
std::string human_size(std::uint64_t bytes, bool from_kilobytes) {
  static constexpr const char* UNITS[] = {"B", "KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  if (from_kilobytes) {
    value /= 1024.0;
    unit = 1;
  }
  while (value >= 1024.0 && unit + 1 < std::size(UNITS)) {
    value /= 1024.0;
    ++unit;
  }
  char text[64];
  std::snprintf(text, sizeof text, "%.1f %s", value, UNITS[unit]);
  return text;
}

// Walks the folders with a stack of its own instead of recursion. The last path given is visited
// first, so the result does not follow the input order, and anything whose status cannot be read
// is passed over silently.
std::vector<fs::path> collect_upload_files(const std::vector<std::string>& paths) {
  std::vector<std::pair<fs::path, int>> stack;
  for (const auto& p : paths) stack.emplace_back(fs::path(p), 0);
  std::vector<fs::path> files;
  while (!stack.empty()) {
    auto [path, depth] = std::move(stack.back());
    stack.pop_back();
    std::error_code ec;
    const fs::file_status st = fs::status(path, ec);
    if (ec) continue;
    // status follows links, so a link to a file counts as a file. The given paths have depth 0,
    // and the depth limit also ends a walk through links that lead back to a parent folder.
    if (fs::is_regular_file(st)) {
      if (!is_system_junk_file_name(path_text(path.filename()))) files.push_back(path);
    } else if (fs::is_directory(st) && depth <= UPLOAD_MAX_DEPTH) {
      fs::directory_iterator it(path, ec), end;
      for (; !ec && it != end; it.increment(ec)) {
        const std::string entry = path_text(it->path().filename());
        // Dot-names are skipped only while listing a folder; a dot-file the caller names directly
        // still reaches the junk-name test above.
        if (!entry.empty() && entry.front() == '.') continue;
        stack.emplace_back(path / it->path().filename(), depth + 1);
      }
    }
  }
  return files;
}

// Failures come back in the outcome's error, not as a Result. The id is set once a place was
// found, so an error without an id means that the copy never began.
UploadOutcome import_drive_file(DriveState& state, const fs::path& source, Channel* channel) {
  UploadOutcome o;
  o.path = path_text(source);
  Placement p;
  {
    auto lock = state.store.lock();
    if (!lock) return o.error = DRIVE_STORE_LOCKED_TEXT, o;
    auto placed = place(**lock, source);
    if (!placed) {
      if (source.has_filename()) o.name = path_text(source.filename());
      o.error = placed.error();
      OrderedJson m = OrderedJson::object();
      m["type"] = "failed";
      m["path"] = o.path;
      m["error"] = *o.error;
      send(channel, m);
      return o;
    }
    p = std::move(*placed);
    state.disk_work.begin();  // under the store mutex: a root move waits for this copy and probe
  }
  // Ends the disk work on every way out of the copy and the probe.
  struct DiskWorkDone {
    DriveDiskWork& work;
    bool ended = false;
    void end() {
      if (!ended) work.end();
      ended = true;
    }
    ~DiskWorkDone() { end(); }
  } disk_work{state.disk_work};
  o.id = p.id;
  o.name = p.name;
  o.size = p.size;
  {
    OrderedJson m = OrderedJson::object();
    m["type"] = "start";
    m["path"] = o.path;
    m["id"] = p.id;
    m["name"] = p.name;
    m["total"] = p.size;
    send(channel, m);
  }
  fs::path dest = p.root / p.stored_path;
  // Lies in the folder of the final file, as in ".<id>.png.part" beside "<id>.png", so the later
  // rename stays within one directory.
  fs::path temp = dest.parent_path() / ("." + dest.filename().string() + ".part");

  // Removes both names because the failure may lie before or after the rename; removing a name
  // that does not exist is no error. temp and dest are captured by reference, so their values
  // after a root move are the ones used.
  auto failed = [&](std::string error) {
    std::error_code ec;
    fs::remove(temp, ec);
    fs::remove(dest, ec);
    o.error = std::move(error);
    OrderedJson m = OrderedJson::object();
    m["type"] = "failed";
    m["path"] = o.path;
    m["id"] = p.id;
    m["name"] = p.name;
    m["error"] = *o.error;
    send(channel, m);
    return o;
  };

  auto digest = copy_with_digest(source, temp, p, o.path, channel);
  if (!digest) return failed(digest.error());
  const MediaProbe probe = probe_media(p.root, temp, p.category, p.id);
  // Ended before the lock is taken again. From here the root may move, which is why it is compared
  // below.
  disk_work.end();

  auto lock = state.store.lock();
  if (!lock) {
    std::error_code ec;
    fs::remove(temp, ec);
    if (probe.thumb_path) fs::remove(p.root / *probe.thumb_path, ec);
    return o.error = DRIVE_STORE_LOCKED_TEXT, o;
  }
  // The root may have moved (with files/ and the copy in it) since the copy began.
  const fs::path root_now = (*lock)->root;
  // With the root moved from "/a" to "/b", the copy "/a/files/x/.id.part" is looked for at
  // "/b/files/x/.id.part". If it is not there, temp keeps its old path, while dest always goes
  // under the new root.
  if (root_now != p.root) {
    const fs::path moved_temp = root_now / temp.lexically_relative(p.root);
    std::error_code ec;
    if (fs::exists(moved_temp, ec)) temp = moved_temp;
    dest = root_now / p.stored_path;
    fs::create_directories(dest.parent_path(), ec);
  }
  // Asked before the insert, or the new row would count as its own duplicate.
  const bool duplicate = is_duplicate((*lock)->db, p.name, p.size);
  if (auto r = write_rows(**lock, p, *digest, probe, temp, dest); !r) {
    // Released first, so removing files and sending the message do not hold up other users of the
    // store.
    lock.reset();
    if (probe.thumb_path) {
      std::error_code ec;
      fs::remove(root_now / *probe.thumb_path, ec);
    }
    return failed(r.error());
  }
  lock.reset();
  o.category = p.category;
  o.duplicate = duplicate;
  OrderedJson m = OrderedJson::object();
  m["type"] = "done";
  m["path"] = o.path;
  m["id"] = p.id;
  m["name"] = p.name;
  m["category"] = p.category;
  m["size"] = p.size;
  m["duplicate"] = duplicate;
  send(channel, m);
  return o;
}

// Fails as a whole only for an empty list, a failed lock or too little space; a single file's
// failure lands in its own outcome, and the others go on.
Result<std::vector<UploadOutcome>> drive_upload_files(DriveState& state, const std::vector<std::string>& paths,
                                                      Channel* channel, const FreeSpaceProbe& free_space) {
  const std::vector<fs::path> files = collect_upload_files(paths);
  if (files.empty()) return fail(DRIVE_NOTHING_TO_UPLOAD_TEXT);
  std::uint64_t needed = 0;
  for (const auto& f : files) {
    std::error_code ec;
    const auto size = fs::file_size(f, ec);
    // A file whose size cannot be read adds nothing to the sum; its import will report the
    // problem.
    if (!ec) needed += size;
  }
  {
    auto lock = state.store.lock();
    if (!lock) return fail(DRIVE_STORE_LOCKED_TEXT);
    const auto available = free_space((*lock)->root);
    // When the free space is unknown the check is skipped. It is made once for the whole batch,
    // before the first copy.
    if (available && needed > *available) {
      return fail("磁盘剩余空间不足:需要 " + human_size(needed) + ",仅剩 " + human_size(*available));
    }
  }

  std::mutex m;
  std::vector<UploadOutcome> outcomes;
  std::atomic<std::size_t> next{0};
  auto worker = [&] {
    // The atomic counter gives each index to one thread only. Outcomes are added as files finish,
    // so their order may differ from that of the list.
    for (std::size_t i = next++; i < files.size(); i = next++) {
      UploadOutcome o;
      try {
        o = import_drive_file(state, files[i], channel);
      } catch (const std::exception& e) {
        o = UploadOutcome{};
        o.path = path_text(files[i]);
        o.error = std::string("任务异常: ") + e.what();
      }
      std::lock_guard l(m);
      outcomes.push_back(std::move(o));
    }
  };
  std::vector<std::thread> workers;
  // No more threads than files: two files never start more than two. All are joined before
  // outcomes, m and next go out of scope.
  for (std::size_t i = 0; i < std::min(UPLOAD_PARALLEL_FILES, files.size()); ++i) workers.emplace_back(worker);
  for (auto& t : workers) t.join();
  return outcomes;
}

// Absent values become explicit nulls, so each outcome has the same seven keys.
OrderedJson upload_outcome_json(const UploadOutcome& o) {
  OrderedJson j = OrderedJson::object();
  j["id"] = o.id ? OrderedJson(*o.id) : OrderedJson(nullptr);
  j["path"] = o.path;
  j["name"] = o.name;
  j["size"] = o.size;
  j["category"] = o.category ? OrderedJson(*o.category) : OrderedJson(nullptr);
  j["duplicate"] = o.duplicate;
  j["error"] = o.error ? OrderedJson(*o.error) : OrderedJson(nullptr);
  return j;
}

}  // namespace vornale
