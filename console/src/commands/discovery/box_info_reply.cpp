#include "commands/discovery/box_info_reply.hpp"

#include "commands/discovery/scan_range.hpp"
#include "support/strict_json.hpp"

#include <algorithm>
#include <limits>

namespace vornale {

namespace {

constexpr std::int64_t BOX_CODE_OK = 200;

// A text field: absent reads as "", any non-string makes the reply unreadable.
bool read_text(const Json& data, const char* key, std::string& out) {
  auto it = data.find(key);
  if (it == data.end()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// An optional text field: absent or null reads as null.
bool read_optional_text(const Json& data, const char* key, OrderedJson& out) {
  out = nullptr;
  auto it = data.find(key);
  if (it == data.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  out = it->get<std::string>();
  return true;
}

// The device id, under `device_id` or `deviceId`; both together only with the same value.
bool read_device_id(const Json& data, std::string& out) {
  std::string snake, camel;
  if (!read_text(data, "device_id", snake) || !read_text(data, "deviceId", camel)) return false;
  const bool has_snake = data.contains("device_id"), has_camel = data.contains("deviceId");
  if (has_snake && has_camel && snake != camel) return false;
  out = has_snake ? snake : camel;
  return true;
}

}  // namespace

std::optional<ScannedBox> read_box_info(std::uint32_t ip, std::uint16_t port, long http_status, std::string_view body) {
  if (http_status < 200 || http_status > 299) return std::nullopt;
  if (body.size() > BOX_INFO_BODY_MAX) return std::nullopt;
  auto envelope = parse_json_strict(body);
  if (!envelope || !envelope->is_object()) return std::nullopt;

  std::int64_t code = 0;
  if (auto it = envelope->find("code"); it != envelope->end()) {
    auto c = read_json<std::int32_t>(*it);
    if (!c) return std::nullopt;
    code = *c;
  }
  auto data_it = envelope->find("data");
  if (data_it != envelope->end() && !data_it->is_null() && !data_it->is_object()) return std::nullopt;
  const bool has_data = data_it != envelope->end() && data_it->is_object();
  if (!has_data) return std::nullopt;
  const Json& data = *data_it;

  std::string device_id, model, version, hwaddr, cpuload;
  if (!read_device_id(data, device_id) || !read_text(data, "model", model) || !read_text(data, "version", version) ||
      !read_text(data, "hwaddr", hwaddr) || !read_text(data, "cpuload", cpuload)) {
    return std::nullopt;
  }
  OrderedJson cputemp = nullptr;
  if (auto it = data.find("cputemp"); it != data.end() && !it->is_null()) {
    auto t = read_json<std::int64_t>(*it);
    if (!t) return std::nullopt;
    cputemp = *t;
  }
  OrderedJson memtotal, memuse, mmctotal, mmcuse;
  if (!read_optional_text(data, "memtotal", memtotal) || !read_optional_text(data, "memuse", memuse) ||
      !read_optional_text(data, "mmctotal", mmctotal) || !read_optional_text(data, "mmcuse", mmcuse)) {
    return std::nullopt;
  }
  if ((code != BOX_CODE_OK && code != 0) || device_id.empty()) return std::nullopt;

  ScannedBox box;
  box.ip = ip;
  box.json = OrderedJson::object();
  box.json["ip"] = ipv4_text(ip);
  box.json["port"] = port;
  box.json["device_id"] = device_id;
  box.json["model"] = model;
  box.json["version"] = version;
  box.json["hwaddr"] = hwaddr;
  box.json["cpuload"] = cpuload;
  box.json["cputemp"] = cputemp;
  box.json["memtotal"] = memtotal;
  box.json["memuse"] = memuse;
  box.json["mmctotal"] = mmctotal;
  box.json["mmcuse"] = mmcuse;
  return box;
}

OrderedJson scanned_boxes_json(std::vector<ScannedBox> boxes) {
  std::stable_sort(boxes.begin(), boxes.end(), [](const ScannedBox& a, const ScannedBox& b) { return a.ip < b.ip; });
  OrderedJson out = OrderedJson::array();
  for (auto& b : boxes) out.push_back(std::move(b.json));
  return out;
}

}  // namespace vornale
