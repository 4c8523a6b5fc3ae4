// The vendor's wire forms and the renewal rules, without a peer: form encoding, value readings, the envelope's
// success rule, body decoding and repeated members, character cuts, prices and the order clean-up.
#include "commands/qlm_renew/qlm_account_commands.hpp"
#include "commands/qlm_renew/qlm_renewal_rules.hpp"
#include "commands/qlm_renew/qlm_reply.hpp"
#include "commands/qlm_renew/qlm_values.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <utility>
#include <vector>

namespace vornale {
namespace {

// Checks the vendor's text formats and the renewal rules by calling the functions directly with
// literal input, mostly as tables of input and expected result. The tests share no state and can
// run in any order. For replies, the whole-document parse is checked first against literals and
// then serves as the reference for the streamed parse, so that both ways of reading `data` stay in
// step. The price and clean-up cases fix the limits that the order command relies on.
TEST(QlmForm, EncodesBytesAndKeepsPairOrder) {
  EXPECT_EQ(qlm_form_encode("a b+c"), "a+b%2Bc");
  // The tilde stays and the asterisk is escaped, the reverse of what a browser's form encoding
  // does.
  EXPECT_EQ(qlm_form_encode("~-._*"), "~-._%2A");
  EXPECT_EQ(qlm_form_encode("é中"), "%C3%A9%E4%B8%AD");
  EXPECT_EQ(qlm_form_body({}), "");
  EXPECT_EQ(qlm_form_body({{"type", "login"}, {"data", "{\"a\":1}"}, {"lang", "zh_cn"}}),
            "type=login&data=%7B%22a%22%3A1%7D&lang=zh_cn");
}

TEST(QlmValues, TextAndIntegerReadings) {
  // "big" is the largest unsigned 64-bit number, and "min" and "over" sit at the lower edge of the
  // signed range and one past the upper.
  const Json v = Json::parse(
      R"({"s":" x ","n":3030,"f":1.5,"b":true,"a":[1],"o":{"k":1},"z":null,"big":18446744073709551615,
          "neg":-7,"si":" +42 ","sn":"-9","sx":"4x","sign":"+","min":"-9223372036854775808",
          "over":"9223372036854775808","wide":"\u3000 12\u3000"})");
  EXPECT_EQ(qlm_value_text(v, "missing"), "");
  EXPECT_EQ(qlm_value_text(v, "z"), "");
  // The text reading keeps surrounding spaces; only the integer reading trims them.
  EXPECT_EQ(qlm_value_text(v, "s"), " x ");
  EXPECT_EQ(qlm_value_text(v, "n"), "3030");
  EXPECT_EQ(qlm_value_text(v, "b"), "true");
  EXPECT_EQ(qlm_value_text(v, "o"), R"({"k":1})");
  EXPECT_EQ(qlm_value_text(Json::array(), "s"), "");
  // Anything that is not wholly an integer in range reads as 0: "4x" does not give 4, true does
  // not give 1, and "over" neither wraps nor clamps. A caller therefore cannot tell a real 0 from
  // an unreadable value.
  const std::pair<const char*, std::int64_t> ints[] = {
      {"n", 3030}, {"f", 0}, {"b", 0}, {"a", 0}, {"z", 0}, {"missing", 0}, {"big", 0}, {"neg", -7}, {"si", 42},
      {"sn", -9}, {"sx", 0}, {"sign", 0}, {"min", std::numeric_limits<std::int64_t>::min()}, {"over", 0},
      {"wide", 12}};
  for (const auto& [key, want] : ints) EXPECT_EQ(qlm_value_int(v, key), want) << key;
}

TEST(QlmValues, EnvelopeCodeSuccessRule) {
  // A code succeeds as the integer 0 or 200, or as exactly that text once trimmed. Text is not
  // compared by its numeric value, so "00" fails, and so does the float 200.0. The number -0
  // parses as the integer 0.
  const std::pair<const char*, bool> cases[] = {
      {"0", true},      {"200", true},    {"\"200\"", true}, {"\" 0 \"", true}, {"\"\\u3000200\"", true},
      {"200.0", false}, {"0.0", false},   {"\"00\"", false}, {"\"200.0\"", false}, {"true", false},
      {"null", false},  {"201", false},   {"[]", false},     {"{}", false},      {"-0", true},
  };
  for (const auto& [text, ok] : cases) {
    const Json code = Json::parse(text);
    EXPECT_EQ(qlm_code_is_success(&code), ok) << text;
  }
  // A null pointer stands for an envelope without a code, which is not a success.
  EXPECT_FALSE(qlm_code_is_success(nullptr));
  EXPECT_TRUE(qlm_is_session_expired("QLM|3030|x"));
  // The code must fill the whole space between the bars, so neither a longer number nor a padded
  // one counts.
  EXPECT_FALSE(qlm_is_session_expired("QLM|30301|x"));
  EXPECT_FALSE(qlm_is_session_expired("QLM| 3030|x"));
}

TEST(QlmValues, CutsCountCharactersAndTimesSaturate) {
  // Each Chinese character takes three bytes in UTF-8, so a cut at three bytes would have kept
  // only the first one.
  EXPECT_EQ(qlm_first_chars("中文abc", 3), "中文a");
  EXPECT_EQ(qlm_first_chars("ab", 80), "ab");
  constexpr auto MAX = std::numeric_limits<std::int64_t>::max();
  // A plain sum would overflow here, which is undefined for signed integers.
  EXPECT_EQ(qlm_saturating_add(MAX - 1, 5), MAX);
  EXPECT_EQ(qlm_saturating_add(1, 2), 3);
  EXPECT_EQ(qlm_password_digest("p w é"), "d6848c5b1b07859cc992cd0b7802358a");
}

TEST(QlmReply, DecodesTheNamedCharset) {
  const std::string gbk = "\xD6\xD0\xCE\xC4";  // 中文
  EXPECT_EQ(qlm_decode_body(gbk, "application/json; charset=gbk"), "中文");
  // The parameter name matches in any case, and the charset may be quoted.
  EXPECT_EQ(qlm_decode_body(gbk, "text/html;Charset=\"GB2312\""), "中文");
  // The first byte of a two-byte character with nothing after it becomes U+FFFD, whose UTF-8 form
  // is EF BF BD.
  EXPECT_EQ(qlm_decode_body("\xD6", "text/plain; charset=gbk"), "\xEF\xBF\xBD");
  // An unknown charset falls back to UTF-8, as does a missing one below.
  EXPECT_EQ(qlm_decode_body("中", "application/json; charset=no-such-set"), "中");
  EXPECT_EQ(qlm_decode_body("a\xFF", "application/json"), "a\xEF\xBF\xBD");
  EXPECT_EQ(qlm_decode_body("\xE9", "text/plain; charset=iso-8859-1"), "é");
}

TEST(QlmReply, RepeatedMembersAreNotedNotFatal) {
  auto r = qlm_parse_vendor_json(R"({"code":0,"data":[{"id":"1","id":"2"},{"id":"3","x":{"a":1,"a":2}},["p"]]})");
  ASSERT_TRUE(r.ok()) << r.error();
  // Only element 0 is noted: the repeat in element 1 lies inside its member x. The last value wins
  // in both, and noting the position lets a caller skip one element and keep the rest.
  EXPECT_EQ(r->data_duplicates, (std::set<std::size_t>{0}));
  EXPECT_EQ(r->value["data"][0]["id"], "2");
  EXPECT_EQ(r->value["data"][1]["x"]["a"], 2);
  auto top = qlm_parse_vendor_json(R"({"code":1,"code":0,"data":{"id":1,"id":2}})");
  ASSERT_TRUE(top.ok());
  // Repeats in the root object, or in a `data` that is not an array, are not noted.
  EXPECT_TRUE(top->data_duplicates.empty());
  EXPECT_FALSE(qlm_parse_vendor_json("<html>").ok());
  EXPECT_TRUE(qlm_parse_vendor_json("[1]").ok());
}

// Elements of `data` handed over one at a time read the same as the whole document's, and the rest of the
// document is unchanged; a second `data` starts over at position 0.
TEST(QlmReply, DataElementsReachASinkOneAtATime) {
  const std::string text =
      R"({"code":0,"data":[{"id":"1","id":"2"},{"id":"3","x":{"a":1,"a":2},"l":[1,[2]]},["p"],7,null],"count":5})";
  const auto whole = qlm_parse_vendor_json(text);
  ASSERT_TRUE(whole.ok());
  std::vector<std::pair<std::size_t, Json>> got;
  // Builds the element inside the callback, so that the test keeps its own value and not a
  // reference to the parser's.
  const DataElementSink sink = [&](std::size_t i, const DataElement& e) { got.emplace_back(i, e.build()); };
  const auto streamed = qlm_parse_vendor_json(text, sink);
  ASSERT_TRUE(streamed.ok()) << streamed.error();
  ASSERT_EQ(got.size(), 5u);
  for (std::size_t i = 0; i < got.size(); ++i) {
    EXPECT_EQ(got[i].first, i);
    EXPECT_EQ(got[i].second, whole->value["data"][i]) << i;
  }
  // Streamed elements are not stored as well: `data` stays an empty array, while members after it
  // are read as usual.
  EXPECT_EQ(streamed->value["data"], Json::array());
  EXPECT_EQ(streamed->value["count"], 5);
  EXPECT_EQ(streamed->data_duplicates, whole->data_duplicates);

  got.clear();
  ASSERT_TRUE(qlm_parse_vendor_json(R"({"data":[{"a":1},{"a":2}],"data":[{"a":3}]})", sink).ok());
  // The elements of the first `data` were already handed over and are not taken back. A sink that
  // collects them sees positions 0, 1, 0.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].first, 0u);
  EXPECT_EQ(got[2].second["a"], 3);

  got.clear();  // only the root object's `data` array is streamed
  const auto other = qlm_parse_vendor_json(R"({"x":{"data":[1]},"data":{"id":1}})", sink);
  ASSERT_TRUE(other.ok());
  EXPECT_TRUE(got.empty());
  EXPECT_EQ(other->value["x"]["data"][0], 1);
  EXPECT_EQ(other->value["data"]["id"], 1);
  // The result, not the elements received, tells whether the document was complete.
  EXPECT_FALSE(qlm_parse_vendor_json(R"({"data":[{"a":1},{"a":)", sink).ok());
}

// A member read from an element's recorded events is the text qlm_value_text gives for the built element,
// whatever the member's type, position or repetition, and the element builds as the whole document reads it.
TEST(QlmReply, DataElementMembersReadWithoutBuilding) {
  // The cases include a nested member of the same name, which must not be taken for the outer one,
  // and repeats, where the last value wins even if it is null and so reads as empty text.
  const char* elements[] = {
      R"({"rabbet":"g1","snum":"S1"})",
      R"({"snum":"S1","child":{"rabbet":"inner"},"rabbet":"g2"})",
      R"({"rabbet":"a","rabbet":"b"})",
      R"({"rabbet":"a","rabbet":null})",
      R"({"rabbet":17})",
      R"({"rabbet":-17})",
      R"({"rabbet":18446744073709551615})",
      R"({"rabbet":1.5e3})",
      R"({"rabbet":true})",
      R"({"rabbet":{"b":[1,{"c":null}],"a":"x","a":"y"}})",
      R"({"rabbet":["p",2]})",
      R"({"rabbet":""})",
      R"({"rabbet":"\u4e2d\"q\""})",
      R"({"other":"g1"})",
      R"({})",
      R"(["rabbet","g1"])",
      R"("rabbet")",
      R"(null)",
      R"(7)",
  };
  for (const char* element : elements) {
    const std::string text = std::string(R"({"code":0,"data":[)") + element + "]}";
    const auto whole = qlm_parse_vendor_json(text);
    ASSERT_TRUE(whole.ok()) << element;
    std::vector<std::pair<std::string, Json>> got;
    const DataElementSink sink = [&](std::size_t, const DataElement& e) {
      got.emplace_back(e.member_text("rabbet"), e.build());
    };
    ASSERT_TRUE(qlm_parse_vendor_json(text, sink).ok()) << element;
    ASSERT_EQ(got.size(), 1u) << element;
    EXPECT_EQ(got[0].first, qlm_value_text(whole->value["data"][0], "rabbet")) << element;
    EXPECT_EQ(got[0].second, whole->value["data"][0]) << element;
    // Equality treats 1500 and 1500.0 as the same number; the dumped text also catches a change of
    // number type.
    EXPECT_EQ(got[0].second.dump(), whole->value["data"][0].dump()) << element;
  }
}

