// Cost of encoding one control request into screen-server control messages, per request kind that the
// viewers send most (touch moves, keys, scrolls, text) and for a full-size clipboard.
#include "stream/session/control_msg.hpp"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

using namespace vornale;

// The case numbers follow the order of the label table in BM_EncodeControlRequest, and an index
// without its own case gives the clipboard request, so a new kind needs its case, its label and a
// wider DenseRange together.
ControlRequest sample(int which) {
  switch (which) {
    case 0: {
      ControlRequest r = ControlRequest::simple(ControlKind::TOUCH);
      r.action = 2;
      r.pointer_id = 0x1234567887654321ULL;
      r.x = 100;
      r.y = 200;
      r.screen_width = 1080;
      r.screen_height = 1920;
      r.pressure = 1.0f;
      return r;
    }
    case 1: return ControlRequest::key(0, 66, 0, 0);
    case 2: {
      ControlRequest r = ControlRequest::simple(ControlKind::SCROLL);
      r.v_scroll = -3.0f;
      return r;
    }
    case 3: return ControlRequest::simple(ControlKind::PRESS_HOME);
    case 4: return ControlRequest::text_input(std::string(400, 'a'));
    default: {
      ControlRequest r = ControlRequest::simple(ControlKind::SET_CLIPBOARD);
      r.text = std::string(300000, 'c');
      return r;
    }
  }
}

void BM_EncodeControlRequest(benchmark::State& state) {
  const ControlRequest request = sample(static_cast<int>(state.range(0)));
  // Allocated once at the maximum message size and reused, so the loop times the encoding and not
  // the allocation; the request is built ahead of the loop for the same reason.
  std::vector<std::uint8_t> buf(CONTROL_MSG_MAX_SIZE);
  std::atomic<std::uint64_t> seq{1};
  std::size_t bytes = 0;
  for (auto _ : state) {
    const EncodedMessages m = encode_control_request(request, false, seq, buf);
    benchmark::DoNotOptimize(buf.data());
    // Taking the end of the last message counts a request that encodes to several messages in
    // full; the index needs a count of at least 1.
    bytes += m.end[m.count - 1];
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
  static const char* names[] = {"touch", "key", "scroll", "home", "text", "clipboard"};
  state.SetLabel(names[state.range(0)]);
}
BENCHMARK(BM_EncodeControlRequest)->DenseRange(0, 5);

}  // namespace

BENCHMARK_MAIN();
