// The text helpers every HTTP user shares: strict Base64, reason phrases, Unicode white space, methods.
#include "commands/http_proxy/method_name.hpp"
#include "db/text_trim.hpp"
#include "support/base64.hpp"
#include "support/http_reason.hpp"
#include "support/unicode_space.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

TEST(Base64, RoundTripsEveryLengthAndRefusesAnyOtherSpelling) {
  std::string bytes;
  for (int n = 0; n < 64; ++n) {
    SCOPED_TRACE(n);
    auto back = base64_decode_strict(base64_encode(bytes));
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, bytes);
    bytes.push_back(static_cast<char>(n * 37 + 200));
  }
  EXPECT_EQ(base64_encode(std::string_view("\x00\xff\xfe", 3)), "AP/+");
  struct Case {
    const char* text;
    const char* error;
  };
  const Case refused[] = {
      {"YQ", "invalid length 2 (not a multiple of 4)"},              // padding left off
      {"YQ=", "invalid length 3 (not a multiple of 4)"},
      {"YR==", "invalid last symbol 'R' at offset 1"},                // unused bits set
      {"YWI=YWI=", "invalid padding at offset 3"},                    // padding inside
      {"YW I", "invalid symbol byte 0x20 at offset 2"},               // white space
      {"YW\nI", "invalid symbol byte 0x0A at offset 2"},
      {"YW-_", "invalid symbol '-' at offset 2"},                     // the URL alphabet
      {"Y===", "invalid padding at offset 1"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.text);
    auto r = base64_decode_strict(c.text);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.error);
  }
}

TEST(HttpReason, StandardPhrasesOnly) {
  EXPECT_EQ(http_status_text(404), "404 Not Found");
  EXPECT_EQ(http_status_text(200), "200 OK");
  EXPECT_EQ(http_status_text(503), "503 Service Unavailable");
  EXPECT_EQ(http_status_text(599), "599");
}

TEST(UnicodeSpace, WhiteSpacePropertyNotIsspace) {
  for (char32_t c : {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680, 0x2000, 0x200A, 0x2028, 0x2029, 0x202F,
                     0x205F, 0x3000}) {
    EXPECT_TRUE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  for (char32_t c : {0x1C, 0x200B, 0xFEFF, 0x180E, 0x41}) {
    EXPECT_FALSE(is_unicode_white_space(c)) << std::hex << static_cast<unsigned>(c);
  }
  EXPECT_EQ(trim_unicode_space("\xE3\x80\x80 m-1\xC2\xA0\n"), "m-1");
}

TEST(HttpMethod, UpperCasedInFullUnicodeThenATokenRequired) {
  struct Case {
    const char* in;
    const char* out;  // null: refused
  };
  const Case cases[] = {
      {"patch", "PATCH"}, {"Get", "GET"}, {"po\xC5\xBFt", "POST"},  // long s
      {"x-\xC3\x9F", "X-SS"},                                       // sharp s
      {"", nullptr},      {"GE T", nullptr}, {"G\xC3\xA9T", nullptr}, {"GET\r\n", nullptr}, {"\xFF", nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = http_method_from(c.in);
    if (c.out) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ(*r, c.out);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error(), "invalid HTTP method");
    }
  }
}

}  // namespace
}  // namespace vornale
