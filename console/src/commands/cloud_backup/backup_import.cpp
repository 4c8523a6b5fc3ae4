/*
 * Uploads a local package to a box and follows the progress frames it sends back until the restore
 * ends. backup_import_stream checks the file, name and URL before it opens anything, then
 * alternates between read_piece and write_body until the stated size has been sent. After the body
 * is finished it reads the answer, passing chunks through ImportFrames and each cut frame to the
 * page. Success depends on the completion recorded there, not on the HTTP status alone. Cancelling
 * is checked in both phases.
 */
#include "commands/cloud_backup/backup_import.hpp"

#include "commands/cloud_backup/import_frames.hpp"
#include "commands/cloud_backup/file_handle.hpp"
#include "commands/cloud_backup/transfer_registry.hpp"
#include "db/text_trim.hpp"
#include "dispatch/ordered_reply.hpp"
#include "http/http_client.hpp"
#include "support/backup_name.hpp"
#include "support/runtime.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace vornale {

// All five options may be absent; r.ok() is asked once, after the last read, and covers them all.
Result<ImportStreamOptions> JsonRead<ImportStreamOptions, void>::read(const Json& v) {
  RecordReader r(v, "ImportStreamOptions", 5);
  ImportStreamOptions o;
  o.index_num = r.optional<std::int32_t>("indexNum");
  o.name = r.optional<std::string>("name");
  o.start = r.optional<bool>("start");
  o.keep_mac = r.optional<bool>("keepMac");
  o.keep_ports = r.optional<bool>("keepPorts");
  if (!r.ok()) return r.failure();
  return o;
}

// An absent option is left out, which differs from false: keepMac set to false is sent as "false",
// while an unset one leaves the choice to the box.
std::vector<std::pair<std::string, std::string>> import_query(const std::string& filename, const ImportStreamOptions& o) {
  std::vector<std::pair<std::string, std::string>> q{{"filename", filename}};
  const auto flag = [](bool b) { return std::string(b ? "true" : "false"); };
  if (o.index_num) q.emplace_back("indexNum", std::to_string(*o.index_num));
  if (o.name) {
    const std::string name(trim_unicode_space(*o.name));
    // A name of blanks only is treated as not given.
    if (!name.empty()) q.emplace_back("name", name);
  }
  if (o.start) q.emplace_back("start", flag(*o.start));
  if (o.keep_mac) q.emplace_back("keepMac", flag(*o.keep_mac));
  if (o.keep_ports) q.emplace_back("keepPorts", flag(*o.keep_ports));
  return q;
}

