/*
 * Pins down the results and exact error texts of strict JSON parsing and of the typed reads built
 * on it. parse_json_strict turns text into a value or an error string, read_json converts one
 * value to a C++ type, and FieldReader takes named fields from an object and keeps its first
 * failure. The typed cases build their input with plain Json::parse, so a failure there points at
 * the conversion and not at the strict parser.
 */
#include "support/strict_json.hpp"

#include <gtest/gtest.h>

namespace vornale {
namespace {

TEST(StrictJson, RefusesDuplicateKeysAtAnyDepth) {
  auto top = parse_json_strict(R"({"a":1,"a":2})");
  ASSERT_FALSE(top);
  EXPECT_EQ(top.error(), "duplicate field `a`");
  auto nested = parse_json_strict(R"({"x":{"b":1,"c":[{"b":1,"b":2}]}})");
  ASSERT_FALSE(nested);
  EXPECT_EQ(nested.error(), "duplicate field `b`");
  EXPECT_TRUE(parse_json_strict(R"([{"a":1},{"a":2}])"));  // the same key in sibling objects is fine
}

TEST(StrictJson, LimitsNestingTo128) {
  // The count n is exactly the array depth: nest(2) gives [[]].
  auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  EXPECT_TRUE(parse_json_strict(nest(128)));
  auto deep = parse_json_strict(nest(129));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error(), "recursion limit exceeded");
  EXPECT_FALSE(parse_json_strict(nest(100000)));  // refused, not a stack overflow
}

TEST(StrictJson, KeepsNumberKindsApart) {
  auto v = parse_json_strict(R"([1,-1,1.0,18446744073709551615])");
  ASSERT_TRUE(v);
  EXPECT_TRUE((*v)[0].is_number_unsigned());
  EXPECT_TRUE((*v)[1].is_number_integer() && !(*v)[1].is_number_unsigned());
  EXPECT_TRUE((*v)[2].is_number_float());
  // This is 2^64 - 1, the largest unsigned 64-bit number; a detour through double would round it
  // to 2^64.
  EXPECT_EQ((*v)[3].get<std::uint64_t>(), 18446744073709551615ull);
}

TEST(StrictJson, SyntaxErrorsNameThePlace) {
  auto r = parse_json_strict("{\n  \"a\": tru }");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("at line 2 column"), std::string::npos) << r.error();
}

TEST(StrictJson, TypedReadsDescribeMismatches) {
  struct Case {
    const char* json;
    std::string expected_error;
  };
  auto u32 = [](const char* text) { return read_json<std::uint32_t>(Json::parse(text)); };
  // A number of the right kind but out of range is an invalid value, anything else an invalid
  // type: 4294967296 is 2^32, one too many, while 4294967295 is accepted below.
  const Case cases[] = {
      {R"("a")", "invalid type: string \"a\", expected u32"},
      {"-1", "invalid value: integer `-1`, expected u32"},
      {"4294967296", "invalid value: integer `4294967296`, expected u32"},
      {"1.5", "invalid type: floating point `1.5`, expected u32"},
      {"true", "invalid type: boolean `true`, expected u32"},
      {"null", "invalid type: null, expected u32"},
      {"[]", "invalid type: sequence, expected u32"},
      {"{}", "invalid type: map, expected u32"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    auto r = u32(c.json);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), c.expected_error);
  }
  EXPECT_EQ(*u32("4294967295"), 4294967295u);
  EXPECT_EQ(read_json<std::string>(Json(5)).error(), "invalid type: integer `5`, expected a string");
  EXPECT_EQ(*read_json<std::int16_t>(Json(-300)), -300);
  EXPECT_EQ(*read_json<double>(Json(3)), 3.0);  // integers read as floating numbers
  EXPECT_FALSE(*read_json<std::optional<int>>(Json(nullptr)));
  EXPECT_EQ(read_json<std::vector<std::string>>(Json::parse(R"(["a",1])")).error(),
            "invalid type: integer `1`, expected a string");
}

TEST(StrictJson, FieldReaderReportsTheFirstMissingOrWrongField) {
  const Json obj = Json::parse(R"({"name":"box","port":"x"})");
  FieldReader f(obj, "HostConfig");
  EXPECT_EQ(f.required<std::string>("name"), "box");
  EXPECT_FALSE(f.optional<std::string>("remark"));
  // Both ip, which is absent, and port, which holds a string, would fail on their own, so the
  // message shows which was met first.
  f.required<std::string>("ip");
  f.required<std::uint16_t>("port");  // skipped: the first failure wins
  ASSERT_FALSE(f.ok());
  EXPECT_EQ(f.failure().message, "missing field `ip`");
  // A value that is no object fails on construction, before a field is asked for.
  FieldReader g(Json(1), "HostConfig");
  EXPECT_EQ(g.failure().message, "invalid type: integer `1`, expected struct HostConfig");
}

}  // namespace
}  // namespace vornale
