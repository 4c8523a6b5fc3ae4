/*
 * Streams a package from the box to disk and gives it its final name only after the byte count has
 * been checked. backup_download validates the folder and name, picks the target and claims its
 * partial file for this process, then download_into does the transfer and the claim is released.
 * Inside, the partial's size decides the Range request, the answer's headers decide between
 * appending and starting over, and only then is the file opened. Disk calls go through
 * run_blocking, and each is awaited before the next step, so the bytes land in order. Failures
 * after opening leave the partial in place for a later attempt.
 */
#include "commands/cloud_backup/backup_download.hpp"

#include "commands/cloud_backup/backup_target.hpp"
#include "commands/cloud_backup/content_range.hpp"
#include "commands/cloud_backup/file_handle.hpp"
#include "commands/cloud_backup/transfer_registry.hpp"
#include "db/text_trim.hpp"
#include "dispatch/ordered_reply.hpp"
#include "http/http_client.hpp"
#include "support/backup_name.hpp"
#include "support/runtime.hpp"
#include "support/utf8_lossy.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <set>
#include <utility>

namespace vornale {

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// stat follows links, so a link to a folder is accepted.
bool is_folder(const std::string& dir) {
  struct stat st {};
  return !dir.empty() && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Partial files being written by this process: a second download into the same one is refused.
class PartialsInUse {
 public:
  bool claim(const std::string& path) {
    std::lock_guard lock(m_);
    // insert reports false when the path is already held, so testing and claiming are one step
    // under the lock.
    return set_.insert(path).second;
  }
  void release(const std::string& path) {
    std::lock_guard lock(m_);
    set_.erase(path);
  }

 private:
  // Guards set_, since downloads may run on different threads.
  std::mutex m_;
  std::set<std::string> set_;
};

PartialsInUse& partials_in_use() {
  // One set for the whole process, built on first use; claims mean nothing unless every download
  // shares it.
  static PartialsInUse p;
  return p;
}

// Writes every byte; the error text on failure (a write that makes no progress counts as one).
std::optional<std::string> write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return errno_text(errno);
    if (n == 0) return std::string("write zero bytes");
    // A write may take only part of the data: after 300 of 1000 bytes the view shrinks to the
    // remaining 700 and the loop goes on.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

// Runs with the partial already claimed by the caller. The references stay valid because the
// caller keeps the request and both paths in its own frame while it awaits this.
boost::asio::awaitable<Result<Json>> download_into(DownloadRequest& r, std::shared_ptr<BackupTransfers> registry,
                                                   const std::filesystem::path& target,
                                                   const std::filesystem::path& partial) {
  BackupTransfers& transfers = *registry;
  std::uint64_t existing = 0;
  {
    auto op = run_blocking([&partial]() -> std::uint64_t {
      struct stat st {};
      // A missing partial counts as 0 bytes, which means a plain request without Range.
      return ::stat(partial.c_str(), &st) == 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    });
    existing = co_await std::move(op);
  }

  auto url = box_url(r.host, "/backup/download", {{"name", r.name}, {"delete", "false"}});
  if (!url) co_return url.failure();

  http::Request req;
  req.url = *url;
  // With 1000 bytes on disk this asks for "bytes=1000-", that is, from the first byte not yet
  // held.
  if (existing > 0) req.headers.push_back({"Range", "bytes=" + std::to_string(existing) + "-"});
  req.buffer_size = 512 * 1024;
  // Room for the pieces that arrive while the last ones are written to disk: with a window of one piece the
  // connection paused on every piece and receiving and writing took turns instead of overlapping.
  req.receive_window = 4 * 1024 * 1024;
  req.idle_timeout = DOWNLOAD_IDLE_LIMIT;
  // Captures the registry pointer and the id by value, so the check does not depend on this
  // coroutine's locals.
  req.should_stop = [registry, id = r.transfer_id] { return is_transfer_cancelled(*registry, id); };
  req.body_limit = http::REPLY_BODY_LIMIT;  // a refusal is read whole only up to the limit; the package streams
  auto started = http::shared_http_client().start(std::move(req));
  if (!started) co_return fail("下载请求失败: " + started.error());
  std::unique_ptr<http::Exchange> x = std::move(*started);
  auto head = co_await x->head();
  if (!head) {
    // A cancelled transfer can surface as a failed head, so the registry is asked first and the
    // user sees the cancel text rather than a network error.
    if (is_transfer_cancelled(transfers, r.transfer_id)) co_return fail("已取消");
    co_return fail("下载请求失败: " + head.error());
  }
  if (head->status < 200 || head->status > 299) co_return fail("盒子返回 HTTP " + std::to_string(head->status));
  // A package is not sent as JSON; a JSON answer with a 2xx status is the box's error message and
  // must not be written to the partial.
  if (header_lower_ascii(head->header("content-type")).find("json") != std::string::npos) {
    auto body = co_await x->read_all();
    co_return fail(reply_error_text(body ? *body : std::string()));
  }

  // Only 206 continues the file. A 200 to a Range request carries the whole package, so the
  // partial is truncated below and counting starts from 0.
  const bool resumed = head->status == 206 && existing > 0;
  const std::optional<std::uint64_t> length =
      head->header("content-length") ? parse_u64(trim_ascii_space(*head->header("content-length"))) : std::nullopt;
  const std::string range = header_lower_ascii(head->header("content-range"));
  std::optional<std::uint64_t> total;
  // The length of a 206 covers just the remaining part: 1000 bytes held plus a length of 500 gives
  // a total of 1500.
  if (length) total = resumed ? existing + *length : *length;
  else if (!range.empty()) total = content_range_total(range);
  if (resumed) {
    // Appending bytes that start elsewhere would corrupt the package: the answer must continue the file.
    const auto start = content_range_start(range);
    const auto stated_total = range.empty() ? std::nullopt : content_range_total(range);
    // With 1000 held and a length of 500, a stated total of 2000 is refused because 1500 does not
    // match it. The total is compared only when both figures are present; the start is checked
    // regardless.
    if (start != existing || (length && stated_total && *stated_total != existing + *length)) {
      co_return fail("盒子续传的字节范围不对（请求自 " + std::to_string(existing) + " 字节起，收到 \"" +
                     range + "\"），.part 未改动");
    }
  }

  // Shared with each blocking job, so the handle exists for as long as a job may use it.
  auto file = std::make_shared<FileHandle>();
  {
    auto op = run_blocking([&partial, resumed, file]() -> std::optional<std::string> {
      // Opened only after the headers passed, so a refused answer leaves the existing partial as
      // it was. The resume branch has no O_CREAT: a partial that vanished meanwhile is an error,
      // not a new file missing its beginning.
      file->fd = resumed ? ::open(partial.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC)
                         : ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
      if (file->fd < 0) return errno_text(errno);
      return std::nullopt;
    });
    auto opened = co_await std::move(op);
    if (opened) co_return fail((resumed ? "打开续传文件失败: " : "创建临时文件失败: ") + *opened);
  }

  // Starts at the bytes already on disk, so progress and the final count cover the whole package
  // and not just this request.
  TransferMeter meter(r.on_progress, resumed ? existing : 0, total);
  for (;;) {
    auto chunk = co_await x->read();
    // Checked before the chunk's own error, for the same reason as at the head.
    if (is_transfer_cancelled(transfers, r.transfer_id)) co_return fail("已取消");
    if (!chunk) {
      // Closed short of a stated length: what arrived is kept and the count below tells what is missing.
      if (x->ended_short() && length) break;
      co_return fail("下载中断: " + chunk.error());
    }
    // An empty chunk marks the regular end of the stream.
    if (chunk->empty()) break;
    // The job borrows chunk by reference; awaiting it before the next read keeps that buffer in
    // place.
    auto op = run_blocking([&chunk, file]() { return write_all(file->fd, *chunk); });
    auto wrote = co_await std::move(op);
    if (wrote) co_return fail("写入失败: " + *wrote);
    meter.account(chunk->size());
  }
  {
    auto op = run_blocking([file]() -> std::optional<std::string> {
      // Takes the descriptor out of the handle before closing, so it cannot be closed a second
      // time through it. A failing close is reported because delayed write errors can appear
      // there.
      const int fd = std::exchange(file->fd, -1);
      if (::close(fd) != 0) return errno_text(errno);
      return std::nullopt;
    });
    auto closed = co_await std::move(op);
    if (closed) co_return fail("落盘失败: " + *closed);
  }
  const std::uint64_t transferred = meter.transferred();
  // Without a total there is nothing to compare, and the end of the stream counts as complete.
  if (total && transferred < *total) {
    co_return fail("下载不完整（" + std::to_string(transferred) + "/" + std::to_string(*total) +
                   " 字节），已保留 .part 供重试续传");
  }
  if (total && transferred > *total) {
    co_return fail("下载超出声明大小（" + std::to_string(transferred) + "/" + std::to_string(*total) +
                   " 字节），已保留 .part");
  }
  {
    auto op = run_blocking([&partial, &target]() -> std::optional<std::string> {
      // Both paths are in the same folder, so the rename is a single step and the final name never
      // shows a half-written package.
      if (::rename(partial.c_str(), target.c_str()) != 0) return errno_text(errno);
      return std::nullopt;
    });
    auto renamed = co_await std::move(op);
    if (renamed) co_return fail("重命名落盘文件失败: " + *renamed);
  }
  const std::uint64_t final_total = total.value_or(transferred);
  meter.send_final(transferred, final_total, std::min(transferred, final_total));

  OrderedJson reply;
  reply["path"] = utf8_lossy(target.native());
  reply["bytes"] = transferred;
  reply["resumed"] = resumed;
  co_return ordered_reply(reply);
}

}  // namespace

// The claim is taken before the partial's size is read, so two downloads in this process cannot
// append to the same file.
boost::asio::awaitable<Result<Json>> backup_download(DownloadRequest r, std::shared_ptr<BackupTransfers> transfers) {
  const std::string dir(trim_unicode_space(r.dest_dir));
  if (!is_folder(dir)) co_return fail("保存目录无效");
  auto name = validate_backup_name(r.name);
  if (!name) co_return name.failure();
  r.name = *name;
  // While "a.zip" does not exist the target stays "a.zip", which is how a retry finds the earlier
  // "a.zip.part" again.
  const std::filesystem::path target = unique_backup_target(dir, *name);
  const std::filesystem::path partial = partial_path_of(target);
  if (!partials_in_use().claim(partial.native())) co_return fail("同一个 .part 正在下载，已拒绝重复下载");
  auto op = download_into(r, transfers, target, partial);
  auto result = co_await std::move(op);
  // Reached for success and for every returned error alike; without it a retry of the same file
  // would be refused.
  partials_in_use().release(partial.native());
  co_return result;
}

}  // namespace vornale
