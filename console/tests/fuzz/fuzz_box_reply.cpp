// A box's replies: the scan's info reply (status in the first two bytes, the body after) and the automation
// agent's reply envelope and "wm size" output.
#include "commands/discovery/box_info_reply.hpp"
#include "gesture/rpa_agent.hpp"

#include <string>
#include <string_view>

using namespace vornale;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const long status = (data[0] << 8 | data[1]) % 600;
  const std::string body(reinterpret_cast<const char*>(data + 2), size - 2);
  if (auto box = read_box_info(0x7f000001, 9082, status, body)) {
    std::vector<ScannedBox> boxes;
    boxes.push_back(std::move(*box));
    (void)scanned_boxes_json(std::move(boxes)).dump();
  }
  (void)rpa_agent_judge("/fuzz", body);
  (void)rpa_agent_clean(body, data[0] & 1);
  (void)parse_wm_size(body);
  return 0;
}
