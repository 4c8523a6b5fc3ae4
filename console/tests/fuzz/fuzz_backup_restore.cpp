// A box's backup answers: the restore's progress stream in the piece sizes a transfer could give, then the
// download answer's Content-Range and Content-Length values and its JSON error reply.
#include "commands/cloud_backup/content_range.hpp"
#include "commands/cloud_backup/import_frames.hpp"
#include "commands/cloud_backup/transfer_registry.hpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <string>
#include <vector>

using namespace vornale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  FuzzedDataProvider in(data, size);
  const std::string range = in.ConsumeRandomLengthString(128);
  (void)content_range_total(range);
  (void)content_range_start(range);
  (void)parse_u64(trim_ascii_space(range));
  ImportFrames frames;
  std::vector<std::string> cut;
  std::string all;
  while (in.remaining_bytes() > 0) {
    const std::string piece = in.ConsumeRandomLengthString(16384);
    all += piece;
    if (!frames.feed(piece, cut)) break;
    cut.clear();
  }
  (void)reply_error_text(all);
  return 0;
}
