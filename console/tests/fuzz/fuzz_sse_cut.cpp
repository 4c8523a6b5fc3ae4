// An event stream's body, in the chunk sizes a transfer could give, cut into blocks.
#include "commands/http_proxy/sse_cutter.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

using namespace vornale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  SseCutter cutter;
  std::vector<std::string> blocks;
  while (in.remaining_bytes() > 0) {
    const auto chunk = in.ConsumeRandomLengthString(16384);
    if (!cutter.feed(chunk, blocks)) return 0;
    blocks.clear();
  }
  (void)cutter.finish();
  return 0;
}
