/*
 * Uploads pack files to a box and answers screen queries for a model, using the model_display
 * table as a cache. A query is served from the table unless a refresh is asked for or no row
 * exists; then the pack is downloaded under a size limit, its display.json extracted and parsed,
 * and the result stored and read back. Both cache helpers take the database lock themselves and
 * release it on return, so no lock is held across a co_await. Box refusals and transport errors
 * come back as failure texts.
 */
#include "commands/model_display/model_pack.hpp"

#include "commands/model_display/display_json.hpp"
#include "commands/model_display/pack_zip.hpp"
#include "db/text_trim.hpp"
#include "dispatch/ordered_reply.hpp"
#include "http/http_client.hpp"
#include "support/runtime.hpp"
#include "support/utf8_lossy.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>

namespace vornale {

namespace {

// Cuts without splitting a character, so the excerpt stays valid UTF-8 when the input is. Each
// round takes one byte plus its continuation bytes (10xxxxxx): with n = 1, a three-byte character
// is returned whole. Shorter text comes back unchanged.
std::string first_chars(std::string_view text, std::size_t n) {
  // Whole UTF-8 code points: count lead bytes.
  std::size_t i = 0, count = 0;
  while (i < text.size() && count < n) {
    ++i;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    ++count;
  }
  return std::string(text.substr(0, i));
}

std::string lower_ascii(std::string s) {
  for (char& c : s) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return s;
}

constexpr const char* PACK_IMPORT_FAILED_PREFIX = "机型包导入失败：";

std::string unreachable(const std::string& ip, std::uint16_t port, const std::string& error) {
  return "连不上盒子 " + ip + ":" + std::to_string(port) + "：" + error;
}

// The cached row as the display record, or nothing when there is none.
Result<std::optional<OrderedJson>> read_cached(AliasDb& db, const std::string& pkg) {
  // Declared before the statement, so the statement is destroyed first, while the lock is still
  // held.
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
  auto stmt = (*lock)->prepare(
      "SELECT pkg_name, width, height, dpi, fps, source, source_host, fetched_at FROM model_display WHERE pkg_name = ?1");
  if (!stmt) return stmt.failure();
  stmt->bind(1, pkg);
  auto row = stmt->step();
  if (!row) return row.failure();
  // No row is a normal result, kept apart from a database failure: the outer Result succeeds and
  // the inner optional is empty.
  if (!*row) return std::optional<OrderedJson>();
  OrderedJson r;
  r["pkgName"] = stmt->text(0);
  r["width"] = stmt->integer(1);
  r["height"] = stmt->integer(2);
  r["dpi"] = stmt->integer(3);
  // fps and source_host may be NULL in the table and then appear as JSON null rather than being
  // left out.
  r["fps"] = stmt->is_null(4) ? OrderedJson(nullptr) : OrderedJson(stmt->real(4));
  r["source"] = stmt->text(5);
  r["sourceHost"] = stmt->is_null(6) ? OrderedJson(nullptr) : OrderedJson(stmt->text(6));
  r["fetchedAt"] = stmt->text(7);
  r["cached"] = true;
  return std::optional<OrderedJson>(std::move(r));
}

// Inserts or replaces the single row of a package, so a refresh overwrites every stored value,
// including an earlier fps that is now unknown. The conflict clause relies on pkg_name being
// unique. The timestamp is the database's local time at the moment of the write.
Result<void> write_cached(AliasDb& db, const std::string& pkg, const ModelScreen& s, const std::string& source_host) {
  auto lock = db.db.lock();
  if (!lock) return fail(ALIAS_DB_LOCKED_TEXT);
  auto stmt = (*lock)->prepare(
      "INSERT INTO model_display (pkg_name, width, height, dpi, fps, source, source_host, fetched_at) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, datetime('now','localtime')) "
      "ON CONFLICT(pkg_name) DO UPDATE SET width = excluded.width, height = excluded.height, dpi = excluded.dpi, "
      "fps = excluded.fps, source = excluded.source, source_host = excluded.source_host, "
      "fetched_at = excluded.fetched_at");
  if (!stmt) return stmt.failure();
  stmt->bind(1, pkg).bind(2, s.width).bind(3, s.height).bind(4, s.dpi);
  if (s.fps) stmt->bind(5, static_cast<double>(*s.fps));
  else stmt->bind_null(5);
  stmt->bind(6, s.source).bind(7, source_host);
  return stmt->run();
}

// Reads the body up to the pack limit plus one byte; the count read when it goes past.
struct PackBody {
  std::string bytes;
  bool too_large = false;
};

// Collects chunks until an empty one marks the end of the body. The size is tested after each
// append, so memory use can pass PACK_MAX_BYTES by at most the last chunk, and reading stops
// there. Going past the limit is reported through too_large, not as a failure, so the caller can
// word it with the byte count.
boost::asio::awaitable<Result<PackBody>> read_pack_body(http::Exchange& x) {
  PackBody out;
  for (;;) {
    auto chunk = co_await x.read();
    if (!chunk) co_return chunk.failure();
    if (chunk->empty()) break;
    out.bytes += *chunk;
    if (out.bytes.size() > PACK_MAX_BYTES) {
      out.too_large = true;
      break;
    }
  }
  co_return out;
}

std::string pack_too_large(std::uint64_t n) { return "机型包过大（" + std::to_string(n) + " 字节），已拒绝"; }

}  // namespace

// Reads the whole file into memory, posts it as a multipart form and judges the box's answer in
// three steps: HTTP status, then a cut body, then the code inside the JSON envelope. The path is
// trimmed first, so surrounding blanks from a paste do no harm.
boost::asio::awaitable<Result<std::string>> model_pack_import(std::string host_ip, std::uint16_t host_port,
                                                             std::string zip_path) {
  const std::string path(trim_unicode_space(zip_path));
  struct stat st {};
  // stat follows symbolic links, so a link to a regular file is accepted, while a directory gets
  // the same text as a missing file.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) co_return fail("机型包文件不存在: " + path);
  const std::string file_name = utf8_lossy(std::filesystem::path(path).filename().native());
  if (file_name.empty()) co_return fail("路径缺少文件名: " + path);
  std::string bytes;
  {
    // File reading runs through run_blocking to keep it off the coroutine's own thread of work.
    // The lambda borrows path and bytes from this frame, which holds because the result is awaited
    // before either goes away.
    auto op = run_blocking([&path, &bytes]() -> std::optional<std::string> {
      std::ifstream in(path, std::ios::binary);
      if (!in) return std::string(std::strerror(errno));
      std::ostringstream buf;
      buf << in.rdbuf();
      // Only badbit on the input counts as a read error. An empty file sets failbit on buf instead
      // and goes on as an empty upload.
      if (in.bad()) return std::string("read failed");
      bytes = std::move(buf).str();
      return std::nullopt;
    });
    auto failed = co_await std::move(op);
    if (failed) co_return fail("读取机型包失败: " + *failed);
  }
  http::Request req;
  req.method = "POST";
  req.url = "http://" + host_ip + ":" + std::to_string(host_port) + "/phoneModel/import";
  req.form.push_back(http::FormPart{"file", std::move(bytes), file_name, std::string("application/zip")});
  req.timeout = PACK_IMPORT_LIMIT;
  req.body_limit = http::REPLY_BODY_LIMIT;
  auto op = http::shared_http_client().fetch(std::move(req));
  auto answer = co_await std::move(op);
  if (!answer) co_return fail(unreachable(host_ip, host_port, answer.error()));
  const std::string body(trim_unicode_space(utf8_lossy(answer->body)));
  if (answer->head.status < 200 || answer->head.status > 299) {
    co_return fail("盒子返回 HTTP " + std::to_string(answer->head.status) + ": " + first_chars(body, 200));
  }
  // The box's answer is a short envelope: one that runs past the limit is no success, and its start is the
  // reason.
  if (answer->body_cut) co_return fail(PACK_IMPORT_FAILED_PREFIX + first_chars(body, 200));
  // Parsing without exceptions gives a discarded value for text that is not JSON; it is no object,
  // so a plain-text 2xx answer counts as success.
  auto parsed = nlohmann::json::parse(body, nullptr, false);
  if (parsed.is_object()) {
    // Only an integer code other than 0 or 200 means refusal. An envelope without a code, or with
    // a code of another type, is accepted as it stands.
    auto code = parsed.find("code");
    if (code != parsed.end() && code->is_number_integer()) {
      // Signed and unsigned values are compared in their own type, so a huge unsigned code is not
      // narrowed first.
      const bool ok = code->is_number_unsigned() ? (code->get<std::uint64_t>() == 0 || code->get<std::uint64_t>() == 200)
                                                 : (code->get<std::int64_t>() == 0 || code->get<std::int64_t>() == 200);
      if (!ok) {
        std::string why = "导入失败";
        if (auto m = parsed.find("message"); m != parsed.end() && m->is_string()) why = m->get<std::string>();
        else if (auto e = parsed.find("error"); e != parsed.end() && e->is_string()) why = e->get<std::string>();
        co_return fail(PACK_IMPORT_FAILED_PREFIX + why);
      }
    }
  }
  co_return body.empty() ? std::string("机型包已导入") : body;
}

// Answers from the cache when it can, and otherwise downloads the pack and refreshes the row.
// Nothing is written until the display.json has been read successfully, so a failed refresh leaves
// the earlier row in place. The shared pointer keeps the database alive across the suspensions.
boost::asio::awaitable<Result<Json>> model_display_get(std::shared_ptr<AliasDb> db, std::string host_ip,
                                                       std::uint16_t host_port, std::string pkg_name, bool refresh) {
  const std::string pkg(trim_unicode_space(pkg_name));
  if (pkg.empty()) co_return fail("机型包名为空");
  if (!refresh) {
    auto cached = read_cached(*db, pkg);
    if (!cached) co_return cached.failure();
    if (*cached) co_return ordered_reply(**cached);
  }
  http::Request req;
  req.method = "POST";
  req.url = "http://" + host_ip + ":" + std::to_string(host_port) + "/phoneModel/export";
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = nlohmann::json{{"name", pkg}}.dump();
  req.timeout = PACK_EXPORT_LIMIT;
  req.body_limit = http::REPLY_BODY_LIMIT;  // a refusal is read whole only up to the limit; the pack streams
  auto started = http::shared_http_client().start(std::move(req));
  if (!started) co_return fail(unreachable(host_ip, host_port, started.error()));
  std::unique_ptr<http::Exchange> x = std::move(*started);
  auto head = co_await x->head();
  if (!head) co_return fail(unreachable(host_ip, host_port, head.error()));
  // A pack arrives as a zip, so a JSON content type means the box refused. This is tested before
  // the status because the refusal's own message says more than an HTTP number.
  if (lower_ascii(head->header("content-type").value_or("")).find("json") != std::string::npos) {
    auto all = co_await x->read_all();
    // A body that cannot be read becomes empty text, which then falls through to the general
    // refusal at the end of this branch.
    const std::string body(trim_unicode_space(all ? utf8_lossy(*all) : std::string()));
    auto parsed = nlohmann::json::parse(body, nullptr, false);
    std::optional<std::int64_t> code;
    std::string message;
    if (parsed.is_object()) {
      if (auto c = parsed.find("code"); c != parsed.end() && c->is_number_integer() && !c->is_number_unsigned()) {
        code = c->get<std::int64_t>();
      } else if (c != parsed.end() && c->is_number_unsigned() && c->get<std::uint64_t>() <= INT64_MAX) {
        code = static_cast<std::int64_t>(c->get<std::uint64_t>());
      }
      // message wins over msg whenever the key is present, even if its value is not a string.
      auto m = parsed.contains("message") ? parsed.find("message") : parsed.find("msg");
      if (m != parsed.end() && m->is_string()) message = std::string(trim_unicode_space(m->get<std::string>()));
    }
    // This code has its own explanation, which takes precedence over the box's message; an absent
    // code never compares equal.
    if (code == 10012) co_return fail("这台盒子还没有该机型的机型包（机型被用过、或手工导入后才会落地）");
    if (!message.empty()) co_return fail(message);
    co_return fail("盒子拒绝了取包请求：" + first_chars(body, 120));
  }
  if (head->status < 200 || head->status > 299) co_return fail("盒子返回 HTTP " + std::to_string(head->status));
  // A stated length over the limit is refused before any body is read. The header may be missing,
  // so read_pack_body counts the bytes as well.
  if (auto length = head->content_length(); length && *length > PACK_MAX_BYTES) co_return fail(pack_too_large(*length));
  auto read = read_pack_body(*x);
  auto body = co_await std::move(read);
  if (!body) co_return fail("读取机型包失败：" + body.error());
  if (body->too_large) co_return fail(pack_too_large(body->bytes.size()));
  // Zip files begin with "PK"; testing that here gives a clearer reason than a zip parser error
  // would.
  if (body->bytes.size() < 2 || body->bytes.compare(0, 2, "PK") != 0) {
    co_return fail("盒子返回的不是机型包（响应不是 zip）");
  }
  auto display = read_pack_display_json(body->bytes);
  if (!display) co_return display.failure();
  auto screen = read_display_json(*display);
  if (!screen) co_return screen.failure();
  const std::string source_host = host_ip + ":" + std::to_string(host_port);
  if (auto wrote = write_cached(*db, pkg, *screen, source_host); !wrote) co_return wrote.failure();
  // Read back because fetchedAt is set by the database, and so that fresh and cached answers are
  // built by the same code.
  auto back = read_cached(*db, pkg);
  if (!back) co_return back.failure();
  if (!*back) co_return fail("缓存写入后读不回来");
  co_return ordered_reply(**back);
}

}  // namespace vornale
