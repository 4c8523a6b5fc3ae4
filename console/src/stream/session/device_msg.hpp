#pragma once
// Device messages from the screen server (control connection, device to console). Only clipboard changes
// reach the viewers; acknowledgements and UHID output are consumed and dropped.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace vornale {

inline constexpr std::uint32_t DEVICE_CLIPBOARD_MAX_LENGTH = 262140;  // a length must be below this
inline constexpr std::size_t DEVICE_MSG_READ_CHUNK = 4096;
inline constexpr std::size_t DEVICE_MSG_BUFFER_LIMIT = 262155;  // bytes left waiting beyond this are dropped

enum class DeviceMsgType : std::uint8_t { CLIPBOARD = 0, ACK_CLIPBOARD = 1, UHID_OUTPUT = 2 };

struct DecodedDeviceMsg {
  enum class Status { INCOMPLETE, MESSAGE, MALFORMED };
  Status status = Status::INCOMPLETE;
  std::size_t consumed = 0;              // with MESSAGE
  std::optional<std::string> clipboard;  // with MESSAGE of type 0: the text, invalid UTF-8 replaced
  std::string error;                     // with MALFORMED
};

// Reads one message from the start of `in`.
DecodedDeviceMsg decode_device_message(std::span<const std::uint8_t> in);

// {"text":...,"type":"clipboard"}
std::string clipboard_json(std::string_view text);

// The reader's buffer: feed it what the socket gave, collect the JSON texts for the viewers and the
// malformed-message texts for the log.
class DeviceMsgBuffer {
 public:
  DeviceMsgBuffer() { buf_.reserve(DEVICE_MSG_READ_CHUNK); }
  void feed(std::span<const std::uint8_t> bytes, std::vector<std::string>& clipboard_texts,
            std::vector<std::string>& errors);
  std::size_t buffered() const { return buf_.size(); }

 private:
  std::vector<std::uint8_t> buf_;
};

}  // namespace vornale
