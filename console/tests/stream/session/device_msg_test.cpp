#include "stream/session/device_msg.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornale {
namespace {

using Bytes = std::vector<std::uint8_t>;

Bytes clipboard_msg(const std::string& text) {
  const auto n = static_cast<std::uint32_t>(text.size());
  Bytes b{0x00, static_cast<std::uint8_t>(n >> 24), static_cast<std::uint8_t>(n >> 16),
          static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
  // Room for the text is made first: GCC 12 wrongly reports the insert's move of the five header bytes into a
  // grown buffer as out of bounds.
  b.reserve(b.size() + text.size());
  b.insert(b.end(), text.begin(), text.end());
  return b;
}

struct Fed {
  std::vector<std::string> texts;
  std::vector<std::string> errors;
};

Fed feed_all(DeviceMsgBuffer& buf, const Bytes& bytes) {
  Fed f;
  buf.feed(bytes, f.texts, f.errors);
  return f;
}

TEST(DeviceMessages, DecodeTable) {
  struct Case {
    const char* name;
    Bytes bytes;
    DecodedDeviceMsg::Status status;
    std::size_t consumed;
    std::optional<std::string> clipboard;
  };
  using S = DecodedDeviceMsg::Status;
  const std::vector<Case> table = {
      {"clipboard", clipboard_msg("héllo"), S::MESSAGE, 11, "héllo"},
      {"clipboard invalid utf-8", Bytes{0, 0, 0, 0, 2, 'a', 0xFF}, S::MESSAGE, 7, "a\xEF\xBF\xBD"},
      {"ack clipboard", Bytes{1, 0, 0, 0, 0, 0, 0, 0, 7}, S::MESSAGE, 9, std::nullopt},
      {"uhid output", Bytes{2, 0, 1, 0, 3, 9, 9, 9}, S::MESSAGE, 8, std::nullopt},
      {"unknown type", Bytes{3}, S::MALFORMED, 0, std::nullopt},
      {"clipboard length at the cap", Bytes{0, 0, 0x03, 0xFF, 0xFC}, S::MALFORMED, 0, std::nullopt},
  };
  for (const auto& c : table) {
    SCOPED_TRACE(c.name);
    const auto d = decode_device_message(c.bytes);
    EXPECT_EQ(d.status, c.status);
    if (c.status == S::MESSAGE) {
      EXPECT_EQ(d.consumed, c.consumed);
      EXPECT_EQ(d.clipboard, c.clipboard);
      // Every strict prefix is incomplete, never malformed.
      for (std::size_t n = 0; n < c.bytes.size(); ++n) {
        EXPECT_EQ(decode_device_message(std::span<const std::uint8_t>(c.bytes.data(), n)).status, S::INCOMPLETE) << n;
      }
    }
  }
  EXPECT_EQ(decode_device_message(Bytes{3}).error, "未知设备消息 type: 3");
  EXPECT_EQ(decode_device_message(Bytes{0, 0, 0x03, 0xFF, 0xFC}).error, "clipboard 长度超限: 262140");
}

TEST(DeviceMessages, LongestClipboardIsAccepted) {
  const std::string text(262139, 'x');
  DeviceMsgBuffer buf;
  const Fed f = feed_all(buf, clipboard_msg(text));
  ASSERT_EQ(f.texts.size(), 1u);
  EXPECT_TRUE(f.errors.empty());
  EXPECT_EQ(buf.buffered(), 0u);
}

TEST(DeviceMessages, ClipboardBecomesJsonTextAcrossChunks) {
  Bytes stream = clipboard_msg("a \"quote\"\n");
  const Bytes ack{1, 0, 0, 0, 0, 0, 0, 0, 1};
  stream.insert(stream.end(), ack.begin(), ack.end());
  const Bytes second = clipboard_msg("二");
  stream.insert(stream.end(), second.begin(), second.end());

  DeviceMsgBuffer buf;
  std::vector<std::string> texts, errors;
  for (std::uint8_t b : stream) buf.feed(std::span<const std::uint8_t>(&b, 1), texts, errors);
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(texts, (std::vector<std::string>{R"({"text":"a \"quote\"\n","type":"clipboard"})",
                                             R"({"text":"二","type":"clipboard"})"}));
}

TEST(DeviceMessages, MalformedMessageDropsTheBuffer) {
  DeviceMsgBuffer buf;
  Bytes bytes{1, 0, 0, 0, 0, 0, 0, 0, 1, 3, 0, 0, 0, 0, 5, 'x'};
  const Fed f = feed_all(buf, bytes);
  EXPECT_TRUE(f.texts.empty());
  EXPECT_EQ(f.errors, std::vector<std::string>{"未知设备消息 type: 3"});
  EXPECT_EQ(buf.buffered(), 0u);
  // Reading goes on afterwards.
  EXPECT_EQ(feed_all(buf, clipboard_msg("ok")).texts.size(), 1u);
}

}  // namespace
}  // namespace vornale
