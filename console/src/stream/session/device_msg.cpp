/*
 * Splits the device's control byte stream into messages and turns clipboard texts into JSON. The
 * buffer appends what it is fed, decodes from a moving offset until a message is incomplete or
 * malformed, then drops the consumed prefix. The decoder keeps no state, so a partial message is
 * parsed again from its first byte once more bytes arrive.
 */
#include "stream/session/device_msg.hpp"

#include "support/utf8_lossy.hpp"

#include <nlohmann/json.hpp>

namespace vornale {

namespace {

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}
std::uint16_t be16(const std::uint8_t* p) { return static_cast<std::uint16_t>((p[0] << 8) | p[1]); }

}  // namespace

std::string clipboard_json(std::string_view text) {
  nlohmann::json j = nlohmann::json::object();
  // dump() throws on invalid UTF-8 by default, so the text is repaired first.
  j["text"] = utf8_lossy(text);
  j["type"] = "clipboard";
  return j.dump();
}

// Device message layouts (big-endian):
//   type 0 clipboard:      [00][len:4][len bytes of UTF-8]          len < 262140
//   type 1 ack clipboard:  [01][sequence:8]
//   type 2 UHID output:    [02][id:2][size:2][size bytes]
DecodedDeviceMsg decode_device_message(std::span<const std::uint8_t> in) {
  using Status = DecodedDeviceMsg::Status;
  // Starts as INCOMPLETE, which the early returns below rely on when bytes are still lacking.
  DecodedDeviceMsg d;
  if (in.empty()) return d;
  switch (in[0]) {
    case static_cast<std::uint8_t>(DeviceMsgType::CLIPBOARD): {
      if (in.size() < 5) return d;
      const std::uint32_t len = be32(in.data() + 1);
      // Tested as soon as the header is there, so an oversized length is rejected without waiting
      // for its body.
      if (len >= DEVICE_CLIPBOARD_MAX_LENGTH) {
        d.status = Status::MALFORMED;
        d.error = "clipboard 长度超限: " + std::to_string(len);
        return d;
      }
      if (len > in.size() - 5) return d;  // checked against the bytes present before it is trusted
      d.status = Status::MESSAGE;
      d.consumed = 5 + std::size_t{len};
      d.clipboard = utf8_lossy(std::string_view(reinterpret_cast<const char*>(in.data() + 5), len));
      return d;
    }
    case static_cast<std::uint8_t>(DeviceMsgType::ACK_CLIPBOARD):
      if (in.size() < 9) return d;
      d.status = Status::MESSAGE;
      d.consumed = 9;
      return d;
    case static_cast<std::uint8_t>(DeviceMsgType::UHID_OUTPUT): {
      if (in.size() < 5) return d;
      // The size follows the type byte and the two-byte id; size 3 consumes 8 bytes.
      const std::size_t size = be16(in.data() + 3);
      if (size > in.size() - 5) return d;
      d.status = Status::MESSAGE;
      d.consumed = 5 + size;
      return d;
    }
    default:
      d.status = Status::MALFORMED;
      d.error = "未知设备消息 type: " + std::to_string(in[0]);
      return d;
  }
}

void DeviceMsgBuffer::feed(std::span<const std::uint8_t> bytes, std::vector<std::string>& clipboard_texts,
                           std::vector<std::string>& errors) {
  buf_.insert(buf_.end(), bytes.begin(), bytes.end());
  std::size_t at = 0;
  while (at < buf_.size()) {
    DecodedDeviceMsg d = decode_device_message(std::span<const std::uint8_t>(buf_).subspan(at));
    if (d.status == DecodedDeviceMsg::Status::INCOMPLETE) break;
    // Without a valid length the next message's start is unknown, so the remaining bytes go too.
    // Texts already collected in this call stay.
    if (d.status == DecodedDeviceMsg::Status::MALFORMED) {
      errors.push_back(std::move(d.error));
      buf_.clear();
      return;
    }
    if (d.clipboard) clipboard_texts.push_back(clipboard_json(*d.clipboard));
    at += d.consumed;
  }
  buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(at));
  // The longest accepted clipboard message takes 5 + 262139 = 262144 bytes, so a partial one stays
  // below the limit.
  if (buf_.size() > DEVICE_MSG_BUFFER_LIMIT) buf_.clear();
}

}  // namespace vornale
