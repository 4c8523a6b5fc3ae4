/*
 * Installs a package on one instance and decides whether that worked from two sources: the box's
 * job report and the version the instance itself shows. push_install_item drives the steps in
 * order: serve the file, submit, follow the job, withdraw the file, ask the device, compose the
 * result. The box's side is boiled down to an InstallVerdict, the device's to a DeviceCheck, and
 * only compose_install_outcome weighs them against each other. The context and the item are passed
 * by reference through all the coroutines, so both must outlive the whole push.
 */
#include "commands/cloud_drive/push_install.hpp"

#include "commands/cloud_drive/lan_address.hpp"
#include "commands/cloud_drive/lan_file_server.hpp"
#include "db/text_trim.hpp"
#include "db/uuid.hpp"
#include "support/runtime.hpp"
#include "support/utf8_lossy.hpp"

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include <algorithm>
#include <cstdio>

namespace vornale {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

namespace {

// These three limit a single request each. How long a job is followed is set by c.timing.deadline.
constexpr auto SUBMIT_LIMIT = std::chrono::seconds(20);
constexpr auto POLL_LIMIT = std::chrono::seconds(10);
constexpr auto AGENT_LIMIT = std::chrono::seconds(10);
constexpr std::size_t STATUS_TEXT_CHARS = 300;
// Why an answer cut at the reply limit counts as unreadable, whatever its first bytes say.
constexpr const char* REPLY_CUT_TEXT = "响应超过 64 KiB，未读完";

std::string trimmed(const std::optional<std::string>& v) { return v ? std::string(trim_unicode_space(*v)) : std::string(); }

// check_device puts the name unquoted into a shell command, so only letters, digits, dot and
// underscore pass. A space or a semicolon would change the command's meaning.
bool is_package_name(const std::string& p) {
  if (p.empty()) return false;
  for (const char c : p) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_';
    if (!ok) return false;
  }
  return true;
}

// Only A to Z are folded; all other bytes must be equal as they are.
bool equals_ascii_nocase(const std::string& a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// The first `n` characters (code points) of a UTF-8 text, with "…" when it was longer.
std::string cut_chars(const std::string& text, std::size_t n) {
  std::size_t chars = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    // Continuation bytes (10xxxxxx) belong to a character already counted, so the cut falls on a
    // first byte and never splits a character. With n = 2, "ab" stays whole and "abc" becomes
    // "ab…", because the test only fires when a third character begins.
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (chars == n) return text.substr(0, i) + "…";
    ++chars;
  }
  return text;
}

std::string failure_reason(const OrderedJson& v) {
  if (v.is_string()) {
    const std::string t(trim_unicode_space(v.get<std::string>()));
    if (!t.empty()) return t;
  }
  return "宿主机未给出失败原因";
}

std::optional<std::int64_t> json_integer(const OrderedJson& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    return u > static_cast<std::uint64_t>(INT64_MAX) ? INT64_MAX : static_cast<std::int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  return std::nullopt;
}

// A reply code counts as success only as the integer 0; "0" and 0.0 do not.
bool is_integer_zero(const Json& v) {
  if (v.is_number_unsigned()) return v.get<std::uint64_t>() == 0;
  return v.is_number_integer() && v.get<std::int64_t>() == 0;
}

boost::asio::awaitable<void> pause(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  // With the error redirected here, a cancelled wait ends the pause early instead of throwing.
  boost::system::error_code ec;
  co_await t.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The coroutine starts only when awaited and holds the context and the body by reference, so the
// caller must keep both alive until then. The URL is taken by value because callers build it on
// the spot.
asio::awaitable<Result<http::Response>> post_json(const PushContext& c, std::string url, const Json& body,
                                                  std::chrono::milliseconds limit) {
  http::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers.push_back({"Content-Type", "application/json"});
  req.body = body.dump();
  req.timeout = limit;
  req.body_limit = http::REPLY_BODY_LIMIT;
  auto op = c.client->fetch(std::move(req));
  co_return co_await std::move(op);
}

// The answer's body as JSON; an answer cut at the reply limit is no answer.
Result<Json> reply_json(const http::Response& answer) {
  if (answer.body_cut) return fail(REPLY_CUT_TEXT);
  return parse_json_strict(utf8_lossy(answer.body));
}

// Stage 4: the box's answer to the batch install.
struct Submission {
  std::optional<InstallVerdict> verdict;  // set when the job cannot be followed
  // Also filled when the job was accepted but its id could not be stored; the verdict is then set
  // too, and the job is not followed.
  std::string job_id;
};

asio::awaitable<Submission> submit_install(const PushContext& c, const PushItem& item, const std::string& base,
                                           const std::string& url) {
  const std::string path = item.device.android_type == "V3" ? "/android/batchInstallApk" : "/androidV2/batchInstallApk";
  const Json body = {{"apkUrls", Json::array({url})},
                     {"containerNames", Json::array({item.device.container})},
                     {"grantPermissions", true}};
  auto submit = post_json(c, base + path, body, SUBMIT_LIMIT);
  auto answer = co_await std::move(submit);
  using K = InstallClass;
  // The request may have reached the box although no answer came back, so the install may be
  // running: UNKNOWN, not REFUSED. The same reasoning holds for the 5xx, unreadable and missing-id
  // answers below. REFUSED is kept for answers that plainly turn the job down.
  if (!answer) co_return Submission{InstallVerdict{K::UNKNOWN, "安装提交回执不明，须先核实: " + answer.error()}, {}};
  const int status = answer->head.status;
  if (status >= 500 && status <= 599) {
    co_return Submission{InstallVerdict{K::UNKNOWN, "安装提交返回 HTTP " + std::to_string(status) + "，结果待核实"}, {}};
  }
  // 5xx is already handled, so this takes the remaining codes outside 2xx, such as 302 or 404.
  if (status < 200 || status > 299) co_return Submission{InstallVerdict{K::REFUSED, "宿主机返回 HTTP " + std::to_string(status)}, {}};
  auto parsed = reply_json(*answer);
  if (!parsed) co_return Submission{InstallVerdict{K::UNKNOWN, "安装提交响应不可解析，结果待核实: " + parsed.error()}, {}};
  const Json& reply = *parsed;
  const Json* code = reply.is_object() && reply.contains("code") ? &reply["code"] : nullptr;
  // A reply that is no object, or has no code, is refused here as well. Past this point the reply
  // is known to be an object, which the lookup of "data" relies on.
  if (!code || !is_integer_zero(*code)) {
    const Json* message = reply.is_object() && reply.contains("message") ? &reply["message"] : nullptr;
    const std::string why = message && message->is_string() ? message->get<std::string>() : "未知错误";
    co_return Submission{InstallVerdict{K::REFUSED, "提交安装任务失败: " + why}, {}};
  }
  const Json* job = nullptr;
  if (reply.contains("data") && reply["data"].is_object() && reply["data"].contains("taskId")) job = &reply["data"]["taskId"];
  if (!job || !job->is_string()) co_return Submission{InstallVerdict{K::UNKNOWN, "宿主机未返回安装任务 ID，不能确认未执行"}, {}};
  const std::string job_id = job->get<std::string>();

  DriveState& state = *c.state;
  // Waiting for the store lock and writing can block, so this runs through run_blocking and not on
  // the coroutine's executor. The captured references stay valid because the coroutine is
  // suspended until the work is done.
  auto record = [&]() -> std::optional<std::string> {
    auto lock = state.store.lock();
    if (!lock) return std::string("安装任务已提交，但记录外部身份失败");
    auto st = (*lock)->db.prepare("UPDATE drive_push_task_item SET provider_task_id = ?2 WHERE id = ?1");
    if (!st || !st->bind(1, item.id).bind(2, job_id).run()) return std::string("安装任务已提交，但外部身份持久化失败");
    return std::nullopt;
  };
  const std::optional<std::string> unrecorded = co_await run_blocking(record);
  if (unrecorded) co_return Submission{InstallVerdict{K::UNKNOWN, *unrecorded}, job_id};
  auto noted = set_push_item_note(c, item.id, "已提交宿主机安装任务");
  co_await std::move(noted);
  co_return Submission{std::nullopt, job_id};
}

// Stage 5: polls the job until it names this instance, fails, settles without a word, or runs out of time.
asio::awaitable<InstallVerdict> follow_install_job(const PushContext& c, const PushItem& item, const std::string& base,
                                                   const std::string& job_id) {
  using K = InstallClass;
  // The deadline is tested after each pause and before each request, so the last request may
  // overrun it by up to POLL_LIMIT.
  const auto deadline = Clock::now() + c.timing.deadline;
  // Gives the timeout text something to say even when no poll was ever answered.
  std::string last_status = "宿主机任务 " + job_id + " 尚未回报状态";
  std::optional<std::int64_t> last_processed;
  std::string shown_note;
  std::optional<Clock::time_point> settling_since;
  const std::string& container = item.device.container;
  for (;;) {
    co_await pause(c.timing.poll);
    if (Clock::now() >= deadline) co_return InstallVerdict{K::UNKNOWN, "安装任务超时(10 分钟无结论)。" + last_status};
    http::Request req;
    req.url = base + "/android/task-status?taskId=" + boost::urls::encode(job_id, boost::urls::unreserved_chars);
    req.timeout = POLL_LIMIT;
    req.body_limit = http::REPLY_BODY_LIMIT;
    auto op = c.client->fetch(std::move(req));
    auto answer = co_await std::move(op);
    // A failed, cut or unparsable poll says nothing about the job, so it is skipped and the next
    // round asks again. A settling period already begun keeps running meanwhile.
    if (!answer || answer->body_cut) continue;
    const OrderedJson reply = OrderedJson::parse(answer->body, nullptr, false);
    if (reply.is_discarded()) continue;
    // Stands in when the reply has no "data": every member lookup then yields null and the
    // defaults below apply. The reference binds to one of two locals that live for the whole
    // round.
    const OrderedJson none;
    const OrderedJson& data = reply.is_object() && reply.contains("data") ? reply["data"] : none;
    auto member = [&](const char* key) -> const OrderedJson* {
      return data.is_object() && data.contains(key) ? &data[key] : nullptr;
    };
    const OrderedJson* status_v = member("status");
    const std::string status = status_v && status_v->is_string() ? status_v->get<std::string>() : std::string();
    std::int64_t processed = 0;
    // The counts are clamped so that the division below has a divisor of at least 1. Missing
    // counts read as 0/1, which is not finished, so an empty report cannot start the settling
    // period.
    if (auto v = member("processed"); v && json_integer(*v)) processed = std::max<std::int64_t>(0, *json_integer(*v));
    std::int64_t total = 1;
    if (auto v = member("total"); v && json_integer(*v)) total = std::max<std::int64_t>(1, *json_integer(*v));
    const OrderedJson* failed_map = member("failedMap");
    if (failed_map && !failed_map->is_object()) failed_map = nullptr;
    std::vector<std::string> success;
    if (auto v = member("successNames"); v && v->is_array()) {
      for (const auto& e : *v) {
        if (e.is_string()) success.push_back(e.get<std::string>());
      }
    }
    // The replace handler matters: dump would otherwise throw on text that is not valid UTF-8.
    const std::string status_text = "宿主机任务 status=" + status + " 进度=" + std::to_string(processed) + "/" +
                                    std::to_string(total) + ",返回:" +
                                    cut_chars(data.dump(-1, ' ', false, OrderedJson::error_handler_t::replace), STATUS_TEXT_CHARS);

    // Failures are looked at before successes, so an instance named in both lists counts as
    // refused.
    if (failed_map) {
      for (const auto& [name, reason] : failed_map->items()) {
        if (container_name_matches(name, container)) co_return InstallVerdict{K::REFUSED, failure_reason(reason)};
      }
    }
    for (const auto& name : success) {
      if (container_name_matches(name, container)) co_return InstallVerdict{K::CONFIRMED, {}};
    }
    // The job was submitted for one container, so a lone entry must mean this instance even if the
    // box names it in a way container_name_matches does not accept. Both lists together must hold
    // just that one entry.
    if (failed_map && failed_map->size() == 1 && success.empty()) {
      co_return InstallVerdict{K::REFUSED, failure_reason(failed_map->begin().value())};
    }
    if (success.size() == 1 && (!failed_map || failed_map->empty())) co_return InstallVerdict{K::CONFIRMED, {}};
    // The status of the whole job comes after the names, so an instance listed as successful stays
    // confirmed even if the job is marked failed.
    if (equals_ascii_nocase(status, "error") || equals_ascii_nocase(status, "failed")) {
      co_return InstallVerdict{K::REFUSED, "宿主机安装任务失败。" + status_text};
    }

    last_status = status_text;
    // An empty last_processed is unequal to any number, so the first readable report sends
    // progress even at 0.
    if (processed != last_processed) {
      last_processed = processed;
      // The box counts installs, not bytes, so the bytes shown are a share of the file size: 1 of
      // 2 with a size of 50,000,000 gives 25,000,000. Multiplying as doubles avoids integer
      // overflow.
      send_push_progress(c, item.id, static_cast<std::int64_t>(static_cast<double>(processed) / static_cast<double>(total) *
                                                               static_cast<double>(item.size)));
    }
    const std::string note = "盒子安装中(" + std::to_string(processed) + "/" + std::to_string(total) + ")";
    // The note is stored and announced only when its text changes, not on each poll.
    if (note != shown_note) {
      shown_note = note;
      auto noted = set_push_item_note(c, item.id, note);
      co_await std::move(noted);
    }
    // The counts say finished but no rule above could tell how this instance fared. The names may
    // follow later, so polling goes on for c.timing.settle before giving up as UNKNOWN; if the
    // counts fall back below the total, the period starts afresh.
    if (processed >= total) {
      if (!settling_since) settling_since = Clock::now();
      if (Clock::now() - *settling_since >= c.timing.settle) co_return InstallVerdict{K::UNKNOWN, last_status};
    } else {
      settling_since.reset();
    }
  }
}

// Stage 7: which version the instance holds, asked through the box's automation agent.
asio::awaitable<DeviceCheck> check_device(const PushContext& c, const PushItem& item, const std::string& base, int attempts) {
  const std::string pkg = trimmed(item.package_name);
  // A default DeviceCheck is UNAVAILABLE, meaning not checked, which compose_install_outcome words
  // differently from NOT_FOUND.
  if (!is_package_name(pkg)) co_return DeviceCheck{};
  const Json who = {{"name", item.device.container}};
  // The results of check and connect are dropped; only the shell call below decides whether the
  // channel works.
  auto check_op = drive_rpa_agent_post(c, base, "/rpa/check", who);
  (void)co_await std::move(check_op);
  auto connect_op = drive_rpa_agent_post(c, base, "/rpa/connect", who);
  (void)co_await std::move(connect_op);
  const Json shell = {{"name", item.device.container},
                      {"cmd", "dumpsys package " + pkg + " | grep -E 'versionName|versionCode'"},
                      {"timeout", 20000}};
  // Only an answer without version lines is worth asking again, since the package may not be
  // listed yet. A failing call ends the check at once. With 3 attempts there are two pauses, none
  // before the first.
  for (int attempt = 0; attempt < attempts; ++attempt) {
    if (attempt > 0) co_await pause(c.timing.check_pause);
    auto op = drive_rpa_agent_post(c, base, "/rpa/shell", shell);
    auto answer = co_await std::move(op);
    if (!answer) {
      std::fprintf(stderr, "云盘:%s 的安装核验通道不可用(%s),该条按「未核验」处理\n", item.device.container.c_str(),
                   answer.error().c_str());
      co_return DeviceCheck{};
    }
    const Json& data = *answer;
    const std::string output =
        data.is_object() && data.contains("output") && data["output"].is_string() ? data["output"].get<std::string>() : "";
    DeviceCheck found = read_dumpsys_versions(output);
    if (found.kind == DeviceCheck::Kind::FOUND) co_return found;
  }
  co_return DeviceCheck{DeviceCheck::Kind::NOT_FOUND, std::nullopt, std::nullopt};
}

}  // namespace

bool container_name_matches(const std::string& name, const std::string& container) {
  // The strict size test makes the separator index valid. "web-1" extends "web", but "web1" does
  // not, and "web-1" and "web-2" do not match each other.
  auto extends = [](const std::string& longer, const std::string& shorter) {
    return longer.size() > shorter.size() && longer.compare(0, shorter.size(), shorter) == 0 &&
           (longer[shorter.size()] == '-' || longer[shorter.size()] == '.' || longer[shorter.size()] == '_');
  };
  return name == container || extends(name, container) || extends(container, name);
}

DeviceCheck read_dumpsys_versions(const std::string& output) {
  DeviceCheck r{DeviceCheck::Kind::NOT_FOUND, std::nullopt, std::nullopt};
  std::size_t at = 0;
  // Each round sets the position one past the line's end, so after the last line it is size + 1
  // and the loop stops. Empty output passes once as an empty line and stays NOT_FOUND.
  while (at <= output.size()) {
    std::size_t end = output.find('\n', at);
    if (end == std::string::npos) end = output.size();
    const std::string line(trim_unicode_space(std::string_view(output).substr(at, end - at)));
    at = end + 1;
    if (line.rfind("versionName=", 0) == 0) {
      const std::string v(trim_unicode_space(std::string_view(line).substr(12)));
      if (!v.empty()) r.version_name = v;
    } else if (line.rfind("versionCode=", 0) == 0) {
      // Other fields may follow the code on its line, so only the first word is kept:
      // "versionCode=120 minSdk=21" gives "120". The version name above takes the whole rest of
      // its line, as a name may contain spaces.
      const std::string rest(trim_unicode_space(std::string_view(line).substr(12)));
      const std::string word = rest.substr(0, rest.find_first_of(" \t\r\n\f\v"));
      if (!word.empty()) r.version_code = word;
    }
  }
  if (r.version_name || r.version_code) r.kind = DeviceCheck::Kind::FOUND;
  return r;
}

Result<PushOutcome> compose_install_outcome(const PushItem& item, const InstallVerdict& verdict, const DeviceCheck& check) {
  const std::string pkg_name = trimmed(item.package_name);
  const std::string pkg = item.package_name ? *item.package_name : "该应用";
  const std::string file_code = trimmed(item.version_code);
  std::string target = pkg;
  if (item.version_name && item.version_code) target = pkg + " " + *item.version_name + "(" + *item.version_code + ")";
  else if (item.version_code) target = pkg + " versionCode " + *item.version_code;
  const bool found = check.kind == DeviceCheck::Kind::FOUND;
  std::string device = target;
  if (found && check.version_code) {
    device = check.version_name ? pkg + " " + *check.version_name + "(" + *check.version_code + ")"
                                : pkg + " versionCode " + *check.version_code;
  }
  const std::string found_code = check.version_code ? std::string(trim_unicode_space(*check.version_code)) : std::string();
  std::string mismatch;
  if (found && !found_code.empty() && !file_code.empty() && found_code != file_code) {
    mismatch = "(设备上 versionCode " + *check.version_code + ",与素材 " + *item.version_code + " 不一致)";
  }
  // Only a proven difference denies a match: a code missing on either side still counts as one.
  // File 120 against device 118 is no match; file 120 against a device that shows just a name is.
  // The codes are compared as text, not as numbers.
  const bool match = found && (found_code.empty() || file_code.empty() || found_code == file_code);
  const std::int64_t size = item.size;
  // A success reports the full file size as transferred, whatever share the progress events last
  // showed.
  auto success = [size](std::string note) { return Result<PushOutcome>(PushOutcome{size, std::move(note)}); };
  const std::string& h = verdict.text;
  // A confirmed install stays a success whatever the device check says, which only alters the
  // note. After a refusal or an unknown result, a matching version on the device turns the item
  // into a success, and anything else is a failure that carries the box's text.
  switch (verdict.kind) {
    case InstallClass::CONFIRMED:
      if (found) return success("宿主机已确认安装,设备核验通过:" + device + mismatch);
      if (check.kind == DeviceCheck::Kind::NOT_FOUND) {
        return success("宿主机已确认安装;设备上暂未查到 " + target + "(部分机型枚举不全,仅供参考)");
      }
      if (pkg_name.empty()) return success("宿主机已确认安装(素材未解析出包名,未核验)");
      return success("宿主机已确认安装(设备核验通道不可用)");
    case InstallClass::REFUSED:
      if (match) return success("设备上已检测到 " + device + mismatch + ";宿主机上报失败:" + h);
      if (found) return fail(h + ";设备上现有 " + device);
      return fail(h);
    case InstallClass::UNKNOWN:
      if (match) return success("设备上已检测到 " + device + mismatch + ";宿主机未回报结果(" + h + ")");
      if (found) return fail("未确认安装结果:宿主机没回报该设备的结果,设备上现有 " + device + " 与素材不一致(可重试)。" + h);
      return fail("未确认安装结果:宿主机没回报该设备的结果,设备上也没查到该包(可重试)。" + h);
  }
  return fail(h);
}

// The strings and the body are taken by value, so they live in this coroutine's frame while
// post_json refers to the body.
asio::awaitable<Result<Json>> drive_rpa_agent_post(const PushContext& c, std::string base, std::string path, Json body) {
  auto op = post_json(c, base + path, body, AGENT_LIMIT);
  auto answer = co_await std::move(op);
  if (!answer) co_return fail(answer.error());
  if (answer->head.status < 200 || answer->head.status > 299) co_return fail("HTTP " + std::to_string(answer->head.status));
  auto parsed = reply_json(*answer);
  if (!parsed) co_return fail("响应非 JSON: " + parsed.error());
  const Json& reply = *parsed;
  if (!reply.is_object()) co_return fail("未知错误");
  auto code = reply.find("code");
  // A reply without a code fails like one with a non-zero code. Success without "data" gives JSON
  // null, so callers must test the type before reading members.
  if (code != reply.end() && is_integer_zero(*code)) {
    auto data = reply.find("data");
    co_return data != reply.end() ? *data : Json(nullptr);
  }
  auto message = reply.find("message");
  if (message != reply.end() && message->is_string()) co_return fail(message->get<std::string>());
  co_return fail("未知错误");
}

asio::awaitable<Result<PushOutcome>> push_install_item(const PushContext& c, const PushItem& item) {
  const std::string host_port = trimmed(item.device.host_api_port);
  if (host_port.empty()) co_return fail("缺少宿主机 API 端口,无法提交安装任务");
  const std::string base = "http://" + item.device.host_ip + ":" + host_port;
  const std::string& host = item.device.host_ip;
  // The box has to reach this machine by the URL, so the address is chosen by the route towards
  // that box.
  auto probe = [&host] { return lan_address_towards(host); };
  const std::optional<std::string> address = co_await run_blocking(probe);
  if (!address) co_return fail("无法确定本机通往宿主机 " + host + " 的局域网 IP");
  auto op = lan_serve_file(item.file_path.string(), uuid_hex() + ".apk");
  auto served = co_await std::move(op);
  if (!served) co_return served.failure();
  // The handle is held through submission and following, as the box may fetch the package at any
  // moment of either. It is released only once there is a verdict.
  std::shared_ptr<ServedFile> handle = std::move(*served);
  const std::string url = served_file_url(*address, *handle);

  Submission submitted = co_await submit_install(c, item, base, url);
  InstallVerdict verdict;
  if (submitted.verdict) verdict = std::move(*submitted.verdict);
  else verdict = co_await follow_install_job(c, item, base, submitted.job_id);
  handle.reset();  // the box is done fetching: withdraw the package

  int attempts = 3;
  // With an unknown verdict the device's answer alone decides, so it gets 6 attempts instead of 3.
  // The check runs after a refusal too, since a match can overturn it.
  if (verdict.kind == InstallClass::UNKNOWN) {
    auto noted = set_push_item_note(c, item.id, "设备核验中");
    co_await std::move(noted);
    attempts = 6;
  }
  const DeviceCheck check = co_await check_device(c, item, base, attempts);
  co_return compose_install_outcome(item, verdict, check);
}

}  // namespace vornale
