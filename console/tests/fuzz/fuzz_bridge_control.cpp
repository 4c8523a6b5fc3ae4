// The bridge's control port: request lines (at most REQUEST_LINE_MAX bytes, a line feed ends one), then the
// framing of the screen server's control messages that it relays. Requests that would start or stop a screen
// session are read but not run.
#include "bridge_state.hpp"
#include "control_framing.hpp"
#include "control_port.hpp"
#include "mini_json.hpp"
#include "support/utf8_lossy.hpp"

#include <algorithm>
#include <span>
#include <string>
#include <string_view>

using namespace zqw;

namespace {

std::string_view trim(std::string_view s) {
  // As the control port trims a request line: ASCII space and controls 9-13 at either end.
  auto space = [](char c) { return c == ' ' || (c >= 9 && c <= 13); };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static BridgeState* state = new BridgeState(Options{});
  std::span<const std::uint8_t> rest(data, size);
  while (!rest.empty() && rest.front() == '{') {
    const auto lf = std::find(rest.begin(), rest.end(), '\n');
    if (lf == rest.end()) break;
    const std::size_t n = static_cast<std::size_t>(lf - rest.begin());
    const std::string text = vornale::utf8_lossy(std::string_view(reinterpret_cast<const char*>(rest.data()), n));
    rest = rest.subspan(n + 1);
    if (text.size() > REQUEST_LINE_MAX) continue;
    const auto line = trim(text);
    if (const auto request = parse_json(line)) {
      const JsonValue* op = request->find("op");
      const bool acts = op && op->kind == JsonValue::Kind::STRING && (op->text == "open" || op->text == "reset");
      if (acts) {
        (void)read_open_args(&*request);
        continue;
      }
    }
    (void)answer_request(*state, line);
  }
  std::vector<std::uint8_t> buf(rest.begin(), rest.end());
  for (;;) {
    const Framed f = frame_control_message(buf);
    if (f.kind != Framed::Kind::MESSAGE) break;
    if (f.length == 0 || f.length > buf.size()) __builtin_trap();
    buf.erase(buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(f.length));
  }
  return 0;
}