TEST(QlmRenewalRules, PricesInHundredths) {
  // At most two characters after the point are read, so "12.345" is cut to 1234 and the tail of
  // "12.50abc" is ignored, while the x in "12.5x" falls within the two and fails. A single digit
  // counts as tenths: ".5" is 50. The two longest prices are the largest unsigned 64-bit value and
  // one hundredth more, which is refused instead of wrapping.
  const std::pair<const char*, std::optional<std::uint64_t>> cases[] = {
      {"12.5", 1250}, {".5", 50}, {"5.", 500}, {"12.345", 1234}, {"12.50abc", 1250}, {".", std::nullopt},
      {"12.5x", std::nullopt}, {"-1", std::nullopt}, {"+12", 1200}, {"0", 0}, {" 7 ", 700}, {"", std::nullopt},
      {"+-3", 300}, {"1a", std::nullopt}, {"184467440737095516.15", 18446744073709551615ull},
      {"184467440737095516.16", std::nullopt}, {"1.+5", 105},
  };
  for (const auto& [price, want] : cases) EXPECT_EQ(qlm_price_hundredths(price), want) << price;
  EXPECT_EQ(qlm_money_text(3750), "37.50");
  EXPECT_EQ(qlm_money_text(0), "0.00");
  EXPECT_EQ(qlm_money_text(5), "0.05");
}

