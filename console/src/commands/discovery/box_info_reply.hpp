#pragma once
// Reading a box's answer to GET /info/device ({code, data}) into one found box, and ordering the found boxes.
// Pure: the scan's HTTP client hands the status and body in.
#include "dispatch/ordered_reply.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace vornale {

// A longer body is never a box's device information: the reader stops there and leaves the address out, so a
// device on the network cannot stream an endless body into the scan.
inline constexpr std::size_t BOX_INFO_BODY_MAX = 64 * 1024;

struct ScannedBox {
  std::uint32_t ip = 0;
  OrderedJson json;  // {ip, port, device_id, model, version, hwaddr, cpuload, cputemp, memtotal, memuse, mmctotal, mmcuse}
};

// The found box, or none: a status outside 2xx, a body over the cap, an unreadable envelope (strict types,
// duplicate keys), a code other than 0 and 200, no data, or an empty device id.
std::optional<ScannedBox> read_box_info(std::uint32_t ip, std::uint16_t port, long http_status, std::string_view body);

// The scan's answer: the found boxes by ascending address (stable), as a JSON array.
OrderedJson scanned_boxes_json(std::vector<ScannedBox> boxes);

}  // namespace vornale
