/*
 * Runs an adb command for one device and turns the result into text or a failure worded for the
 * user. The joined arguments decide whether it is a query, and only a query may lead to a connect
 * and a second run, since repeating a change could apply it twice. The last run made alone decides
 * the answer.
 */
#include "ime/ime_adb_request.hpp"

#include "ime/ime_identity.hpp"
#include "ime/ime_text.hpp"
#include "support/utf8_lossy.hpp"

#include <array>

namespace vornale {

namespace {

// An entry ending in a blank needs something after it: "shell pm path" alone does not match, while
// "shell ime list" does.
constexpr std::array<std::string_view, 4> READ_ONLY_PREFIXES = {
    "shell pm path ",
    "shell ime list",
    "shell settings get secure default_input_method",
    "shell dumpsys package ",
};

bool wants_reconnect(const ProcessResult& run) {
  // A run that failed has no output to search, so this comes first.
  if (!run.ok()) return true;
  // Both streams are searched whatever the exit code.
  const std::string both = utf8_lossy(run.output().err) + utf8_lossy(run.output().out);
  return text_contains(both, "not found") || text_contains(both, "offline") ||
         text_contains(both, "device unauthorized");
}

}  // namespace

ProcessResult run_ime_adb_command(const std::string& adb, const std::string& device,
                                  const std::vector<std::string>& args, std::chrono::seconds timeout) {
  Command command{adb, {"-s", device}, {}, {}};
  command.args.insert(command.args.end(), args.begin(), args.end());
  return run_command_with_timeout(std::move(command), timeout, IME_ADB_LABEL);
}

bool is_read_only_ime_query(const std::vector<std::string>& args) {
  // Joining makes {"shell", "ime", "list"} and {"shell ime list"} compare alike.
  std::string joined;
  for (std::size_t i = 0; i < args.size(); ++i) {
    if (i) joined += ' ';
    joined += args[i];
  }
  for (auto prefix : READ_ONLY_PREFIXES) {
    if (joined.starts_with(prefix)) return true;
  }
  return false;
}

std::string adb_request_failed_text(int exit_code) {
  const std::string code = exit_code < 0 ? "None" : "Some(" + std::to_string(exit_code) + ")";
  return "ADB 请求失败（退出码 " + code + "），修改结果未知，请勿自动重发";
}

Result<std::string> ime_adb_request(const std::string& adb, const std::string& device,
                                    const std::vector<std::string>& args, std::chrono::seconds timeout) {
  ProcessResult run = run_ime_adb_command(adb, device, args, timeout);
  const bool read_only = is_read_only_ime_query(args);
  if (read_only && wants_reconnect(run)) {
    // Its outcome does not matter: the rerun below tells.
    (void)run_command_with_timeout(Command{adb, {"connect", device}, {}, {}}, IME_RECONNECT_TIMEOUT,
                                   ADB_CONNECT_LABEL);
    run = run_ime_adb_command(adb, device, args, timeout);
  }
  // A change that did not complete may still have reached the device, so its error gives way to
  // the unknown-outcome text.
  if (!run.ok()) return fail(read_only ? run.error().message : CHANGE_UNKNOWN_TEXT);

  const std::string out = trim_unicode_space(utf8_lossy(run.output().out));
  const std::string err = trim_unicode_space(utf8_lossy(run.output().err));
  // With exit code 0, text on stderr is returned as output, after stdout's.
  if (run.output().exit_code == 0) {
    if (err.empty()) return out;
    if (out.empty()) return err;
    return out + "\n" + err;
  }
  // Here stderr alone is searched, and offline wins when both words appear.
  if (text_contains(err, "offline") || text_contains(err, "not found")) return fail(DEVICE_OFFLINE_TEXT);
  if (text_contains(err, "unauthorized")) return fail(DEVICE_UNAUTHORIZED_TEXT);
  return fail(adb_request_failed_text(run.output().exit_code));
}

}  // namespace vornale
