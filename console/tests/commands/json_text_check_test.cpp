/*
 * Pins down which texts validate_json_text accepts and the exact message for each refusal. Both
 * tests loop over tables, one of texts that must pass and one pairing a text with its full
 * message, so changed wording or position counting fails here.
 */
#include "commands/rpa/json_text_check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace vornale {
namespace {

std::string nested(int levels) { return std::string(levels, '[') + std::string(levels, ']'); }

TEST(JsonTextCheck, AcceptsOneValueOfAnyKindWithWhiteSpaceAround) {
  // 1E400 is beyond a double's range yet passes, as does a repeated key; 127 nested arrays are the
  // deepest accepted.
  for (const std::string& text : std::vector<std::string>{"null", "0", "[]", "\"a\"", "\n\r\t {\"a\": [1, -2.5e+3, true, false]} \n",
                                 "{\"a\":1,\"a\":2}", "\"\\u00e9\\n\\\"\"", "1E400", nested(127)}) {
    EXPECT_TRUE(validate_json_text("dsl", text).ok()) << text.substr(0, 40);
  }
}

TEST(JsonTextCheck, RefusalsNameTheLabelTheFaultAndItsPlace) {
  const struct {
    std::string text, message;
  } cases[] = {
      {"", "vars 不是合法 JSON: EOF while parsing a value at line 1 column 0"},
      {"  \n ", "vars 不是合法 JSON: EOF while parsing a value at line 2 column 1"},
      {"[]a", "vars 不是合法 JSON: trailing characters at line 1 column 3"},
      {"[1,]", "vars 不是合法 JSON: trailing comma at line 1 column 4"},
      {"{\"a\":1,}", "vars 不是合法 JSON: trailing comma at line 1 column 8"},
      {"[1", "vars 不是合法 JSON: EOF while parsing a list at line 1 column 2"},
      {"{\"a\" 1}", "vars 不是合法 JSON: expected `:` at line 1 column 6"},
      {"{1:2}", "vars 不是合法 JSON: key must be a string at line 1 column 2"},
      {"[1 2]", "vars 不是合法 JSON: expected `,` or `]` at line 1 column 4"},
      {"tru", "vars 不是合法 JSON: EOF while parsing a value at line 1 column 3"},
      {"nulx", "vars 不是合法 JSON: expected ident at line 1 column 4"},
      {"01", "vars 不是合法 JSON: invalid number at line 1 column 2"},
      {"{\"a\":\n x}", "vars 不是合法 JSON: expected value at line 2 column 2"},
      {"\"a\tb\"", "vars 不是合法 JSON: control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"\\x\"", "vars 不是合法 JSON: invalid escape at line 1 column 3"},
      {"// c\n1", "vars 不是合法 JSON: expected value at line 1 column 1"},
      {nested(128), "vars 不是合法 JSON: recursion limit exceeded at line 1 column 128"},
  };
  for (const auto& c : cases) {
    const auto r = validate_json_text("vars", c.text);
    // ASSERT ends the test at the first text wrongly accepted, before error() is read from a
    // successful result.
    ASSERT_FALSE(r.ok()) << c.text;
    EXPECT_EQ(r.error(), c.message) << c.text;
  }
}

}  // namespace
}  // namespace vornale