TEST(QlmRenewalRules, TargetsAreCleanedAndMerged) {
  // 4294967297 is 2^32 + 1, which would pass as seat 1 if it were narrowed to 32 bits. Signs are
  // accepted, but the seat keeps its spelling, so "+2" stays "+2".
  const std::vector<QlmOrderTarget> in = {
      {" b ", {" 3", "3", "65", "0", "x", "", "+", "-1", "4294967297"}},
      {"a", {"07", "7", "+2"}},
      {"b", {"4", "3"}},
      {"  ", {"1"}},
      {"c", {}},
      {"d", {"99"}},
  };
  const CleanTargets out = qlm_clean_targets(in);
  // The blank name, c without seats and d with only seat 99 leave no target. The others keep the
  // order of their first appearance.
  ASSERT_EQ(out.targets.size(), 2u);
  EXPECT_EQ(out.targets[0].rabbet, "b");
  EXPECT_EQ(out.targets[0].seats, (std::vector<std::string>{"3", "4"}));
  EXPECT_EQ(out.targets[1].rabbet, "a");
  EXPECT_EQ(out.targets[1].seats, (std::vector<std::string>{"07", "7", "+2"}));
  // Counts what is left after merging: two seats for b and three for a.
  EXPECT_EQ(out.seat_count, 5u);
}

}  // namespace
}  // namespace vornale
