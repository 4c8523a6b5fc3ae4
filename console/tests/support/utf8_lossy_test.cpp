#include "support/utf8_lossy.hpp"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr const char* R = "\xEF\xBF\xBD";

TEST(Utf8Lossy, EachIllFormedSubpartBecomesOneReplacement) {
  const std::string r = R;
  const struct {
    std::string in;
    std::string want;
  } cases[] = {
      {"", ""},
      {"plain ascii", "plain ascii"},
      {"\xE4\xB8\xAD\xE6\x96\x87 ok \xF0\x9F\x98\x80", "\xE4\xB8\xAD\xE6\x96\x87 ok \xF0\x9F\x98\x80"},
      {"a\x80" "b", "a" + r + "b"},                       // lone continuation byte
      {"\xC0\xAF", r + r},                                // overlong lead: each byte alone
      {"\xE0\x80\x80", r + r + r},                        // overlong three-byte form
      {"\xED\xA0\x80x", r + r + r + "x"},                 // surrogate
      {"\xE4\xB8x", r + "x"},                             // cut-off sequence: one replacement
      {"ab\xE4\xB8", "ab" + r},                           // cut off at the end
      {"\xF4\x90\x80\x80", r + r + r + r},                // beyond U+10FFFF
      {"\xF0\x9F\x98", r},                                // four-byte sequence cut off
      {"x\xFFy\xFEz\xE4\xB8\xAD", "x" + r + "y" + r + "z\xE4\xB8\xAD"},  // valid runs between bad bytes
  };
  for (const auto& c : cases) {
    EXPECT_EQ(vornale::utf8_lossy(c.in), c.want) << c.in;
    EXPECT_EQ(vornale::utf8_lossy_owned(std::string(c.in)), c.want) << c.in;
  }
}

}  // namespace
