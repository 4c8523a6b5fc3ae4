/*
 * Delivers a task's items and records how each ended. run_push_task sorts the items into one group
 * per instance and lets a few lanes take the groups; push_device_worker walks a group, marks each
 * item as started, delivers it through push_upload_item or push_install_item and writes its end
 * state. A row is updated before the matching event goes out. Cancellation is polled through
 * is_push_task_cancelled: before each item, during an upload and after a failed one. When the last
 * lane has ended, finish_task derives the task's status from its rows.
 */
#include "commands/cloud_drive/push_runner.hpp"

#include "commands/cloud_drive/push_install.hpp"
#include "commands/cloud_drive/push_tasks.hpp"
#include "db/text_trim.hpp"
#include "db/uuid.hpp"
#include "support/runtime.hpp"

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>

namespace vornale {

namespace asio = boost::asio;

namespace {

// The largest piece of a file held in memory at once, and the buffer size asked of the HTTP
// client.
constexpr std::size_t UPLOAD_READ = 256 * 1024;
// Bytes between two progress events. With 256 KiB pieces that is one event for every fourth piece:
// at 1 MiB, 2 MiB and so on.
constexpr std::int64_t PROGRESS_STEP = 1024 * 1024;

constexpr const char* APKS_REFUSED_TEXT =
    "分包安装(xapk/apks)暂不支持:设备端安装接口在现行固件上不可用,请先拆成单 APK 再推";

// Closes the file on every way out of the upload, early co_return included; -1 stands for a file
// not opened.
struct FileDescriptor {
  int fd = -1;
  ~FileDescriptor() {
    if (fd >= 0) ::close(fd);
  }
};

// A file name inside a multipart head: quotes and line breaks percent-encoded, as browsers send them.
std::string form_file_name(const std::string& name) {
  // A raw quote would end the filename value and a line break would end the header line: a"b.apk
  // goes out as a%22b.apk.
  std::string out;
  for (const char c : name) {
    if (c == '"') out += "%22";
    else if (c == '\r') out += "%0D";
    else if (c == '\n') out += "%0A";
    else out.push_back(c);
  }
  return out;
}

// Returns exactly want bytes or a failure. read may deliver less than asked, so the loop continues
// at got until the piece is full.
Result<std::string> read_piece(int fd, std::size_t want) {
  std::string out(want, '\0');
  std::size_t got = 0;
  while (got < want) {
    const ssize_t n = ::read(fd, out.data() + got, want - got);
    // A signal interrupted the call before any data came; it is simply repeated.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(std::strerror(errno));
    // End of file before the piece is full: the file is now shorter than when it was measured.
    if (n == 0) return fail("文件在上传中变短");
    got += static_cast<std::size_t>(n);
  }
  return out;
}

// Items with equal keys are delivered one after the other. The container is part of the key, so
// two containers behind the same address and port still form two groups.
std::string group_key(const PushItem& item) {
  return item.device.host_ip + ":" + item.device.api_port + "#" + item.device.container;
}

}  // namespace

// Streams the file as a multipart POST: measure and open, then head, pieces and tail, then the
// verdict in the reply. It sends progress events itself but leaves the row and the end event to
// the caller.
asio::awaitable<Result<std::int64_t>> push_upload_item(const PushContext& c, const PushItem& item) {
  const std::string url = "http://" + item.device.host_ip + ":" + item.device.api_port + "/upload";
  const std::string path = item.file_path.string();
  const std::int64_t fallback = item.size;
  // The size on disk now, because the announced length must match the bytes sent; the item's
  // recorded size serves only when stat fails.
  auto measure = [&path, fallback] {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<std::int64_t>(st.st_size) : fallback;
  };
  const std::int64_t size = co_await run_blocking(measure);
  FileDescriptor file;
  auto open_file = [&path, &file]() -> std::optional<std::string> {
    file.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (file.fd < 0) return std::string(std::strerror(errno));
    return std::nullopt;
  };
  const std::optional<std::string> refused = co_await run_blocking(open_file);
  if (refused) co_return fail("打开文件失败: " + *refused);

  // Made anew for each upload. The boundary must not occur in the file's bytes, where it would end
  // the part early.
  const std::string boundary = "----vornale" + uuid_hex();
  const std::string head = "--" + boundary +
                           "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"" +
                           form_file_name(item.file_name) + "\"\r\nContent-Type: application/octet-stream\r\n\r\n";
  const std::string tail = "\r\n--" + boundary + "--\r\n";
  http::Request req;
  req.method = "POST";
  req.url = url;
  req.headers.push_back({"Content-Type", "multipart/form-data; boundary=" + boundary});
  req.streamed_body = true;
  // The body is written piece by piece, so its full length is announced beforehand, the multipart
  // framing included.
  req.streamed_size = head.size() + static_cast<std::uint64_t>(size) + tail.size();
  req.buffer_size = static_cast<long>(UPLOAD_READ);
  req.body_limit = http::REPLY_BODY_LIMIT;
  // A cancel of the task ends the upload where it is, also one whose instance has gone quiet.
  req.should_stop = [state = c.state, task = c.task_id] { return is_push_task_cancelled(*state, task); };
  auto started = c.client->start(std::move(req));
  if (!started) co_return fail("构造请求失败: " + started.error());
  std::unique_ptr<http::Exchange> x = std::move(*started);

  std::int64_t sent = 0;
  std::int64_t next_report = PROGRESS_STEP;
  auto head_op = x->write_body(head);
  auto wrote = co_await std::move(head_op);
  const int fd = file.fd;
  while (wrote && sent < size) {
    // Cut to what is left: a file of 600 KiB goes out as 262144, 262144 and 90112 bytes. Bytes
    // appended after the measuring are not sent.
    const auto want = static_cast<std::size_t>(std::min<std::int64_t>(UPLOAD_READ, size - sent));
    auto read = [fd, want] { return read_piece(fd, want); };
    auto piece = co_await run_blocking(read);
    // The announced length can no longer be met, so the exchange is cancelled instead of finished.
    if (!piece) {
      x->cancel();
      co_return fail("请求设备失败: " + piece.error());
    }
    sent += static_cast<std::int64_t>(piece->size());
    if (sent >= next_report) {
      send_push_progress(c, item.id, sent);
      next_report = sent + PROGRESS_STEP;
    }
    auto op = x->write_body(std::move(*piece));
    wrote = co_await std::move(op);
  }
  // The loop also ends on a failed write, and then no tail follows. An empty file skips the loop
  // and sends head and tail alone.
  if (wrote) {
    auto op = x->write_body(tail);
    wrote = co_await std::move(op);
  }
  if (!wrote) co_return fail("请求设备失败: " + wrote.error());
  x->finish_body();
  auto answer = co_await x->head();
  if (!answer) co_return fail("请求设备失败: " + answer.error());
  auto body = co_await x->read_all();
  const std::string text = body ? *body : std::string();
  if (answer->status < 200 || answer->status > 299) co_return fail("设备返回 HTTP " + std::to_string(answer->status));
  // An instance's answer is a short envelope: one that runs past the limit is no success, and its start is
  // the reason.
  if (x->body_cut()) co_return fail("设备返回错误: " + std::string(trim_unicode_space(text)));
  // Parsing with exceptions off: text that is no JSON gives a discarded value, which is no object.
  // Such a reply, or one without an integer code, is judged by its HTTP status alone.
  const Json parsed = Json::parse(text, nullptr, false);
  if (parsed.is_object()) {
    auto code = parsed.find("code");
    if (code != parsed.end() && code->is_number_integer()) {
      // The code is compared in the type the parser stored: 200 arrives as unsigned, a negative
      // code as signed. An HTTP 200 whose body says code 500 is thus a failure.
      const bool accepted = code->is_number_unsigned() ? (code->get<std::uint64_t>() == 200 || code->get<std::uint64_t>() == 201)
                                                       : (code->get<std::int64_t>() == 200 || code->get<std::int64_t>() == 201);
      if (!accepted) co_return fail("设备返回错误: " + std::string(trim_unicode_space(text)));
    }
  }
  co_return size;
}

namespace {

// Also runs for rows the cancel call has already marked: that call sends no event, so the page
// learns of each item from here.
asio::awaitable<void> mark_cancelled(const PushContext& c, const PushItem& item) {
  auto op = update_push_item(c, item.id, "canceled", std::string(PUSH_TASK_CANCELLED_TEXT), std::nullopt, std::nullopt);
  co_await std::move(op);
  send_push_item_event(c, item.id, {{"status", "canceled"}, {"error", PUSH_TASK_CANCELLED_TEXT}});
}

// A failed item does not stop the ones behind it. After a cancel the rest are still walked, so
// that each gets its row and event.
asio::awaitable<void> push_device_worker(const PushContext& c, const std::vector<const PushItem*>& group) {
  for (const PushItem* item : group) {
    if (is_push_task_cancelled(*c.state, c.task_id)) {
      co_await mark_cancelled(c, *item);
      continue;
    }
    const bool install = item->action == PUSH_ACTION_INSTALL || item->action == PUSH_ACTION_INSTALL_APKS;
    const std::string running = install ? "installing" : "transferring";
    auto starting = update_push_item(c, item->id, running, std::nullopt, std::nullopt, std::nullopt);
    co_await std::move(starting);
    send_push_item_event(c, item->id, {{"status", running}});

    // Starts as the refusal: install_apks matches neither branch below and keeps it, so such a
    // package fails without a request being sent.
    Result<PushOutcome> outcome = fail(APKS_REFUSED_TEXT);
    if (item->action == PUSH_ACTION_INSTALL) {
      // An install keeps the outcome it returns, even when the task was cancelled meanwhile; only
      // the upload branch asks again.
      outcome = co_await push_install_item(c, *item);
    } else if (!install) {
      auto uploaded = co_await push_upload_item(c, *item);
      if (uploaded) {
        outcome = PushOutcome{*uploaded, std::nullopt};
      } else if (is_push_task_cancelled(*c.state, c.task_id)) {
        co_await mark_cancelled(c, *item);  // stopped by the cancel, not refused by the instance
        continue;
      } else {
        outcome = uploaded.failure();
      }
    }
    if (outcome) {
      auto op = update_push_item(c, item->id, "success", std::nullopt, outcome->transferred, outcome->note);
      co_await std::move(op);
      OrderedJson fields = {{"status", "success"}};
      if (outcome->note) fields["note"] = *outcome->note;
      send_push_item_event(c, item->id, fields);
    } else {
      auto op = update_push_item(c, item->id, "failed", outcome.error(), std::nullopt, std::nullopt);
      co_await std::move(op);
      send_push_item_event(c, item->id, {{"status", "failed"}, {"error", outcome.error()}});
    }
  }
}

// Ends the task: its status from its items (or "canceled"), then push_done. Nothing when the store is broken.
std::optional<std::string> finish_task(DriveState& state, const std::string& task_id, bool cancelled) {
  auto lock = state.store.lock();
  if (!lock) return std::nullopt;
  sqlite::Connection& db = (*lock)->db;
  std::int64_t succeeded = 0;
  std::int64_t failed = 0;
  auto count = db.prepare(
      "SELECT count(CASE WHEN status = 'success' THEN 1 END), count(CASE WHEN status IN ('failed', 'skipped') THEN 1 END)"
      " FROM drive_push_task_item WHERE task_id = ?1");
  if (count) {
    count->bind(1, task_id);
    auto row = count->step();
    if (row && *row) {
      succeeded = count->integer(0);
      failed = count->integer(1);
    }
  }
  // A cancel outranks the counts, even if some items succeeded. Otherwise 3 succeeded and 1 failed
  // give "partial", 0 and 2 give "failed", and no failure at all gives "finished".
  const std::string status = cancelled ? "canceled" : failed == 0 ? "finished" : succeeded == 0 ? "failed" : "partial";
  auto st = db.prepare("UPDATE drive_push_task SET status = ?2, finished_at = datetime('now', 'localtime') WHERE id = ?1");
  if (st) (void)st->bind(1, task_id).bind(2, status).run();
  return status;
}

}  // namespace

// Context and items are taken by value and live in this coroutine's frame. The groups point into
// items and the lanes refer to locals, so the function must not return before the last lane ended,
// nor change items meanwhile.
asio::awaitable<void> run_push_task(PushContext c, std::vector<PushItem> items) {
  // Device groups in the order their first item appears.
  std::vector<std::vector<const PushItem*>> groups;
  // Maps a group key to its position in groups. Items f1/A, f1/B, f2/A, f2/B become A: f1, f2 and
  // B: f1, f2. emplace leaves a known key as it is and returns its position.
  std::map<std::string, std::size_t> index;
  for (const PushItem& item : items) {
    auto [it, added] = index.emplace(group_key(item), groups.size());
    if (added) groups.emplace_back();
    groups[it->second].push_back(&item);
  }

  // Five lanes take the next group as each finishes its last one.
  const asio::any_io_executor ex = co_await asio::this_coro::executor;
  // Used as a signal, not a clock: it is set to the end of time, and the last lane to finish
  // cancels it to wake the wait below.
  asio::steady_timer all_done(ex, asio::steady_timer::time_point::max());
  std::size_t next = 0;
  // Three groups get three lanes, twelve get five, and none get none, in which case the wait is
  // skipped.
  std::size_t lanes = std::min(PUSH_PARALLEL_DEVICES, groups.size());
  auto lane = [&]() -> asio::awaitable<void> {
    while (next < groups.size()) {
      // No co_await stands between the test of next and its increment, so two lanes cannot take
      // the same group. next and lanes are plain counters, which relies on the executor running
      // one handler at a time.
      const auto& group = groups[next++];
      co_await push_device_worker(c, group);
    }
  };
  // The loop needs a fixed bound, since lanes drops as lanes finish.
  const std::size_t started = lanes;
  for (std::size_t i = 0; i < started; ++i) {
    asio::co_spawn(ex, lane(), asio::bind_executor(ex, [&](std::exception_ptr) {
      if (--lanes == 0) all_done.cancel();
    }));
  }
  // The count decides, not the wake-up: if the lanes ended before the wait began, nothing is
  // awaited. The cancelled wait reports an error, which ec takes in so that it does not throw.
  while (lanes > 0) {
    boost::system::error_code ec;
    co_await all_done.async_wait(asio::redirect_error(asio::use_awaitable, ec));
  }

  // Read after the last lane ended, so a cancel that came during the final item still counts.
  const bool cancelled = is_push_task_cancelled(*c.state, c.task_id);
  DriveState& state = *c.state;
  const std::string& task_id = c.task_id;
  auto finish = [&] { return finish_task(state, task_id, cancelled); };
  const std::optional<std::string> status = co_await run_blocking(finish);
  if (!status || !c.events) co_return;
  OrderedJson done = OrderedJson::object();
  done["type"] = "push_done";
  done["taskId"] = c.task_id;
  done["status"] = *status;
  (void)c.events->send(done);
}

}  // namespace vornale