namespace {

// The next piece of at most `want` bytes; an empty piece before the stated size is a read error.
Result<std::string> read_piece(int fd, std::size_t want) {
  std::string buf(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, buf.data() + got, want - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    // The end of the file ends the piece early: if 262144 bytes are wanted and 100 remain, those
    // 100 are returned, and the next call fails because it gets none.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  if (got == 0) return fail("the file ended before its size");
  buf.resize(got);
  return buf;
}

}  // namespace

// Takes the request by value, so its strings and channels live in the coroutine frame across every
// await.
boost::asio::awaitable<Result<Json>> backup_import_stream(ImportRequest r, std::shared_ptr<BackupTransfers> transfers) {
  const std::string path(trim_unicode_space(r.file_path));
  std::uint64_t size = 0;
  {
    auto op = run_blocking([&path, &size]() -> std::optional<std::string> {
      struct stat st {};
      if (::stat(path.c_str(), &st) != 0) return std::string("读取备份包失败: ") + std::strerror(errno);
      if (!S_ISREG(st.st_mode)) return std::string("备份包不是文件");
      // An empty file is refused here, so the upload loop below runs at least once.
      if (st.st_size == 0) return std::string("备份包是空文件（0 字节）");
      // This size is used for the request's length, the meter and the loop's end, so all three
      // agree.
      size = static_cast<std::uint64_t>(st.st_size);
      return std::nullopt;
    });
    auto refused = co_await std::move(op);
    if (refused) co_return fail(*refused);
  }
  auto filename = validate_backup_name(r.filename);
  if (!filename) co_return filename.failure();
  auto url = box_url(r.host, r.v2 ? "/androidV2/import" : "/android/import", import_query(*filename, r.options));
  if (!url) co_return url.failure();
  auto file = std::make_shared<FileHandle>();
  {
    // path is borrowed from the frame, which the await keeps alive; the handle is shared with the
    // job.
    auto op = run_blocking([&path, file]() -> std::optional<std::string> {
      file->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
      if (file->fd < 0) return std::string(std::strerror(errno));
      return std::nullopt;
    });
    auto refused = co_await std::move(op);
    if (refused) co_return fail("打开备份包失败: " + *refused);
  }
  TransferMeter meter(r.on_progress, 0, size);
  BackupTransfers& registry = *transfers;

  http::Request req;
  req.method = "POST";
  req.url = *url;
  req.headers.push_back({"Content-Type", "application/octet-stream"});
  // The body is not set up front: write_body supplies it piece by piece, and streamed_size
  // announces its total.
  req.streamed_body = true;
  req.streamed_size = size;
  req.buffer_size = 256 * 1024;
  // Lets the client notice a cancel while it is waiting, between the explicit checks in the loops.
  req.should_stop = [transfers, id = r.transfer_id] { return is_transfer_cancelled(*transfers, id); };
  req.body_limit = http::REPLY_BODY_LIMIT;  // a refusal is read whole only up to the limit; the frames stream
  auto started = http::shared_http_client().start(std::move(req));
  if (!started) co_return fail("上传请求失败: " + started.error());
  std::unique_ptr<http::Exchange> x = std::move(*started);

  // The body is exactly the file's stated size: a file that grows is not read past it.
  std::uint64_t sent = 0;
  while (sent < size) {
    if (is_transfer_cancelled(registry, r.transfer_id)) {
      // The body is still incomplete here, so the exchange is cancelled before leaving.
      x->cancel();
      co_return fail("上传请求失败: 已取消");
    }
    // A file of 614400 bytes goes out as 262144, 262144 and 90112.
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(IMPORT_PIECE, size - sent));
    auto op = run_blocking([file, want] { return read_piece(file->fd, want); });
    auto piece = co_await std::move(op);
    if (!piece) {
      x->cancel();
      co_return fail("上传请求失败: " + piece.error());
    }
    sent += piece->size();
    // Counted before the write because the piece is moved away on the next line. Progress
    // therefore shows bytes handed over, not bytes the box has confirmed.
    meter.account(piece->size());
    auto wop = x->write_body(std::move(*piece));
    auto wrote = co_await std::move(wop);
    if (!wrote) {
      // A cancel can make the write itself fail, so it is told apart from a real network error.
      if (is_transfer_cancelled(registry, r.transfer_id)) co_return fail("上传请求失败: 已取消");
      co_return fail("上传请求失败: " + wrote.error());
    }
  }
  // Marks the end of the body; the answer is awaited only after that.
  x->finish_body();
  auto head = co_await x->head();
  if (!head) co_return fail("上传请求失败: " + head.error());
  if (head->status < 200 || head->status > 299) co_return fail("盒子返回 HTTP " + std::to_string(head->status));
  // Progress does not arrive as JSON, so a JSON answer is the box's refusal even with a 2xx
  // status.
  if (header_lower_ascii(head->header("content-type")).find("json") != std::string::npos) {
    auto body = co_await x->read_all();
    co_return fail(reply_error_text(body ? *body : std::string()));
  }

  ImportFrames frames;
  std::vector<std::string> cut;
  for (;;) {
    auto chunk = co_await x->read();
    if (is_transfer_cancelled(registry, r.transfer_id)) co_return fail("已取消");
    if (!chunk) co_return fail("读取进度流失败: " + chunk.error());
    if (chunk->empty()) break;
    // Emptied for each chunk, otherwise frames already sent would go to the page again.
    cut.clear();
    auto fed = frames.feed(*chunk, cut);
    for (const auto& f : cut) {
      // The result is ignored on purpose of the flow: a page that no longer listens does not stop
      // the restore from being followed.
      if (r.on_frame) (void)r.on_frame->send(Json(f));
    }
    // Looked at after the loop, so frames cut before the failure still reach the page.
    if (!fed) co_return fed.failure();
  }
  // Closes the upload's progress at 100 percent; it says nothing about the restore, which is
  // judged below.
  meter.send_final(size, size, size);
  // A reported error takes precedence over completion, and a stream that simply ends without a
  // completion event is a failure too.
  if (frames.error()) co_return fail(*frames.error());
  if (!frames.completed()) co_return fail("进度流结束但没有收到完成事件（盒子可能已中途失败，请到云机列表核对）");
  OrderedJson reply;
  // The box may complete without naming the instance; the reply then holds null.
  reply["name"] = frames.instance_name() ? OrderedJson(*frames.instance_name()) : OrderedJson(nullptr);
  co_return ordered_reply(reply);
}

}  // namespace vornale
